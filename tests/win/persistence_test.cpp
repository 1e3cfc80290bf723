// A host that is killed loses nothing: what it changed reaches the registry
// while it still runs, so the next process opens the camera with it. Two
// hosts at once: the block of the one that wrote last stands, whole.
//
// The hosts are this program again, started with QZ_HOST_ROLE set: it tells
// a host what to set and which events to use.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>

#include "interfaces/qz_camera_interfaces.h"
#include "settings/parameter_records.h"
#include "win_test_support.h"

using qztest::Com;
using qztest::QueryAs;

namespace {

constexpr wchar_t kStoreKey[] = L"Software\\QZ\\USB3.0\\500D-C";
constexpr DWORD kWaitMs = 60000;

std::wstring EventName(const std::wstring& role, const wchar_t* what) {
    return L"Local\\QZPersistence." + role + L"." + what;
}

// ---- the registry as the parent sees it ---------------------------------------------

bool StoredDeviceInfo(DeviceInfo* info) {
    DWORD size = sizeof(*info);
    return RegGetValueW(HKEY_CURRENT_USER, kStoreKey, L"DeviceInfo", RRF_RT_REG_BINARY, nullptr,
                        info, &size) == ERROR_SUCCESS &&
           size == sizeof(*info);
}

// Waits (a bound, not a timing) until the stored DeviceInfo satisfies `wanted`,
// woken by every change of the key's values.
template <typename Wanted>
bool AwaitStored(Wanted wanted, DWORD timeoutMs, DWORD* elapsedMs = nullptr) {
    const DWORD start = GetTickCount();
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kStoreKey, 0, nullptr, 0, KEY_READ | KEY_NOTIFY, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    bool met = false;
    for (;;) {
        RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE);
        DeviceInfo info{};
        if (StoredDeviceInfo(&info) && wanted(info)) {
            met = true;
            break;
        }
        const DWORD spent = GetTickCount() - start;
        if (spent >= timeoutMs) break;
        WaitForSingleObject(changed, timeoutMs - spent);
    }
    if (elapsedMs) *elapsedMs = GetTickCount() - start;
    CloseHandle(changed);
    RegCloseKey(key);
    return met;
}

// Keeps the store key's values as the test found them.
class StoreKeyGuard {
  public:
    StoreKeyGuard() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kStoreKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
        for (DWORD i = 0;; ++i) {
            wchar_t name[64];
            DWORD nameLength = 64;
            BYTE data[512];
            DWORD size = sizeof(data), type = 0;
            if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &size) !=
                ERROR_SUCCESS)
                break;
            saved_[name] = std::vector<BYTE>(data, data + size);
        }
        RegCloseKey(key);
    }
    ~StoreKeyGuard() {
        RegDeleteKeyW(HKEY_CURRENT_USER, kStoreKey);
        if (saved_.empty()) return;
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kStoreKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return;
        for (const auto& [name, value] : saved_)
            RegSetValueExW(key, name.c_str(), 0, REG_BINARY, value.data(),
                           static_cast<DWORD>(value.size()));
        RegCloseKey(key);
    }

  private:
    std::map<std::wstring, std::vector<BYTE>> saved_;
};

// ---- hosts in processes of their own ----------------------------------------------

class Host {
  public:
    // Starts this program as a host in the given role (A, B ...), which sets
    // frames per trigger and the exposure time to the given values.
    Host(const std::wstring& role, int framesPerTrigger, int exposure) : role_(role) {
        changed_ = CreateEventW(nullptr, TRUE, FALSE, EventName(role, L"changed").c_str());
        close_ = CreateEventW(nullptr, TRUE, FALSE, EventName(role, L"close").c_str());
        const std::wstring setting =
            role + L"," + std::to_wstring(framesPerTrigger) + L"," + std::to_wstring(exposure);
        SetEnvironmentVariableW(L"QZ_HOST_ROLE", setting.c_str());
        wchar_t self[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &process_) != FALSE;
        SetEnvironmentVariableW(L"QZ_HOST_ROLE", nullptr);
    }
    ~Host() {
        if (started_) {
            if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0)
                TerminateProcess(process_.hProcess, 99);
            WaitForSingleObject(process_.hProcess, kWaitMs);
            CloseHandle(process_.hThread);
            CloseHandle(process_.hProcess);
        }
        CloseHandle(changed_);
        CloseHandle(close_);
    }
    bool Started() const { return started_; }
    // The host streams and has made its change.
    bool AwaitChanged() { return WaitForSingleObject(changed_, kWaitMs) == WAIT_OBJECT_0; }
    // Lets the host stop, release everything and end; its exit code.
    DWORD Close() {
        SetEvent(close_);
        return AwaitExit();
    }
    DWORD Kill() {
        TerminateProcess(process_.hProcess, 9);
        return AwaitExit();
    }

  private:
    DWORD AwaitExit() {
        DWORD code = 0xFFFFFFFF;
        if (WaitForSingleObject(process_.hProcess, kWaitMs) == WAIT_OBJECT_0)
            GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }
    std::wstring role_;
    HANDLE changed_ = nullptr;
    HANDLE close_ = nullptr;
    PROCESS_INFORMATION process_ = {};
    bool started_ = false;
};

class Persistence : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
    StoreKeyGuard guard_;
};

