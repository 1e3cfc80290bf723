// The virtual camera through MFCreateVirtualCamera, which only Windows 11's
// mfsensorgroup.dll has: it is looked up at run time, so the program still
// starts on Windows 10 (and under Wine) and says why it cannot go on there.
#include "virtual_camera.h"

#include <windows.h>
#include <mfapi.h>

#include <cstdio>
#include <cwchar>

#include "com_ptr.h"
#include "mf/mf_library.h"
#include "mf/mf_platform.h"

namespace {

// The media source's activation class, as the module registers it.
constexpr wchar_t kSourceClass[] = L"{5B1F6A3E-92D4-4C7B-8E0A-3D6C1F2B7A45}";
// Where the machine-wide settings copy lives: the same path as the user's.
constexpr wchar_t kSettingsRoot[] = L"Software\\QZ";
constexpr REGSAM kMachineView = KEY_WOW64_64KEY;

std::wstring HrText(HRESULT hr) {
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

int Error(const std::wstring& message) {
    std::fwprintf(stderr, L"qzcapture: %ls\n", message.c_str());
    return 1;
}

QZMFCreateVirtualCamera LoadCreate() {
    HMODULE module = LoadLibraryExW(L"mfsensorgroup.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return nullptr;
    // The module stays loaded for the program's life: the camera object's
    // code is in it.
    return reinterpret_cast<QZMFCreateVirtualCamera>(
        reinterpret_cast<void*>(GetProcAddress(module, "MFCreateVirtualCamera")));
}

HRESULT MakeCamera(QZMFCreateVirtualCamera create, QZIMFVirtualCamera** camera) {
    return create(QZ_MFVirtualCameraType_SoftwareCameraSource, QZ_MFVirtualCameraLifetime_System,
                  QZ_MFVirtualCameraAccess_AllUsers, kVirtualCameraName, kSourceClass,
                  &kQzCategoryVideoCamera, 1, camera);
}

// The machine-wide key of the virtual camera, opened for writing.
LONG OpenMachineKey(HKEY* key) {
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, kVirtualCameraKey, 0, nullptr, 0,
                           KEY_READ | KEY_WRITE | kMachineView, nullptr, key, nullptr);
}

// Copies the user's settings keys to the machine-wide copy (values the user
// never changed stay the machine copy's, or the defaults).
LONG MirrorSettings() {
    HKEY user = nullptr;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsRoot, 0, KEY_READ, &user);
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // nothing changed yet
    if (status != ERROR_SUCCESS) return status;
    HKEY machine = nullptr;
    status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsRoot, 0, nullptr, 0,
                             KEY_ALL_ACCESS | kMachineView, nullptr, &machine, nullptr);
    if (status == ERROR_SUCCESS) {
        status = RegCopyTreeW(user, nullptr, machine);
        RegCloseKey(machine);
    }
    RegCloseKey(user);
    return status;
}

int Add(QZMFCreateVirtualCamera create, const std::wstring& serial) {
    HKEY key = nullptr;
    LONG status = OpenMachineKey(&key);
    if (status != ERROR_SUCCESS)
        return Error(L"vcam add needs an administrator (the camera is registered for all users)");
    if (serial.empty()) {
        status = RegDeleteValueW(key, kVirtualCameraSerialValue);
        if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    } else {
        status = RegSetValueExW(key, kVirtualCameraSerialValue, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(serial.c_str()),
                                static_cast<DWORD>((serial.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return Error(L"cannot store the camera's serial number");
    status = MirrorSettings();
    if (status != ERROR_SUCCESS) return Error(L"cannot copy the camera settings for all users");

    ComPtr<QZIMFVirtualCamera> camera;
    HRESULT hr = MakeCamera(create, camera.Put());
    if (FAILED(hr)) return Error(L"MFCreateVirtualCamera failed: " + HrText(hr));
    hr = camera->Start(nullptr);
    if (FAILED(hr)) {
        camera->Shutdown();
        return Error(L"the virtual camera did not start: " + HrText(hr));
    }
    camera->Shutdown();
    std::wprintf(L"added \"%ls\" on %ls\n", kVirtualCameraName,
                 serial.empty() ? L"the first attached camera" : serial.c_str());
    return 0;
}

int Remove(QZMFCreateVirtualCamera create) {
    ComPtr<QZIMFVirtualCamera> camera;
    HRESULT hr = MakeCamera(create, camera.Put());
    if (FAILED(hr)) return Error(L"MFCreateVirtualCamera failed: " + HrText(hr));
    hr = camera->Remove();
    camera->Shutdown();
    if (FAILED(hr)) return Error(L"the virtual camera was not removed: " + HrText(hr));
    HKEY software = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\QZ", 0, KEY_ALL_ACCESS | kMachineView,
                      &software) == ERROR_SUCCESS) {
        RegDeleteTreeW(software, L"VirtualCamera");
        RegCloseKey(software);
    }
    std::wprintf(L"removed \"%ls\"\n", kVirtualCameraName);
    return 0;
}

int List() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVirtualCameraKey, 0, KEY_QUERY_VALUE | kMachineView,
                      &key) != ERROR_SUCCESS) {
        std::wprintf(L"no virtual camera added by qzcapture\n");
        return 0;
    }
    wchar_t serial[64] = {};
    DWORD size = sizeof(serial) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status = RegQueryValueExW(key, kVirtualCameraSerialValue, nullptr, &type,
                                         reinterpret_cast<BYTE*>(serial), &size);
    RegCloseKey(key);
    const bool chosen = status == ERROR_SUCCESS && type == REG_SZ && serial[0] != 0;
    std::wprintf(L"\"%ls\" (source %ls) on %ls\n", kVirtualCameraName, kSourceClass,
                 chosen ? serial : L"the first attached camera");
    return 0;
}

}  // namespace

int CmdVcam(const std::wstring& action, const std::wstring& serial) {
    // Windows N and KN editions without the Media Feature Pack and Windows
    // Server without the Media Foundation feature have none.
    const std::shared_ptr<const CMfLibrary> mf = CMfLibrary::Load();
    if (!mf)
        return Error(
            L"Media Foundation is missing on this Windows (mfplat.dll): no virtual camera; "
            L"DirectShow hosts still see the camera");
    const QZMFCreateVirtualCamera create = LoadCreate();
    if (!create)
        return Error(
            L"this Windows has no virtual cameras (MFCreateVirtualCamera in mfsensorgroup.dll "
            L"needs Windows 11); DirectShow hosts still see the camera");
    HRESULT hr = mf->Startup(MF_VERSION, MFSTARTUP_LITE);
    if (FAILED(hr)) return Error(L"Media Foundation cannot start: " + HrText(hr));
    int result;
    if (action == L"add")
        result = Add(create, serial);
    else if (action == L"remove")
        result = Remove(create);
    else
        result = List();
    mf->Shutdown();
    return result;
}
