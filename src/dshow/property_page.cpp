#include "dshow/property_page.h"

#include <cwchar>

namespace {
LPOLESTR CoTaskString(LPCWSTR text) {
    size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (copy) CopyMemory(copy, text, bytes);
    return copy;
}

// A dialog used only to be measured.
INT_PTR CALLBACK MeasureProc(HWND, UINT msg, WPARAM, LPARAM) {
    return msg == WM_INITDIALOG ? TRUE : FALSE;
}
}  // namespace

CBasePropertyPage::CBasePropertyPage(LPCWSTR objectName, LPUNKNOWN outer, int dialogId, int titleId,
                                     HINSTANCE instance)
    : CUnknown(objectName, outer), instance_(instance), dialogId_(dialogId), titleId_(titleId) {}

CBasePropertyPage::~CBasePropertyPage() {
    if (hwnd_) DestroyWindow(hwnd_);
    if (site_) site_->Release();
}

HRESULT STDMETHODCALLTYPE CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBasePropertyPage::SetPageSite(IPropertyPageSite* site) {
    if (site) {
        if (site_) return E_UNEXPECTED;
        site_ = site;
        site_->AddRef();
    } else {
        if (!site_) return E_UNEXPECTED;
        site_->Release();
        site_ = nullptr;
    }
    return S_OK;
}

INT_PTR CALLBACK CBasePropertyPage::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    CBasePropertyPage* page = nullptr;
    if (msg == WM_INITDIALOG) {
        page = reinterpret_cast<CBasePropertyPage*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(page));
        if (!page) return TRUE;
        page->hwnd_ = hwnd;
    } else {
        page = reinterpret_cast<CBasePropertyPage*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    if (!page) return FALSE;
    return page->OnReceiveMessage(hwnd, msg, wParam, lParam);
}

INT_PTR CBasePropertyPage::OnReceiveMessage(HWND, UINT msg, WPARAM, LPARAM) {
    // Let the dialog manager place the focus; everything else is unhandled.
    return msg == WM_INITDIALOG ? TRUE : FALSE;
}

STDMETHODIMP CBasePropertyPage::Activate(HWND parent, LPCRECT rect, BOOL) {
    if (!rect) return E_POINTER;
    if (!objectSet_) return E_UNEXPECTED;
    if (hwnd_) return E_UNEXPECTED;
    HWND hwnd = CreateDialogParamW(instance_, MAKEINTRESOURCEW(dialogId_), parent, DialogProc,
                                   reinterpret_cast<LPARAM>(this));
    if (!hwnd) return E_OUTOFMEMORY;
    hwnd_ = hwnd;
    // The frame's tab control draws the border; the page is a plain child.
    LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_EXSTYLE);
    SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, style | WS_EX_CONTROLPARENT);
    HRESULT hr = OnActivate();
    if (FAILED(hr)) {
        DestroyWindow(hwnd_);
        hwnd_ = nullptr;
        return hr;
    }
    Move(rect);
    return Show(SW_SHOWNORMAL);
}

STDMETHODIMP CBasePropertyPage::Deactivate() {
    if (!hwnd_) return E_UNEXPECTED;
    HRESULT hr = OnDeactivate();
    SetWindowLongPtrW(hwnd_, DWLP_USER, 0);
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    return hr;
}

HRESULT CBasePropertyPage::DialogSize(SIZE* size) {
    HWND hwnd = CreateDialogParamW(instance_, MAKEINTRESOURCEW(dialogId_), GetDesktopWindow(),
                                   MeasureProc, 0);
    if (!hwnd) return E_FAIL;
    RECT rc = {};
    GetWindowRect(hwnd, &rc);
    size->cx = rc.right - rc.left;
    size->cy = rc.bottom - rc.top;
    DestroyWindow(hwnd);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::GetPageInfo(PROPPAGEINFO* info) {
    if (!info) return E_POINTER;
    WCHAR title[256] = {};
    if (LoadStringW(instance_, titleId_, title, 256) <= 0) title[0] = 0;
    SIZE size = {};
    HRESULT hr = DialogSize(&size);
    if (FAILED(hr)) return hr;
    info->cb = sizeof(PROPPAGEINFO);
    info->pszTitle = CoTaskString(title);
    if (!info->pszTitle) return E_OUTOFMEMORY;
    info->size = size;
    info->pszDocString = nullptr;
    info->pszHelpFile = nullptr;
    info->dwHelpContext = 0;
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::SetObjects(ULONG count, IUnknown** objects) {
    if (count == 1) {
        if (!objects || !objects[0]) return E_POINTER;
        // A refused object leaves the page without one.
        HRESULT hr = OnConnect(objects[0]);
        objectSet_ = SUCCEEDED(hr);
        return hr;
    }
    if (count == 0) {
        objectSet_ = FALSE;
        return OnDisconnect();
    }
    return E_UNEXPECTED;
}

STDMETHODIMP CBasePropertyPage::Show(UINT cmdShow) {
    if (!hwnd_) return E_UNEXPECTED;
    if (cmdShow != SW_SHOW && cmdShow != SW_SHOWNORMAL && cmdShow != SW_HIDE) return E_INVALIDARG;
    ShowWindow(hwnd_, cmdShow);
    InvalidateRect(hwnd_, nullptr, TRUE);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Move(LPCRECT rect) {
    if (!rect) return E_POINTER;
    if (!hwnd_) return E_UNEXPECTED;
    MoveWindow(hwnd_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
               TRUE);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::IsPageDirty() { return dirty_ ? S_OK : S_FALSE; }

STDMETHODIMP CBasePropertyPage::Apply() {
    if (!objectSet_) return E_UNEXPECTED;
    if (!site_) return E_UNEXPECTED;
    if (!dirty_) return S_OK;
    HRESULT hr = OnApplyChanges();
    if (SUCCEEDED(hr)) dirty_ = FALSE;
    return hr;
}

STDMETHODIMP CBasePropertyPage::Help(LPCOLESTR) { return E_NOTIMPL; }

STDMETHODIMP CBasePropertyPage::TranslateAccelerator(MSG*) { return E_NOTIMPL; }

void CBasePropertyPage::SetDirty() {
    dirty_ = TRUE;
    if (site_) site_->OnStatusChange(PROPPAGESTATUS_DIRTY);
}