TEST_F(Persistence, KilledHostLeavesItsChangeForTheNextProcess) {
    RegDeleteKeyW(HKEY_CURRENT_USER, kStoreKey);
    {
        Host host(L"killed", 7, 1234);
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.AwaitChanged());
        DWORD elapsed = 0;
        const bool stored = AwaitStored(
            [](const DeviceInfo& d) { return d.framesPerTrigger == 7 && d.exposureTime == 1234; },
            kWaitMs, &elapsed);
        EXPECT_TRUE(stored);
        if (stored) {
            std::printf("the change was in the registry %lu ms after the host made it\n",
                        static_cast<unsigned long>(elapsed));
            RecordProperty("registryLatencyMs", static_cast<int>(elapsed));
        }
        // Killed while streaming: nothing of the module runs after this.
        EXPECT_EQ(9u, host.Kill());
    }
    DeviceInfo stored{};
    ASSERT_TRUE(StoredDeviceInfo(&stored));
    EXPECT_EQ(stored.framesPerTrigger, 7u);

    // The next process opens the camera with the value and streams.
    qztest::LoadedModule module;
    ASSERT_TRUE(module.Loaded());
    {
        Com<IBaseFilter> filter;
        ASSERT_EQ(S_OK, module.CreateFilter(&filter));
        auto mode = QueryAs<IOutputModeFunction>(filter.Get(), IID_IOutputModeFunction);
        ASSERT_TRUE(mode);
        int frames = 0;
        ASSERT_EQ(S_OK, mode->GetFramesPerTrigger(&frames));
        EXPECT_EQ(frames, 7);
        mode.Reset();
        qztest::GrabberGraph graph;
        ASSERT_EQ(S_OK, graph.Build(filter.Get()));
        ASSERT_TRUE(SUCCEEDED(graph.Run()));
        EXPECT_TRUE(graph.AwaitSamples(3, kWaitMs));
    }
}

TEST_F(Persistence, TwoHostsAtOnceLastWritersBlockStands) {
    RegDeleteKeyW(HKEY_CURRENT_USER, kStoreKey);
    auto isBlock = [](u32 frames, u16 exposure) {
        return [=](const DeviceInfo& d) {
            return d.framesPerTrigger == frames && d.exposureTime == exposure;
        };
    };
    Host a(L"A", 11, 1111);
    ASSERT_TRUE(a.Started());
    ASSERT_TRUE(a.AwaitChanged());
    EXPECT_TRUE(AwaitStored(isBlock(11, 1111), kWaitMs));
    Host b(L"B", 22, 2222);
    ASSERT_TRUE(b.Started());
    ASSERT_TRUE(b.AwaitChanged());
    // B wrote last: its block, not a mix of the two.
    EXPECT_TRUE(AwaitStored(isBlock(22, 2222), kWaitMs));
    EXPECT_EQ(0u, b.Close());
    DeviceInfo stored{};
    ASSERT_TRUE(StoredDeviceInfo(&stored));
    EXPECT_TRUE(isBlock(22, 2222)(stored));
    // A closes last and writes its whole block as it closes.
    EXPECT_EQ(0u, a.Close());
    ASSERT_TRUE(StoredDeviceInfo(&stored));
    EXPECT_TRUE(isBlock(11, 1111)(stored));
}

// A camera is open in one process at a time: the second host takes the
// second camera of the model (USB address 2), whose settings are the same
// block of the store.
bool TakeSecondCamera(IBaseFilter* filter) {
    auto pin = qztest::FindPinByDirection(filter, PINDIR_OUTPUT);
    if (!pin) return false;
    auto device = QueryAs<ICameraDeviceFunction>(pin.Get(), IID_ICameraDeviceFunction);
    return device && device->SelectCamera(2) == S_OK;
}

// The host of the tests above: streams, makes its change through the filter's
// interfaces while streaming, says so, and streams on until told to close.
// Returns the process's exit code: 0 when all of it worked.
int RunHost(const std::wstring& setting) {
    const size_t first = setting.find(L','), second = setting.find(L',', first + 1);
    if (second == std::wstring::npos) return 2;
    const std::wstring role = setting.substr(0, first);
    const int frames = std::stoi(setting.substr(first + 1, second - first - 1));
    const int exposure = std::stoi(setting.substr(second + 1));
    HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, EventName(role, L"changed").c_str());
    HANDLE close = OpenEventW(SYNCHRONIZE, FALSE, EventName(role, L"close").c_str());
    if (!changed || !close) return 3;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 4;
    int code = 0;
    {
        qztest::LoadedModule module;
        Com<IBaseFilter> filter;
        qztest::GrabberGraph graph;
        if (!module.Loaded() || module.CreateFilter(&filter) != S_OK) {
            code = 5;
        } else if (role == L"B" && !TakeSecondCamera(filter.Get())) {
            code = 9;
        } else if (graph.Build(filter.Get()) != S_OK || FAILED(graph.Run()) ||
                   !graph.AwaitSamples(3, kWaitMs)) {
            code = 5;
        } else {
            auto mode = QueryAs<IOutputModeFunction>(filter.Get(), IID_IOutputModeFunction);
            auto control = QueryAs<IExposureFunction>(filter.Get(), IID_IExposureFunction);
            if (!mode || !control || mode->SetFramesPerTrigger(frames) != S_OK ||
                control->SetExposureTime(static_cast<USHORT>(exposure)) != S_OK) {
                code = 6;
            } else {
                SetEvent(changed);
                // Streaming on while the parent looks at the registry (or kills us).
                if (!graph.AwaitSamples(3, kWaitMs)) code = 7;
                if (WaitForSingleObject(close, kWaitMs) != WAIT_OBJECT_0) code = 8;
            }
        }
    }
    CoUninitialize();
    CloseHandle(changed);
    CloseHandle(close);
    return code;
}

}  // namespace

// A host process (QZ_HOST_ROLE set by the tests) or the tests themselves.
int main(int argc, char** argv) {
    wchar_t setting[128] = {};
    if (GetEnvironmentVariableW(L"QZ_HOST_ROLE", setting, 128) > 0) return RunHost(setting);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
