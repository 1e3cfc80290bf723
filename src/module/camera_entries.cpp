#include "module/camera_entries.h"

#include <cwchar>
#include <string>
#include <vector>

#include <objbase.h>

#include "device/discovery/model_names.h"
#include "module/module.h"

namespace {

constexpr WCHAR kInstancePath[] = L"CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance";
constexpr WCHAR kUserClassesPath[] = L"Software\\Classes\\";
constexpr WCHAR kGenericEntry[] = L"QZ USB Camera";

std::wstring ClsidText(const CLSID& clsid) {
    WCHAR text[40] = {};
    StringFromGUID2(clsid, text, 40);
    return text;
}

std::wstring UserInstancePath() { return std::wstring(kUserClassesPath) + kInstancePath; }

LONG SetString(HKEY key, LPCWSTR name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

LONG SetDword(HKEY key, LPCWSTR name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

// The generic entry's filter data: the same filter, so the same pins.
std::vector<BYTE> GenericFilterData() {
    std::vector<BYTE> data;
    std::wstring path = std::wstring(kInstancePath) + L"\\" + kGenericEntry;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return data;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, L"FilterData", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size > 0) {
        data.resize(size);
        if (RegQueryValueExW(key, L"FilterData", nullptr, &type, data.data(), &size) !=
            ERROR_SUCCESS)
            data.clear();
        data.resize(size);
    }
    RegCloseKey(key);
    return data;
}

// Names of the camera entries under an instance key: those with an identity
// value and the filter's CLSID.
std::vector<std::wstring> OwnEntries(HKEY instances) {
    std::vector<std::wstring> names;
    const std::wstring ours = ClsidText(CLSID_QZUSBCamera);
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        LONG rc = RegEnumKeyExW(instances, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;
        HKEY entry = nullptr;
        if (RegOpenKeyExW(instances, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
        WCHAR clsid[64] = {};
        DWORD bytes = sizeof clsid - sizeof(WCHAR);
        DWORD type = 0;
        bool own = RegQueryValueExW(entry, kEntrySerialValue, nullptr, nullptr, nullptr, nullptr) ==
                       ERROR_SUCCESS &&
                   RegQueryValueExW(entry, L"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(clsid),
                                    &bytes) == ERROR_SUCCESS &&
                   type == REG_SZ && _wcsicmp(clsid, ours.c_str()) == 0;
        RegCloseKey(entry);
        if (own) names.emplace_back(name);
    }
    return names;
}

LONG RemoveAll(HKEY root, LPCWSTR path) {
    HKEY instances = nullptr;
    LONG rc = RegOpenKeyExW(root, path, 0, KEY_READ | KEY_WRITE, &instances);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    LONG result = ERROR_SUCCESS;
    for (const std::wstring& name : OwnEntries(instances)) {
        rc = RegDeleteTreeW(instances, name.c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) result = rc;
    }
    RegCloseKey(instances);
    return result;
}

LONG WriteEntry(HKEY instances, const std::wstring& name, const CameraIdentity& camera,
                const std::vector<BYTE>& filterData) {
    HKEY entry = nullptr;
    LONG rc = RegCreateKeyExW(instances, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &entry,
                              nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = SetString(entry, L"FriendlyName", name);
    if (rc == ERROR_SUCCESS) rc = SetString(entry, L"CLSID", ClsidText(CLSID_QZUSBCamera));
    if (rc == ERROR_SUCCESS && !filterData.empty())
        rc = RegSetValueExW(entry, L"FilterData", 0, REG_BINARY, filterData.data(),
                            static_cast<DWORD>(filterData.size()));
    if (rc == ERROR_SUCCESS) rc = SetDword(entry, kEntryModelValue, camera.modelIndex);
    if (rc == ERROR_SUCCESS)
        rc = SetString(entry, kEntrySerialValue,
                       std::wstring(reinterpret_cast<const wchar_t*>(camera.serial)));
    if (rc == ERROR_SUCCESS)
        rc = SetDword(entry, kEntryInstanceValue, static_cast<DWORD>(camera.instance));
    // Hosts tell devices of one name apart by their path.
    if (rc == ERROR_SUCCESS)
        rc = SetString(entry, L"DevicePath",
                       reinterpret_cast<const wchar_t*>(CameraDevicePath(camera).c_str()));
    RegCloseKey(entry);
    return rc;
}

// The instance key to write: machine-wide, or the user's when the machine's
// refuses (a user without administrator rights).
HKEY OpenWritableInstances() {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, kInstancePath, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                              nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) return key;
    rc = RegCreateKeyExW(HKEY_CURRENT_USER, UserInstancePath().c_str(), 0, nullptr, 0,
                         KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    return rc == ERROR_SUCCESS ? key : nullptr;
}

}  // namespace

void CameraEntryName(const CameraIdentity& camera, WCHAR* out, size_t capacity) {
    if (!out || capacity == 0) return;
    const char16_t* model = ModelDisplayName(camera.modelIndex);
    std::wstring name = kGenericEntry;
    name += L' ';
    name += reinterpret_cast<const wchar_t*>(model);
    // Entry names are key names: no backslash, and printable text only.
    std::wstring serial;
    for (int c = 0; c < kSerialTextLength && camera.serial[c] != 0; ++c) {
        wchar_t ch = static_cast<wchar_t>(camera.serial[c]);
        serial += (ch < 0x20 || ch == L'\\') ? L'_' : ch;
    }
    if (!serial.empty()) name += L' ' + serial;
    swprintf(out, capacity, L"%ls", name.c_str());
}

HRESULT RefreshCameraEntries() {
    std::vector<CameraIdentity> cameras;
    int unopened = 0;
    ListCameraIdentities(&cameras, &unopened);
    // One entry per model and serial text: a second camera of the same text
    // is reached through the generic entry.
    std::vector<CameraIdentity> unique;
    for (const CameraIdentity& c : cameras) {
        bool seen = false;
        for (const CameraIdentity& u : unique) seen = seen || SameCamera(u, c);
        if (!seen) unique.push_back(c);
    }
    HKEY instances = OpenWritableInstances();
    if (!instances) return E_ACCESSDENIED;
    std::vector<std::wstring> wanted;
    for (const CameraIdentity& c : unique) {
        WCHAR name[128];
        CameraEntryName(c, name, 128);
        wanted.emplace_back(name);
    }
    LONG result = ERROR_SUCCESS;
    if (unopened == 0) {
        for (const std::wstring& name : OwnEntries(instances)) {
            bool keep = false;
            for (const std::wstring& w : wanted)
                keep = keep || _wcsicmp(w.c_str(), name.c_str()) == 0;
            if (!keep) RegDeleteTreeW(instances, name.c_str());
        }
    }
    const std::vector<BYTE> filterData = GenericFilterData();
    for (size_t i = 0; i < unique.size(); ++i) {
        LONG rc = WriteEntry(instances, wanted[i], unique[i], filterData);
        if (rc != ERROR_SUCCESS) result = rc;
    }
    RegCloseKey(instances);
    return HRESULT_FROM_WIN32(result);
}

HRESULT RemoveCameraEntries() {
    LONG machine = RemoveAll(HKEY_CLASSES_ROOT, kInstancePath);
    LONG user = RemoveAll(HKEY_CURRENT_USER, UserInstancePath().c_str());
    if (machine != ERROR_SUCCESS) return HRESULT_FROM_WIN32(machine);
    return HRESULT_FROM_WIN32(user);
}
