// Property page base: IPropertyPage on a dialog resource.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include "dshow/unknown.h"

class CBasePropertyPage : public CUnknown, public IPropertyPage {
  public:
    // dialogId: the dialog template in the module of instance; titleId: the
    // string resource of the page's tab title.
    CBasePropertyPage(LPCWSTR objectName, LPUNKNOWN outer, int dialogId, int titleId,
                      HINSTANCE instance);
    ~CBasePropertyPage() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPropertyPage
    STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
    STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL modal) override;
    STDMETHODIMP Deactivate() override;
    STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
    STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override;
    STDMETHODIMP Show(UINT cmdShow) override;
    STDMETHODIMP Move(LPCRECT rect) override;
    STDMETHODIMP IsPageDirty() override;
    STDMETHODIMP Apply() override;
    STDMETHODIMP Help(LPCOLESTR helpDir) override;
    STDMETHODIMP TranslateAccelerator(MSG* msg) override;

    // What a concrete page supplies.
    virtual HRESULT OnConnect(IUnknown*) { return S_OK; }
    virtual HRESULT OnDisconnect() { return S_OK; }
    virtual HRESULT OnActivate() { return S_OK; }
    virtual HRESULT OnDeactivate() { return S_OK; }
    virtual HRESULT OnApplyChanges() { return S_OK; }
    virtual INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    // Marks the page changed and tells the frame.
    void SetDirty();
    HWND Window() const { return hwnd_; }
    BOOL Dirty() const { return dirty_; }

  protected:
    HWND hwnd_ = nullptr;
    IPropertyPageSite* site_ = nullptr;
    BOOL dirty_ = FALSE;
    BOOL objectSet_ = FALSE;
    HINSTANCE instance_;
    int dialogId_;
    int titleId_;

  private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    // Size of the dialog in pixels, measured on a hidden instance of it.
    HRESULT DialogSize(SIZE* size);
};
