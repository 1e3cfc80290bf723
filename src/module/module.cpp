// Entry points, the class factory table and the registration of the module.
#include "module/module.h"

#include <windows.h>
#include <olectl.h>
#include <strmif.h>
#include <uuids.h>

#include "device/usb/usb_backend.h"
#include "dshow/class_factory.h"
#include "filter/usb_camera.h"
#include "mf/mf_platform.h"
#include "mf/source_activate.h"
#include "module/camera_entries.h"
#include "pages/device_pin_page.h"
#include "pages/exposure_page.h"
#include "pages/image_process_page.h"
#include "pages/output_mode_page.h"
#include "pages/roi_pin_page.h"
#include "settings/parameter_stores.h"

// The C++ runtime's release of what it keeps for the process (defined in
// libstdc++, not declared in its public headers).
namespace __gnu_cxx {
void __freeres() noexcept;
}

HINSTANCE g_moduleInstance = nullptr;

// {99E41A66-C8A4-456E-B301-BD01D93928B0}
const CLSID CLSID_QZUSBCamera = {
    0x99e41a66, 0xc8a4, 0x456e, {0xb3, 0x01, 0xbd, 0x01, 0xd9, 0x39, 0x28, 0xb0}};
// {C3DCCBE7-85AE-47E5-B0C8-82922B157841}
const CLSID CLSID_QZImageProcessPage = {
    0xc3dccbe7, 0x85ae, 0x47e5, {0xb0, 0xc8, 0x82, 0x92, 0x2b, 0x15, 0x78, 0x41}};
// {9E23C4DA-C740-4AE3-A40E-AE569E7C3492}
const CLSID CLSID_QZExposurePage = {
    0x9e23c4da, 0xc740, 0x4ae3, {0xa4, 0x0e, 0xae, 0x56, 0x9e, 0x7c, 0x34, 0x92}};
// {483786E4-D492-4BB1-9FDD-E31941A9D9B1}
const CLSID CLSID_QZOutputModePage = {
    0x483786e4, 0xd492, 0x4bb1, {0x9f, 0xdd, 0xe3, 0x19, 0x41, 0xa9, 0xd9, 0xb1}};
// {F1A855B4-26C0-4797-BF2B-D0E540443541}
const CLSID CLSID_QZDevicePinPage = {
    0xf1a855b4, 0x26c0, 0x4797, {0xbf, 0x2b, 0xd0, 0xe5, 0x40, 0x44, 0x35, 0x41}};
// {202B9C7A-E77A-401B-B72F-E32247944C36}
const CLSID CLSID_QZROIPinPage = {
    0x202b9c7a, 0xe77a, 0x401b, {0xb7, 0x2f, 0xe3, 0x22, 0x47, 0x94, 0x4c, 0x36}};

// {5B1F6A3E-92D4-4C7B-8E0A-3D6C1F2B7A45}
const CLSID CLSID_QZMediaSourceActivate = {
    0x5b1f6a3e, 0x92d4, 0x4c7b, {0x8e, 0x0a, 0x3d, 0x6c, 0x1f, 0x2b, 0x7a, 0x45}};

namespace {
constexpr WCHAR kFilterName[] = L"QZ USB Camera";

const REGPINTYPES kCaptureTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24}};
const REGFILTERPINS2 kCapturePins[] = {
    {REG_PINFLAG_B_OUTPUT, 1, 1, kCaptureTypes, 0, nullptr, &PIN_CATEGORY_CAPTURE},
};

REGFILTER2 CaptureRegistration() {
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 2;
    rf2.dwMerit = MERIT_DO_NOT_USE;
    rf2.cPins2 = 1;
    rf2.rgPins2 = kCapturePins;
    return rf2;
}
}  // namespace

// clang-format off
CFactoryTemplate g_Templates[] = {
    {kFilterName, &CLSID_QZUSBCamera, CUSBCamera::CreateInstance, nullptr, &g_cameraSetup},
    {L"QZUSBCam ImageProcess Property Page", &CLSID_QZImageProcessPage, CUSBCamImageProcessProp::CreateInstance, nullptr, nullptr},
    {L"QZUSBCam Exposure Property Page", &CLSID_QZExposurePage, CUSBCamExposureProp::CreateInstance, nullptr, nullptr},
    {L"QZUSBCam OutputMode Property Page", &CLSID_QZOutputModePage, CUSBCamOutputModeProp::CreateInstance, nullptr, nullptr},
    {L"QZCamPin DeviceInfo Property Page", &CLSID_QZDevicePinPage, CUSBCamDevicePinProp::CreateInstance, nullptr, nullptr},
    {L"QZ ROI Property Page", &CLSID_QZROIPinPage, CUSBCamROIPinProp::CreateInstance, nullptr, nullptr},
    {L"QZ USB Camera Media Source", &CLSID_QZMediaSourceActivate, CSourceActivate::CreateInstance, nullptr, nullptr},
};
// clang-format on
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) g_moduleInstance = instance;
    if (reason == DLL_PROCESS_DETACH) {
        if (reserved == nullptr) {
            // Unloaded (FreeLibrary, as COM does once DllCanUnloadNow said
            // yes): no object of ours is alive, so the stores are saved and
            // freed with whatever else the module keeps for the process.
            ReleaseParameterStores();
            ReleaseDefaultUsbBackend();
            // The C++ runtime is linked into the module and keeps an
            // emergency exception pool (about 70 KB) that nothing frees.
            __gnu_cxx::__freeres();
        } else {
            // The process ends: its other threads are gone, perhaps in the
            // middle of a change. Save what can be saved; free nothing.
            SaveParameterStores();
        }
    }
    return DllEntryPoint(instance, reason, reserved);
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; ++i) {
        if (!g_Templates[i].IsClassID(clsid)) continue;
        auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
        if (!factory) return E_OUTOFMEMORY;
        factory->NonDelegatingAddRef();
        *ppv = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() { return ModuleCanUnloadNow(); }

// Registration registers: it leaves the user's settings as they are.
STDAPI DllRegisterServer() {
    StoresForRegistrationOnly();
    HRESULT hr = AMovieDllRegisterServer2(TRUE);
    if (FAILED(hr)) return hr;
    // The routine has uninitialised COM again: this relies on the caller's
    // COM, as registration tools provide it.
    IFilterMapper2* mapper = nullptr;
    hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void**>(&mapper));
    if (FAILED(hr)) return hr;
    REGFILTER2 rf2 = CaptureRegistration();
    hr = mapper->RegisterFilter(CLSID_QZUSBCamera, kFilterName, nullptr,
                                &CLSID_VideoInputDeviceCategory, kFilterName, &rf2);
    mapper->Release();
    // One more entry per attached camera. Registration does not depend on
    // them: a camera plugged in later gets its entry on a later refresh.
    if (SUCCEEDED(hr)) RefreshCameraEntries();
    return hr;
}

STDAPI DllUnregisterServer() {
    StoresForRegistrationOnly();
    HRESULT removed = RemoveCameraEntries();
    HRESULT hr = AMovieDllRegisterServer2(FALSE);
    if (FAILED(hr)) return hr;
    IFilterMapper2* mapper = nullptr;
    hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void**>(&mapper));
    if (FAILED(hr)) return hr;
    hr = mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, kFilterName, CLSID_QZUSBCamera);
    mapper->Release();
    return FAILED(hr) ? hr : removed;
}
