/*
 * Creates the module's objects from its template table and answers whether the module may be
 * unloaded. Each factory serves one table entry and builds objects through that entry's function.
 * Unloading depends on two counts: the locks taken through LockServer, kept here, and the living
 * objects, which CUnknown reports. The entry point runs the templates' initialisation routines on
 * load and again on unload.
 */
#include "dshow/class_factory.h"

#include <cwchar>

#include <olectl.h>
#include <uuids.h>

HINSTANCE g_hInst = nullptr;

namespace {
volatile LONG g_serverLocks = 0;
}

CClassFactory::CClassFactory(const CFactoryTemplate* entry)
    : CUnknown(L"Class factory", nullptr), template_(entry) {}

HRESULT STDMETHODCALLTYPE CClassFactory::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IClassFactory || riid == IID_IUnknown) {
        return GetInterface(static_cast<IClassFactory*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregating caller must ask for the inner IUnknown.
    if (outer && riid != IID_IUnknown) return E_NOINTERFACE;

    HRESULT hr = S_OK;
    CUnknown* object = template_->CreateInstance(outer, &hr);
    if (!object) return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        // No reference has been taken yet, so the object is deleted directly instead of released.
        delete object;
        return hr;
    }
    // This temporary reference makes a failed query destroy the object, as the release below then
    // drops the last one. After a successful query the caller's own reference keeps it alive.
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL lock) {
    if (lock) {
        InterlockedIncrement(&g_serverLocks);
    } else {
        InterlockedDecrement(&g_serverLocks);
    }
    return S_OK;
}

// Exchanging 0 for 0 changes nothing, so this is an atomic read.
LONG CClassFactory::ServerLocks() { return InterlockedCompareExchange(&g_serverLocks, 0, 0); }

BOOL WINAPI DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            DisableThreadLibraryCalls(instance);
            // Set before the loop so that the initialisation routines can already use it.
            g_hInst = instance;
            for (int i = 0; i < g_cTemplates; ++i) {
                if (g_Templates[i].m_lpfnInit)
                    g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
            }
            break;
        case DLL_PROCESS_DETACH:
            for (int i = 0; i < g_cTemplates; ++i) {
                if (g_Templates[i].m_lpfnInit)
                    g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
            }
            break;
        default:
            break;
    }
    return TRUE;
}

HRESULT ModuleCanUnloadNow() {
    return (CClassFactory::ServerLocks() > 0 || CUnknown::ObjectsActive() > 0) ? S_FALSE : S_OK;
}
