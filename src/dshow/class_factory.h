// Class factory templates, the class factory, the module entry point and the
// registration routine of a DirectShow filter module.
#pragma once

#include <windows.h>
#include <strmif.h>

#include "dshow/unknown.h"

// Filter setup data, laid out like the filter mapper's version-1 records.
typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;
struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};

typedef CUnknown*(CALLBACK* LPFNNewCOMObject)(LPUNKNOWN outer, HRESULT* hr);
typedef void(CALLBACK* LPFNInitRoutine)(BOOL loading, const CLSID* clsid);

struct CFactoryTemplate {
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID clsid) const { return IsEqualCLSID(*m_ClsID, clsid); }
    CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* hr) const { return m_lpfnNew(outer, hr); }
};

// The module defines its table.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The instance handle the base classes keep (the module keeps its own too).
extern HINSTANCE g_hInst;

class CClassFactory : public IClassFactory, public CUnknown {
  public:
    explicit CClassFactory(const CFactoryTemplate* entry);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL lock) override;

    // Server locks held through LockServer.
    static LONG ServerLocks();

  private:
    const CFactoryTemplate* template_;
};

// The base classes' DLL entry point: records the instance, turns off thread
// notifications and runs the templates' initialisation functions.
BOOL WINAPI DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID reserved);

// S_OK when no object lives and no server lock is held, else S_FALSE.
HRESULT ModuleCanUnloadNow();

// Writes (register TRUE) or removes the templates' COM classes and their
// default-category filter registrations.
HRESULT AMovieDllRegisterServer2(BOOL reg);
