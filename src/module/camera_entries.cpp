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

bool IsOurClsid(HKEY entry) {
    WCHAR clsid[64] = {};
    DWORD bytes = sizeof clsid - sizeof(WCHAR);
    DWORD type = 0;
    return RegQueryValueExW(entry, L"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(clsid),
                            &bytes) == ERROR_SUCCESS &&
           type == REG_SZ && _wcsicmp(clsid, ClsidText(CLSID_QZUSBCamera).c_str()) == 0;
}

// A camera entry of ours under an instance key, with the identity it names.
struct OwnEntry {
    std::wstring name;
    CameraIdentity camera;
};

// The identity an entry names; false when it names none (the generic entry).
bool ReadIdentity(HKEY entry, CameraIdentity* camera) {
    WCHAR serial[kSerialTextLength + 1] = {};
    DWORD bytes = sizeof serial - sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(entry, kEntrySerialValue, nullptr, &type, reinterpret_cast<BYTE*>(serial),
                         &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    DWORD model = 0;
    bytes = sizeof model;
    if (RegQueryValueExW(entry, kEntryModelValue, nullptr, &type, reinterpret_cast<BYTE*>(&model),
                         &bytes) != ERROR_SUCCESS ||
        type != REG_DWORD)
        model = 0;
    camera->modelIndex = static_cast<int>(model);
    for (int c = 0; c <= kSerialTextLength; ++c) camera->serial[c] = serial[c];
    return true;
}

// The camera entries under an instance key that are provably ours: those
// with an identity value and the filter's CLSID, whatever their name.
std::vector<OwnEntry> OwnEntries(HKEY instances) {
    std::vector<OwnEntry> entries;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        LONG rc = RegEnumKeyExW(instances, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;
        HKEY key = nullptr;
        if (RegOpenKeyExW(instances, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        OwnEntry entry;
        entry.name = name;
        const bool own = ReadIdentity(key, &entry.camera) && IsOurClsid(key);
        RegCloseKey(key);
        if (own) entries.push_back(entry);
    }
    return entries;
}

LONG RemoveAll(HKEY root, LPCWSTR path) {
    HKEY instances = nullptr;
    LONG rc = RegOpenKeyExW(root, path, 0, KEY_READ | KEY_WRITE, &instances);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    LONG result = ERROR_SUCCESS;
    for (const OwnEntry& entry : OwnEntries(instances)) {
        rc = RegDeleteTreeW(instances, entry.name.c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) result = rc;
    }
    RegCloseKey(instances);
    return result;
}

LONG WriteEntry(HKEY instances, const std::wstring& keyName, const std::wstring& name,
                const CameraIdentity& camera, const std::vector<BYTE>& filterData) {
    LONG rc = ERROR_SUCCESS;
    HKEY entry = OpenOwnEntry(instances, keyName.c_str(), &rc);
    if (!entry) return rc;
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

// The instance key to write: machine-wide only, so that removing the module
// (as an administrator) takes every entry with it, whoever made it. Null
// for a user who may not write there: the entries stay as they are until a
// refresh with the rights (the installer's registration, or `qzcapture list`
// run as an administrator).
HKEY OpenWritableInstances() {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, kInstancePath, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                              nullptr, &key, nullptr);
    return rc == ERROR_SUCCESS ? key : nullptr;
}

// 64-bit FNV-1a over the bytes, continuing from `hash`.
unsigned long long Fnv1a(unsigned long long hash, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

void CameraEntryName(const CameraIdentity& camera, WCHAR* out, size_t capacity) {
    if (!out || capacity == 0) return;
    const char16_t* model = ModelDisplayName(camera.modelIndex);
    std::wstring name = kGenericEntry;
    name += L' ';
    name += reinterpret_cast<const wchar_t*>(model);
    // Printable text only, and no backslash (earlier entries had it as their key name).
    std::wstring serial;
    for (int c = 0; c < kSerialTextLength && camera.serial[c] != 0; ++c) {
        wchar_t ch = static_cast<wchar_t>(camera.serial[c]);
        serial += (ch < 0x20 || ch == L'\\') ? L'_' : ch;
    }
    if (!serial.empty()) name += L' ' + serial;
    swprintf(out, capacity, L"%ls", name.c_str());
}

void CameraEntryKeyName(const CameraIdentity& camera, WCHAR* out, size_t capacity) {
    if (!out || capacity == 0) return;
    // Model index and serial text in a fixed byte order, after a prefix of
    // ours; two differently seeded hashes give the 128 bits.
    static const char kPrefix[] = "QZVideoSource camera entry";
    unsigned char identity[4 + 2 * kSerialTextLength];
    size_t size = 0;
    const auto model = static_cast<unsigned>(camera.modelIndex);
    for (int b = 0; b < 4; ++b) identity[size++] = static_cast<unsigned char>(model >> (8 * b));
    for (int c = 0; c < kSerialTextLength && camera.serial[c] != 0; ++c) {
        identity[size++] = static_cast<unsigned char>(camera.serial[c]);
        identity[size++] = static_cast<unsigned char>(camera.serial[c] >> 8);
    }
    unsigned long long high = Fnv1a(0xcbf29ce484222325ULL, kPrefix, sizeof kPrefix - 1);
    unsigned long long low = Fnv1a(0x84222325cbf29ce4ULL, kPrefix, sizeof kPrefix - 1);
    high = Fnv1a(high, identity, size);
    low = Fnv1a(low, identity, size);
    GUID guid = {};
    guid.Data1 = static_cast<unsigned long>(high >> 32);
    guid.Data2 = static_cast<unsigned short>(high >> 16);
    // A name-based GUID of our own scheme: version 8, RFC variant.
    guid.Data3 = static_cast<unsigned short>((high & 0x0FFF) | 0x8000);
    for (int b = 0; b < 8; ++b) guid.Data4[b] = static_cast<unsigned char>(low >> (8 * (7 - b)));
    guid.Data4[0] = static_cast<unsigned char>((guid.Data4[0] & 0x3F) | 0x80);
    WCHAR text[kEntryKeyNameLength + 1] = {};
    StringFromGUID2(guid, text, kEntryKeyNameLength + 1);
    swprintf(out, capacity, L"%ls", text);
}

HKEY OpenOwnEntry(HKEY instances, LPCWSTR name, LONG* result) {
    HKEY entry = nullptr;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyExW(instances, name, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &entry,
                              &disposition);
    if (rc == ERROR_SUCCESS && disposition != REG_CREATED_NEW_KEY && !IsOurClsid(entry)) {
        // Another program's key: nothing of it is changed.
        RegCloseKey(entry);
        rc = ERROR_ALREADY_EXISTS;
    }
    if (result) *result = rc;
    return rc == ERROR_SUCCESS ? entry : nullptr;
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
    std::vector<std::wstring> keys, names;
    for (const CameraIdentity& c : unique) {
        WCHAR text[128];
        CameraEntryKeyName(c, text, 128);
        keys.emplace_back(text);
        CameraEntryName(c, text, 128);
        names.emplace_back(text);
    }
    LONG result = ERROR_SUCCESS;
    const std::vector<BYTE> filterData = GenericFilterData();
    std::vector<bool> written(unique.size(), false);
    for (size_t i = 0; i < unique.size(); ++i) {
        LONG rc = WriteEntry(instances, keys[i], names[i], unique[i], filterData);
        written[i] = rc == ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) result = rc;
    }
    for (const OwnEntry& entry : OwnEntries(instances)) {
        bool wanted = false, replaced = false, attached = false;
        for (size_t i = 0; i < unique.size(); ++i) {
            wanted = wanted || _wcsicmp(keys[i].c_str(), entry.name.c_str()) == 0;
            const bool same = SameCamera(unique[i], entry.camera);
            attached = attached || same;
            replaced = replaced || (same && written[i]);
        }
        // An attached camera's entry under another name (an earlier one)
        // would list it twice once its own entry is written; a camera no
        // longer attached loses its entry unless it may be one of those that
        // did not open.
        if (!wanted && (replaced || (!attached && unopened == 0)))
            RegDeleteTreeW(instances, entry.name.c_str());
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
