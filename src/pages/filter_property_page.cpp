#include "pages/filter_property_page.h"

#include <cstdarg>
#include <cwchar>

#include <commctrl.h>

#include "module/module.h"
#include "pages/parameter_bar.h"

CFilterPropertyPage::CFilterPropertyPage(LPUNKNOWN outer, int dialogId, int titleId)
    : CBasePropertyPage(nullptr, outer, dialogId, titleId, g_moduleInstance) {}

CFilterPropertyPage::~CFilterPropertyPage() {
    if (capability) capability->Release();
}

HRESULT CFilterPropertyPage::OnConnect(IUnknown* object) {
    if (!object) return E_POINTER;
    if (capability) {
        capability->Release();
        capability = nullptr;
    }
    if (FAILED(object->QueryInterface(IID_ICapabilityFunction,
                                      reinterpret_cast<void**>(&capability)))) {
        capability = nullptr;
        return E_NOINTERFACE;
    }
    BOOL mono = monochrome;
    if (SUCCEEDED(capability->IsMonochrome(&mono))) monochrome = mono ? 1 : 0;
    return S_OK;
}

HRESULT CFilterPropertyPage::OnDisconnect() {
    if (!capability) return E_UNEXPECTED;
    capability->Release();
    capability = nullptr;
    return S_OK;
}

HRESULT CFilterPropertyPage::ConnectWith(IUnknown* object, REFIID iid, void** own) {
    if (!object) return E_POINTER;
    // A second connection without a disconnection in between replaces the first.
    if (*own) {
        static_cast<IUnknown*>(*own)->Release();
        *own = nullptr;
    }
    if (FAILED(object->QueryInterface(iid, own))) {
        *own = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT hr = CFilterPropertyPage::OnConnect(object);
    if (FAILED(hr)) {
        // Nothing stays held from a refused object: the frame will not
        // disconnect it.
        static_cast<IUnknown*>(*own)->Release();
        *own = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

HRESULT CFilterPropertyPage::DisconnectFrom(IUnknown** own) {
    if (!*own) return E_UNEXPECTED;
    (*own)->Release();
    *own = nullptr;
    return CFilterPropertyPage::OnDisconnect();
}

INT_PTR CFilterPropertyPage::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) OnInitDialog(hwnd);
    if (msg == WM_PAGE_REFRESH) RefreshControls();
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
}

void CFilterPropertyPage::OnInitDialog(HWND dialog) { AttachParameterBar(dialog, this); }

namespace page_controls {

void SetRange(HWND dialog, int id, int minimum, int maximum, BOOL redraw) {
    HWND bar = GetDlgItem(dialog, id);
    SendMessageW(bar, TBM_SETRANGEMIN, redraw, minimum);
    SendMessageW(bar, TBM_SETRANGEMAX, redraw, maximum);
    // A trackbar places its thumb only when its position changes: one that
    // kept its position through the range change (contrast 0 from the
    // default 0..100 into -127..127) would show it where the old range had
    // it until the value first changed. A step away and back places it.
    if (minimum < maximum) {
        const LRESULT position = SendMessageW(bar, TBM_GETPOS, 0, 0);
        SendMessageW(bar, TBM_SETPOS, TRUE, position < maximum ? position + 1 : position - 1);
        SendMessageW(bar, TBM_SETPOS, TRUE, position);
    }
}

void SetPosition(HWND dialog, int id, int position) {
    SendDlgItemMessageW(dialog, id, TBM_SETPOS, TRUE, position);
}

int Position(HWND dialog, int id) {
    return static_cast<int>(SendDlgItemMessageW(dialog, id, TBM_GETPOS, 0, 0));
}

void SetLabel(HWND dialog, int id, const wchar_t* format, ...) {
    wchar_t text[64] = {};
    va_list args;
    va_start(args, format);
    vswprintf(text, 64, format, args);
    va_end(args);
    SetDlgItemTextW(dialog, id, text);
}

bool Checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

void SetChecked(HWND dialog, int id, bool checked) {
    CheckDlgButton(dialog, id, checked ? BST_CHECKED : BST_UNCHECKED);
}

void Enable(HWND dialog, int id, bool enabled) { EnableWindow(GetDlgItem(dialog, id), enabled); }

}  // namespace page_controls
