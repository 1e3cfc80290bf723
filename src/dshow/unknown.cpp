#include "dshow/unknown.h"

namespace {
volatile LONG g_objectsActive = 0;

// The IUnknown face of an object's non-delegating unknown, used as the owner
// of an object that is not aggregated. INonDelegatingUnknown has the same
// vtable shape as IUnknown (three methods first), which COM relies on.
LPUNKNOWN AsUnknown(INonDelegatingUnknown* inner) { return reinterpret_cast<LPUNKNOWN>(inner); }
}  // namespace

CUnknown::CUnknown(LPCWSTR name, LPUNKNOWN outer)
    : name_(name), owner_(outer ? outer : AsUnknown(this)) {
    InterlockedIncrement(&g_objectsActive);
}

CUnknown::~CUnknown() { InterlockedDecrement(&g_objectsActive); }

LONG CUnknown::ObjectsActive() { return InterlockedCompareExchange(&g_objectsActive, 0, 0); }

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
        return GetInterface(AsUnknown(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&refCount_));
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
    LONG left = InterlockedDecrement(&refCount_);
    if (left == 0) {
        // Guard against a re-entrant release from the destructor.
        refCount_ = 1;
        delete this;
        return 0;
    }
    return static_cast<ULONG>(left > 0 ? left : 0);
}

HRESULT GetInterface(LPUNKNOWN unk, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = unk;
    unk->AddRef();
    return S_OK;
}
