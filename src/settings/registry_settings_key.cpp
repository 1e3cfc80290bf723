// Settings keys of the Windows builds: keys of the current user's registry.
#include <windows.h>

#include <cstring>
#include <string>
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

class CRegistrySettingsKey final : public ISettingsKey {
  public:
    explicit CRegistrySettingsKey(HKEY key) : key_(key) {}
    ~CRegistrySettingsKey() override { Close(); }

    bool QueryValue(const char* name, void* data, u32* size) override {
        if (key_ == nullptr || name == nullptr || size == nullptr) return false;
        std::wstring wideName = Widen(name);
        // Read into a buffer of our own: the caller's bytes must stay as they
        // were when the value does not fit.
        std::vector<BYTE> buffer(*size != 0 ? *size : 1);
        DWORD length = *size;
        DWORD type = 0;
        LONG status =
            RegQueryValueExW(key_, wideName.c_str(), nullptr, &type, buffer.data(), &length);
        if (status != ERROR_SUCCESS || length > *size) return false;
        if (length != 0) {
            if (data == nullptr) return false;
            std::memcpy(data, buffer.data(), length);
        }
        *size = length;
        return true;
    }

    bool SetValue(const char* name, const void* data, u32 size) override {
        if (key_ == nullptr || name == nullptr || (data == nullptr && size != 0)) return false;
        std::wstring wideName = Widen(name);
        LONG status = RegSetValueExW(key_, wideName.c_str(), 0, REG_BINARY,
                                     static_cast<const BYTE*>(data), size);
        return status == ERROR_SUCCESS;
    }

    void Close() override {
        if (key_ != nullptr) {
            RegCloseKey(key_);
            key_ = nullptr;
        }
    }

    bool IsOpen() const override { return key_ != nullptr; }

  private:
    HKEY key_;
};

}  // namespace

std::unique_ptr<ISettingsKey> OpenUserSettingsKey(const char* path) {
    if (path == nullptr || *path == '\0') return nullptr;
    std::wstring widePath = Widen(path);
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, widePath.c_str(), 0, const_cast<LPWSTR>(L""),
                                  0, KEY_READ | KEY_WRITE, nullptr, &key, &disposition);
    if (status != ERROR_SUCCESS || key == nullptr) return nullptr;
    if (disposition != REG_CREATED_NEW_KEY && disposition != REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        return nullptr;
    }
    return std::make_unique<CRegistrySettingsKey>(key);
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
