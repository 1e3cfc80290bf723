// The class factory's creation of a property page: the page object, with the
// common controls its dialogs use registered first.
#pragma once

#include <new>

#include <windows.h>

#include <commctrl.h>

class CUnknown;

template <class Page>
CUnknown* NewPropertyPage(LPUNKNOWN outer, HRESULT* hr) {
    auto* page = new (std::nothrow) Page(outer);
    if (!page) {
        if (hr) *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    InitCommonControls();
    return page;
}
