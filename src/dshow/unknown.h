// COM object foundation: a non-delegating IUnknown that can be aggregated,
// and the module-wide count of live objects that DllCanUnloadNow reads.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <vfwmsgs.h>

// The inner IUnknown of an aggregatable object. Its methods have names of
// their own so that an object's delegating IUnknown (forwarding to the outer
// unknown) and its own reference count can live side by side.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
    virtual ~INonDelegatingUnknown() = default;
};

class CUnknown : public INonDelegatingUnknown {
  public:
    // outer: the controlling unknown when aggregated, else null (the object
    // then controls itself).
    CUnknown(LPCWSTR name, LPUNKNOWN outer);
    ~CUnknown() override;
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // The unknown every delegating IUnknown call goes to.
    LPUNKNOWN GetOwner() const { return owner_; }
    LPCWSTR Name() const { return name_; }

    // Number of objects derived from CUnknown alive in this module.
    static LONG ObjectsActive();

  protected:
    volatile LONG refCount_ = 0;

  private:
    LPCWSTR name_;
    LPUNKNOWN owner_;
};

// Hands out an interface pointer with one reference added.
HRESULT GetInterface(LPUNKNOWN unk, void** ppv);

// The three IUnknown methods of an interface implemented by a CUnknown
// object, forwarding to the owner.
#define DECLARE_IUNKNOWN                                                    \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {         \
        return GetOwner()->QueryInterface(riid, ppv);                       \
    }                                                                       \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); } \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
