// In-memory settings keys.
#include <cstring>

#include "settings/settings_key.h"

namespace {

class CMemorySettingsKey final : public ISettingsKey {
  public:
    explicit CMemorySettingsKey(std::string path) : path_(std::move(path)) {}

    bool QueryValue(const char* name, void* data, u32* size) override {
        if (!open_ || name == nullptr || size == nullptr) return false;
        return CMemorySettings::Instance().Query(path_, name, data, size);
    }
    bool SetValue(const char* name, const void* data, u32 size) override {
        if (!open_ || name == nullptr || (data == nullptr && size != 0)) return false;
        return CMemorySettings::Instance().Set(path_, name, data, size);
    }
    void Close() override { open_ = false; }
    bool IsOpen() const override { return open_; }

  private:
    std::string path_;
    bool open_ = true;
};

}  // namespace

CMemorySettings& CMemorySettings::Instance() {
    // Built on first use, so stores created during static initialisation of
    // other files find it ready; never destroyed, so stores saved at exit
    // still find it.
    static CMemorySettings* instance = new CMemorySettings();
    return *instance;
}

namespace {

// The registry's rules for a key path: no leading separator and no name
// longer than 255 characters.
bool ValidKeyPath(const std::string& path) {
    if (path.empty() || path.front() == '\\') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end - start > 255) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::unique_ptr<ISettingsKey> CMemorySettings::Open(const char* path) {
    if (path == nullptr || !ValidKeyPath(path)) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    auto refused = refused_.find(path);
    if (refused != refused_.end() && refused->second) return nullptr;
    keys_[path];
    openLog_.emplace_back(path);
    return std::make_unique<CMemorySettingsKey>(path);
}

void CMemorySettings::RefuseKey(const std::string& path, bool refuse) {
    std::lock_guard<std::mutex> guard(lock_);
    refused_[path] = refuse;
}

bool CMemorySettings::GetValue(const std::string& path, const std::string& name, Value* out) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto key = keys_.find(path);
    if (key == keys_.end()) return false;
    auto value = key->second.find(name);
    if (value == key->second.end()) return false;
    if (out != nullptr) *out = value->second;
    return true;
}

void CMemorySettings::PutValue(const std::string& path, const std::string& name,
                               const Value& value) {
    std::lock_guard<std::mutex> guard(lock_);
    keys_[path][name] = value;
}

bool CMemorySettings::HasKey(const std::string& path) const {
    std::lock_guard<std::mutex> guard(lock_);
    return keys_.count(path) != 0;
}

void CMemorySettings::DeleteKey(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::string below = path + "\\";
    for (auto it = keys_.begin(); it != keys_.end();) {
        if (it->first == path || it->first.compare(0, below.size(), below) == 0) {
            it = keys_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> CMemorySettings::OpenLog() const {
    std::lock_guard<std::mutex> guard(lock_);
    return openLog_;
}

bool CMemorySettings::Query(const std::string& path, const char* name, void* data, u32* size) {
    std::lock_guard<std::mutex> guard(lock_);
    auto key = keys_.find(path);
    if (key == keys_.end()) return false;  // deleted while open
    auto value = key->second.find(name);
    if (value == key->second.end()) return false;
    if (value->second.size() > *size) return false;
    if (!value->second.empty()) {
        if (data == nullptr) return false;
        std::memcpy(data, value->second.data(), value->second.size());
    }
    *size = static_cast<u32>(value->second.size());
    return true;
}

bool CMemorySettings::Set(const std::string& path, const char* name, const void* data, u32 size) {
    std::lock_guard<std::mutex> guard(lock_);
    auto key = keys_.find(path);
    if (key == keys_.end()) return false;  // deleted while open
    const u8* bytes = static_cast<const u8*>(data);
    key->second[name] = Value(bytes, bytes + size);
    return true;
}

#ifndef _WIN32
// The native builds keep the user's keys in memory; the Windows builds get
// this function from the registry key.
std::unique_ptr<ISettingsKey> OpenUserSettingsKey(const char* path) {
    return CMemorySettings::Instance().Open(path);
}

bool DeleteUserSettingsKey(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    CMemorySettings::Instance().DeleteKey(path);
    return true;
}
#endif
