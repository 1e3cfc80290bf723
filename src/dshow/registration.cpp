// The registration routine: COM class keys of every template, and the
// default-category filter registration of templates with setup data.
#include <cwchar>

#include <windows.h>
#include <olectl.h>
#include <uuids.h>

#include "dshow/class_factory.h"

namespace {

constexpr HRESULT kNotRegistered = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

void ClsidKeyName(const CLSID& clsid, WCHAR (&out)[64]) {
    WCHAR text[40] = {};
    StringFromGUID2(clsid, text, 40);
    swprintf(out, 64, L"CLSID\\%ls", text);
}

HRESULT SetDefaultString(HKEY key, LPCWSTR name, LPCWSTR value) {
    DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(WCHAR));
    LONG rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
    return HRESULT_FROM_WIN32(rc);
}

HRESULT RegisterClassKey(const CFactoryTemplate& entry, LPCWSTR modulePath) {
    WCHAR keyName[64];
    ClsidKeyName(*entry.m_ClsID, keyName);
    HKEY classKey = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName, 0, nullptr, 0, KEY_WRITE, nullptr,
                              &classKey, nullptr);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    HRESULT hr = SetDefaultString(classKey, nullptr, entry.m_Name);
    if (SUCCEEDED(hr)) {
        HKEY serverKey = nullptr;
        rc = RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr,
                             &serverKey, nullptr);
        if (rc != ERROR_SUCCESS) {
            hr = HRESULT_FROM_WIN32(rc);
        } else {
            hr = SetDefaultString(serverKey, nullptr, modulePath);
            if (SUCCEEDED(hr)) hr = SetDefaultString(serverKey, L"ThreadingModel", L"Both");
            RegCloseKey(serverKey);
        }
    }
    RegCloseKey(classKey);
    return hr;
}

HRESULT UnregisterClassKey(const CFactoryTemplate& entry) {
    WCHAR keyName[64];
    ClsidKeyName(*entry.m_ClsID, keyName);
    // RegDeleteTreeW removes the subkeys depth first, then the key.
    LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, keyName);
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return S_OK;
    return HRESULT_FROM_WIN32(rc);
}

// Default-category registration of one filter through IFilterMapper2.
HRESULT RegisterFilter2(IFilterMapper2* mapper, const AMOVIESETUP_FILTER& setup, BOOL reg) {
    HRESULT hr = mapper->UnregisterFilter(nullptr, nullptr, *setup.clsID);
    if (!reg) return hr == kNotRegistered ? S_OK : hr;
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 1;
    rf2.dwMerit = setup.dwMerit;
    rf2.cPins = setup.nPins;
    rf2.rgPins = setup.lpPin;
    hr = mapper->RegisterFilter(*setup.clsID, setup.strName, nullptr, nullptr, nullptr, &rf2);
    return hr == kNotRegistered ? S_OK : hr;
}

// The same through the older IFilterMapper, for systems without the newer one.
HRESULT RegisterFilter1(IFilterMapper* mapper, const AMOVIESETUP_FILTER& setup, BOOL reg) {
    HRESULT hr = mapper->UnregisterFilter(*setup.clsID);
    if (reg) {
        hr = mapper->RegisterFilter(*setup.clsID, setup.strName, setup.dwMerit);
        for (UINT p = 0; SUCCEEDED(hr) && p < setup.nPins; ++p) {
            const AMOVIESETUP_PIN& pin = setup.lpPin[p];
            hr = mapper->RegisterPin(
                *setup.clsID, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : CLSID_NULL,
                pin.strConnectsToPin);
            for (UINT t = 0; SUCCEEDED(hr) && t < pin.nMediaTypes; ++t) {
                hr = mapper->RegisterPinType(*setup.clsID, pin.strName,
                                             *pin.lpMediaType[t].clsMajorType,
                                             *pin.lpMediaType[t].clsMinorType);
            }
        }
    }
    return hr == kNotRegistered ? S_OK : hr;
}

HRESULT RegisterAllFilters(BOOL reg) {
    HRESULT hr = CoInitialize(nullptr);
    bool uninit = SUCCEEDED(hr);
    IFilterMapper2* mapper2 = nullptr;
    IFilterMapper* mapper1 = nullptr;
    hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void**>(&mapper2));
    if (FAILED(hr)) {
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              reinterpret_cast<void**>(&mapper1));
    }
    if (SUCCEEDED(hr)) {
        for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) {
            const AMOVIESETUP_FILTER* setup = g_Templates[i].m_pAMovieSetup_Filter;
            if (!setup) continue;
            hr = mapper2 ? RegisterFilter2(mapper2, *setup, reg)
                         : RegisterFilter1(mapper1, *setup, reg);
        }
    }
    if (mapper2) mapper2->Release();
    if (mapper1) mapper1->Release();
    CoFreeUnusedLibraries();
    if (uninit) CoUninitialize();
    return hr;
}

}  // namespace

HRESULT AMovieDllRegisterServer2(BOOL reg) {
    if (reg) {
        WCHAR path[MAX_PATH] = {};
        DWORD n = GetModuleFileNameW(g_hInst, path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH)
            return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_BUFFER_OVERFLOW);
        for (int i = 0; i < g_cTemplates; ++i) {
            HRESULT hr = RegisterClassKey(g_Templates[i], path);
            if (FAILED(hr)) return hr;
        }
        return RegisterAllFilters(TRUE);
    }
    HRESULT hr = RegisterAllFilters(FALSE);
    if (FAILED(hr)) return hr;
    for (int i = 0; i < g_cTemplates; ++i) {
        hr = UnregisterClassKey(g_Templates[i]);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}
