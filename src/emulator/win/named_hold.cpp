// A named event per held camera: the name exists while the process that
// created it keeps its handle, and another process creating it finds it
// there.
#include "emulator/win/named_hold.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

namespace qz::emu {
namespace {

class NamedHostHold final : public IHostHold {
  public:
    ~NamedHostHold() override {
        for (auto& held : held_) CloseHandle(held.second);
    }

    bool TryHold(const std::string& key) override {
        std::lock_guard<std::mutex> g(lock_);
        if (held_.count(key)) return false;
        const std::wstring name(key.begin(), key.end());
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        if (!h) return false;
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(h);
            return false;
        }
        held_[key] = h;
        return true;
    }

    void Release(const std::string& key) override {
        std::lock_guard<std::mutex> g(lock_);
        auto it = held_.find(key);
        if (it == held_.end()) return;
        CloseHandle(it->second);
        held_.erase(it);
    }

  private:
    std::mutex lock_;
    std::map<std::string, HANDLE> held_;
};

}  // namespace

std::shared_ptr<IHostHold> MakeNamedHostHold() { return std::make_shared<NamedHostHold>(); }

}  // namespace qz::emu
