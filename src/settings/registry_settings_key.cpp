// Settings keys of the Windows builds: keys of the current user's registry,
// over a machine-wide copy at the same path under HKEY_LOCAL_MACHINE (its
// 64-bit view, for both bitnesses) that `qzcapture vcam add` fills from the
// user's keys. The Frame Server runs the media source of a virtual camera
// under a service account, whose HKEY_CURRENT_USER is not the user's. Every
// account reads its own values first and the copy only for what it has not
// written, and writes go to its own key: a control changed through the
// virtual camera is read back where it was written.
#include <windows.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings_key.h"

namespace {

std::wstring Widen(const char* text) {
    if (text == nullptr) return std::wstring();
    int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
    wide.resize(static_cast<size_t>(length - 1));
    return wide;
}

// Reads `name` of the machine-wide copy of `path` into buffer; the status of
// RegQueryValueExW, or that of opening the key.
LONG QueryMachineCopy(const std::wstring& path, const std::wstring& name, BYTE* buffer,
                      DWORD* length) {
    HKEY key = nullptr;
    LONG status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS) return status;
    DWORD type = 0;
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, buffer, length);
    RegCloseKey(key);
    return status;
}

// A path the registry can create: names of 1 to 255 characters between
// single separators.
bool ValidKeyPath(const std::wstring& path) {
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(L'\\', start);
        const size_t length = (end == std::wstring::npos ? path.size() : end) - start;
        if (length == 0 || length > 255) return false;
        if (end == std::wstring::npos) return true;
        start = end + 1;
    }
}

// A key that does not exist yet is created by the first value written to it:
// a program that only reads (regsvr32 loading the module to register it)
// leaves no key behind.
class CRegistrySettingsKey final : public ISettingsKey {
  public:
    CRegistrySettingsKey(HKEY key, std::wstring path) : key_(key), path_(std::move(path)) {}
    ~CRegistrySettingsKey() override { Close(); }

    bool QueryValue(const char* name, void* data, u32* size) override {
        if (closed_ || name == nullptr || size == nullptr) return false;
        std::wstring wideName = Widen(name);
        // Read into a buffer of our own: the caller's bytes must stay as they
        // were when the value does not fit.
        std::vector<BYTE> buffer(*size != 0 ? *size : 1);
        DWORD length = *size;
        DWORD type = 0;
        auto user = [&] {
            length = *size;
            if (key_ == nullptr) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
            return RegQueryValueExW(key_, wideName.c_str(), nullptr, &type, buffer.data(), &length);
        };
        auto machine = [&] {
            length = *size;
            return QueryMachineCopy(path_, wideName, buffer.data(), &length);
        };
        LONG status = user();
        // Any failure to find it in the account's own key (no key, no value)
        // turns to the copy; a value too long for the caller stays a failure.
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) status = machine();
        if (status != ERROR_SUCCESS || length > *size) return false;
        if (length != 0) {
            if (data == nullptr) return false;
            std::memcpy(data, buffer.data(), length);
        }
        *size = length;
        return true;
    }

    bool SetValue(const char* name, const void* data, u32 size) override {
        if (closed_ || name == nullptr || (data == nullptr && size != 0)) return false;
        if (key_ == nullptr &&
            RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE,
                            nullptr, &key_, nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
            return false;
        }
        std::wstring wideName = Widen(name);
        LONG status = RegSetValueExW(key_, wideName.c_str(), 0, REG_BINARY,
                                     static_cast<const BYTE*>(data), size);
        return status == ERROR_SUCCESS;
    }

    void Close() override {
        closed_ = true;
        if (key_ != nullptr) {
            RegCloseKey(key_);
            key_ = nullptr;
        }
    }

    bool IsOpen() const override { return !closed_; }

  private:
    HKEY key_;  // null until the key exists
    std::wstring path_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<ISettingsKey> OpenUserSettingsKey(const char* path) {
    if (path == nullptr || *path == '\0') return nullptr;
    std::wstring widePath = Widen(path);
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, widePath.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    if (status == ERROR_FILE_NOT_FOUND) {
        // Created by the first write; a path the registry would refuse is
        // refused now, as creating it would be.
        key = nullptr;
        if (!ValidKeyPath(widePath)) return nullptr;
    } else if (status != ERROR_SUCCESS || key == nullptr) {
        return nullptr;
    }
    return std::make_unique<CRegistrySettingsKey>(key, widePath);
}

bool DeleteUserSettingsKey(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    std::wstring widePath = Widen(path);
    LONG status = RegDeleteTreeW(HKEY_CURRENT_USER, widePath.c_str());
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
        // RegDeleteTreeW leaves the key itself on some systems; remove it too.
        status = RegDeleteKeyW(HKEY_CURRENT_USER, widePath.c_str());
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    return false;
}
