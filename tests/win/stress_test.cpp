// The capture filter under load in real graphs of Wine's DirectShow runtime:
// many start/stop cycles, format reconnects, camera switches and mode and
// window changes while running, and graphs released while running. Every wait
// is bounded; the process's handles and working set must stay flat once the
// first cycles have warmed the runtime up, and every sample must be a frame
// of the size of the type it goes under.
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <psapi.h>

#include "interfaces/qz_camera_interfaces.h"
#include "win_test_support.h"

using qztest::Com;
using qztest::FindPinByDirection;
using qztest::QueryAs;

namespace {

constexpr DWORD kWaitMs = 30000;

class RegisteredModule : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false)); }
    void TearDown() override { EXPECT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), true)); }
};
const auto* g_registered = ::testing::AddGlobalTestEnvironment(new RegisteredModule);

struct Usage {
    DWORD handles = 0;
    size_t workingSet = 0;
};
Usage ProcessUsage() {
    Usage u;
    // Wine counts no handles here; there a new handle takes the lowest free
    // slot, so its value tells how many are open.
    if (!GetProcessHandleCount(GetCurrentProcess(), &u.handles) || u.handles == 0) {
        HANDLE probe = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        u.handles = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(probe) / 4);
        CloseHandle(probe);
    }
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        u.workingSet = counters.WorkingSetSize;
    return u;
}

// What a leak of one handle or one frame buffer per cycle would exceed many
// times over; the runtime's own caches settle during the warm-up.
constexpr DWORD kHandleSlack = 16;
constexpr size_t kWorkingSetSlack = 8u << 20;

void ExpectFlat(const char* what, const Usage& warm, const Usage& end) {
    std::printf("%s: handles %lu -> %lu, working set %.1f MB -> %.1f MB\n", what,
                static_cast<unsigned long>(warm.handles), static_cast<unsigned long>(end.handles),
                warm.workingSet / 1048576.0, end.workingSet / 1048576.0);
    EXPECT_LE(end.handles, warm.handles + kHandleSlack) << what;
    EXPECT_LE(end.workingSet, warm.workingSet + kWorkingSetSlack) << what;
}

LONG Rgb24Bytes(LONG width, LONG height) { return ((width * 3 + 3) & ~3) * height; }

// One filter found through the device enumerator, in a graph with a recording
// sink on its pin.
class StressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_NO_FATAL_FAILURE(Build());
        module_ = GetModuleHandleW(L"QZVideoSource.dll");
        ASSERT_TRUE(module_);
        ASSERT_EQ(S_OK, resolution_->GetResolution(&initialResolution_));
        ASSERT_EQ(S_OK, device_->GetUsbAddress(&initialCamera_));
    }
    void TearDown() override {
        if (control_) control_->Stop();
        // The stored sizes of the cameras, as the prefix's next program is
        // to find them: the other cameras' first, then this one's.
        if (device_ && resolution_) {
            for (const auto& [address, state] : otherResolutions_) {
                if (device_->SelectCamera(address) == S_OK) resolution_->SetResolution(&state);
            }
            if (!otherResolutions_.empty()) device_->SelectCamera(initialCamera_);
        }
        if (resolution_) resolution_->SetResolution(&initialResolution_);
        if (output_) output_->SetAcquisitionMode(0);
        Release();
        moniker_.Reset();
        CoUninitialize();
    }

    void Build() {
        // Found once: Wine's device enumerator keeps a few handles for each
        // enumeration, which would hide what the filter and the graph keep.
        if (!moniker_) {
            qztest::Listed listed =
                qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera");
            ASSERT_EQ(1, listed.count);
            moniker_ = listed.moniker;
        }
        ASSERT_EQ(S_OK,
                  moniker_->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter_.OutVoid()));
        pin_ = FindPinByDirection(filter_.Get(), PINDIR_OUTPUT);
        ASSERT_TRUE(pin_);
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IGraphBuilder, graph_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(filter_.Get(), L"QZ USB Camera"));
        control_ = QueryAs<IMediaControl>(graph_.Get(), IID_IMediaControl);
        config_ = QueryAs<IAMStreamConfig>(pin_.Get(), IID_IAMStreamConfig);
        output_ = QueryAs<IOutputModeFunction>(filter_.Get(), IID_IOutputModeFunction);
        device_ = QueryAs<ICameraDeviceFunction>(pin_.Get(), IID_ICameraDeviceFunction);
        resolution_ = QueryAs<ICameraResolutionFunction>(pin_.Get(), IID_ICameraResolutionFunction);
        ASSERT_TRUE(control_ && config_ && output_ && device_ && resolution_);
        sink_ = new qztest::TestSink();
        ASSERT_EQ(S_OK, sink_->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(sinkFilter_.Get(), L"sink"));
        auto in = FindPinByDirection(sinkFilter_.Get(), PINDIR_INPUT);
        ASSERT_EQ(S_OK, graph_->ConnectDirect(pin_.Get(), in.Get(), nullptr));
    }

    // Lets go of everything; the filter's last reference is ours.
    void Release(bool expectLast = true) {
        output_.Reset();
        device_.Reset();
        resolution_.Reset();
        control_.Reset();
        config_.Reset();
        pin_.Reset();
        sinkFilter_.Reset();
        sink_ = nullptr;
        graph_.Reset();
        if (filter_) {
            ULONG left = filter_.Detach()->Release();
            if (expectLast) {
                EXPECT_EQ(0u, left);
            }
        }
    }

    void Run() {
        HRESULT hr = control_->Run();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
    }
    void Stop() { ASSERT_EQ(S_OK, control_->Stop()); }

    bool WaitForSamples(size_t n) {
        DWORD start = GetTickCount();
        while (sink_->Pin()->RecordCount() < n) {
            if (GetTickCount() - start > kWaitMs) return false;
            qztest::WaitSignalled(sink_->Pin()->sampleEvent, 1000);
        }
        return true;
    }
    std::vector<qztest::SampleRecord> TakeRecords() {
        CAutoLock lock(&sink_->Pin()->recordLock);
        std::vector<qztest::SampleRecord> taken;
        taken.swap(sink_->Pin()->records);
        return taken;
    }

    // Calls take(size, type) for each type the pin's current camera offers,
    // in its order, until it returns true: the type is then the caller's to
    // free; the others are freed here.
    template <class Take>
    void ForEachOffered(Take take) {
        int count = 0, capsSize = 0;
        if (config_->GetNumberOfCapabilities(&count, &capsSize) != S_OK) return;
        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* type = nullptr;
            VIDEO_STREAM_CONFIG_CAPS caps = {};
            if (config_->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)) != S_OK) continue;
            if (take(caps.InputSize, type)) return;
            DeleteMediaType(type);
        }
    }
    std::vector<SIZE> OfferedSizes() {
        std::vector<SIZE> sizes;
        ForEachOffered([&](SIZE size, AM_MEDIA_TYPE*) {
            sizes.push_back(size);
            return false;
        });
        return sizes;
    }
    static bool Holds(const std::vector<SIZE>& sizes, SIZE size) {
        for (const SIZE& s : sizes) {
            if (s.cx == size.cx && s.cy == size.cy) return true;
        }
        return false;
    }
    // The type the current camera offers for that size (the caller frees
    // it); null when it offers none.
    AM_MEDIA_TYPE* OfferedType(SIZE size) {
        AM_MEDIA_TYPE* found = nullptr;
        ForEachOffered([&](SIZE offered, AM_MEDIA_TYPE* type) {
            if (offered.cx != size.cx || offered.cy != size.cy) return false;
            found = type;
            return true;
        });
        return found;
    }

    // The frame size of the sink's connection.
    SIZE Connected() {
        AM_MEDIA_TYPE mt = {};
        auto in = FindPinByDirection(sinkFilter_.Get(), PINDIR_INPUT);
        SIZE size = {};
        if (in->ConnectionMediaType(&mt) == S_OK) {
            if (mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
                const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
                size = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
            }
            FreeMediaType(mt);
        }
        return size;
    }

    // Every sample since the last look fits the type it went under, starting
    // from `from`; returns the size the samples end under.
    SIZE ExpectSamplesFit(SIZE from, const char* when, int cycle) {
        int typed = 0;
        SIZE last = {};
        const auto records = TakeRecords();
        EXPECT_EQ(-1, qztest::FirstMislabelled(records, from.cx, from.cy, &typed, &last))
            << when << ", cycle " << cycle;
        return last;
    }

    Com<IMoniker> moniker_;
    Com<IBaseFilter> filter_;
    Com<IPin> pin_;
    Com<IGraphBuilder> graph_;
    Com<IMediaControl> control_;
    Com<IAMStreamConfig> config_;
    Com<IOutputModeFunction> output_;
    Com<ICameraDeviceFunction> device_;
    Com<ICameraResolutionFunction> resolution_;
    qztest::TestSink* sink_ = nullptr;
    Com<IBaseFilter> sinkFilter_;
    HMODULE module_ = nullptr;
    ResolutionState initialResolution_ = {};
    BYTE initialCamera_ = 0;
    // Other cameras the test changed, with the resolution each had before.
    std::vector<std::pair<BYTE, ResolutionState>> otherResolutions_;
};

using Stress = StressTest;

TEST_F(Stress, RunStopCycles) {
    constexpr int kCycles = 1000, kWarmUp = 100;
    const SIZE size = Connected();
    ASSERT_GT(size.cx, 0);
    Usage warm;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kWarmUp) warm = ProcessUsage();
        const size_t before = sink_->Pin()->RecordCount();
        ASSERT_NO_FATAL_FAILURE(Run());
        // Every tenth cycle streams until a frame arrives; the others stop
        // at once, wherever the threads are.
        if (cycle % 10 == 0) {
            ASSERT_TRUE(WaitForSamples(before + 1)) << "cycle " << cycle;
        }
        ASSERT_NO_FATAL_FAILURE(Stop());
        ASSERT_EQ(0, qztest::ThreadsStartedIn(module_)) << "cycle " << cycle;
        if (cycle % 50 == 49) ExpectSamplesFit(size, "run/stop", cycle);
    }
    ExpectSamplesFit(size, "run/stop", kCycles);
    ExpectFlat("1000 run/stop cycles", warm, ProcessUsage());
}

TEST_F(Stress, AlternatingSetFormatReconnects) {
    constexpr int kCycles = 200, kWarmUp = 20;
    int count = 0, capsSize = 0;
    ASSERT_EQ(S_OK, config_->GetNumberOfCapabilities(&count, &capsSize));
    ASSERT_GE(count, 2);
    AM_MEDIA_TYPE* types[2] = {};
    VIDEO_STREAM_CONFIG_CAPS caps = {};
    ASSERT_EQ(S_OK, config_->GetStreamCaps(0, &types[0], reinterpret_cast<BYTE*>(&caps)));
    ASSERT_EQ(S_OK, config_->GetStreamCaps(count - 1, &types[1], reinterpret_cast<BYTE*>(&caps)));
    Usage warm;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kWarmUp) warm = ProcessUsage();
        const auto* want = reinterpret_cast<const VIDEOINFOHEADER*>(types[cycle % 2]->pbFormat);
        ASSERT_EQ(S_OK, config_->SetFormat(types[cycle % 2])) << "cycle " << cycle;
        const SIZE size = Connected();
        ASSERT_EQ(want->bmiHeader.biWidth, size.cx) << "cycle " << cycle;
        ASSERT_EQ(want->bmiHeader.biHeight, size.cy) << "cycle " << cycle;
        TakeRecords();
        ASSERT_NO_FATAL_FAILURE(Run());
        ASSERT_TRUE(WaitForSamples(2)) << "cycle " << cycle;
        ASSERT_NO_FATAL_FAILURE(Stop());
        for (const auto& r : TakeRecords())
            ASSERT_EQ(Rgb24Bytes(size.cx, size.cy), r.actual) << "cycle " << cycle;
    }
    DeleteMediaType(types[0]);
    DeleteMediaType(types[1]);
    ExpectFlat("200 SetFormat reconnects", warm, ProcessUsage());
}

// Two cameras of one model (the run's list), switched while the graph runs:
// the connection keeps its size and every sample fits it.
TEST_F(Stress, SelectCameraSwitchesWhileRunning) {
    constexpr int kCycles = 200, kWarmUp = 20;
    std::vector<int> addresses;
    auto collect = [](int, int usbAddress, void* context) CALLBACK -> int {
        static_cast<std::vector<int>*>(context)->push_back(usbAddress);
        return 1;
    };
    ASSERT_EQ(S_OK, device_->EnumerateCameras(collect, &addresses));
    ASSERT_EQ(2u, addresses.size());
    BYTE first = 0;
    ASSERT_EQ(S_OK, device_->GetUsbAddress(&first));
    // Both cameras at one frame size (each keeps its own), so that the
    // switches need no new type: the first one's, when the second offers it
    // too. Each camera comes up at the size it was stored at, which may be
    // one the other does not offer (a binned preset, a window).
    const SIZE was = Connected();
    const std::vector<SIZE> firstSizes = OfferedSizes();
    ASSERT_FALSE(firstSizes.empty());
    ASSERT_EQ(S_OK, device_->SelectCamera(static_cast<BYTE>(addresses[1])));
    ResolutionState secondWas = {};
    ASSERT_EQ(S_OK, resolution_->GetResolution(&secondWas));
    otherResolutions_.emplace_back(static_cast<BYTE>(addresses[1]), secondWas);
    const std::vector<SIZE> secondSizes = OfferedSizes();
    SIZE common = was;
    for (size_t i = 0; !(Holds(firstSizes, common) && Holds(secondSizes, common)); ++i) {
        ASSERT_LT(i, firstSizes.size()) << "no frame size that both cameras offer";
        common = firstSizes[i];
    }
    AM_MEDIA_TYPE* type = OfferedType(common);
    ASSERT_TRUE(type);
    const HRESULT onSecond = config_->SetFormat(type);
    const HRESULT back = device_->SelectCamera(first);
    const HRESULT onFirst = back == S_OK ? config_->SetFormat(type) : back;
    DeleteMediaType(type);
    ASSERT_EQ(S_OK, onSecond);
    ASSERT_EQ(S_OK, back);
    ASSERT_EQ(S_OK, onFirst);
    const SIZE size = Connected();
    ASSERT_EQ(common.cx, size.cx);
    ASSERT_EQ(common.cy, size.cy);
    ASSERT_NO_FATAL_FAILURE(Run());
    ASSERT_TRUE(WaitForSamples(1));
    const int threads = qztest::ThreadsStartedIn(module_);
    ASSERT_GT(threads, 0);
    Usage warm;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kWarmUp) warm = ProcessUsage();
        const BYTE to = static_cast<BYTE>(addresses[(cycle + 1) % 2]);
        ASSERT_EQ(S_OK, device_->SelectCamera(to)) << "cycle " << cycle;
        BYTE now = 0;
        ASSERT_EQ(S_OK, device_->GetUsbAddress(&now));
        ASSERT_EQ(to, now);
        const size_t seen = sink_->Pin()->RecordCount();
        ASSERT_TRUE(WaitForSamples(seen + 1)) << "cycle " << cycle;
        ASSERT_EQ(threads, qztest::ThreadsStartedIn(module_)) << "cycle " << cycle;
        if (cycle % 20 == 19) ExpectSamplesFit(size, "camera switch", cycle);
    }
    ASSERT_NO_FATAL_FAILURE(Stop());
    ExpectSamplesFit(size, "camera switch", kCycles);
    const SIZE after = Connected();
    EXPECT_EQ(size.cx, after.cx);
    EXPECT_EQ(size.cy, after.cy);
    EXPECT_EQ(S_OK, device_->SelectCamera(first));
    ExpectFlat("200 camera switches", warm, ProcessUsage());
}

// Acquisition mode and a region of interest changed while the graph runs.
// A smaller window goes to the sink under a type it agreed to; back to the
// full frame does not fit the buffers and is refused while running.
TEST_F(Stress, ModeAndWindowChangesWhileRunning) {
    constexpr int kCycles = 30, kWarmUp = 5;
    const SIZE full = Connected();
    ASSERT_NO_FATAL_FAILURE(Run());
    ASSERT_TRUE(WaitForSamples(1));
    const int threads = qztest::ThreadsStartedIn(module_);
    ASSERT_GT(threads, 0);
    SIZE current = full;
    Usage warm;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kWarmUp) warm = ProcessUsage();
        // Triggered and back: the threads restart each time.
        ASSERT_EQ(S_OK, output_->SetAcquisitionMode(1)) << "cycle " << cycle;
        ASSERT_EQ(S_OK, output_->SoftwareTrigger()) << "cycle " << cycle;
        ASSERT_EQ(S_OK, output_->SetAcquisitionMode(0)) << "cycle " << cycle;
        // Windows that shrink by a few rows, within the first buffers.
        ResolutionState window = {};
        window.width = 320;
        window.height = 240 - 2 * (cycle % 8);
        window.isRoi = 1;
        const HRESULT hr = resolution_->SetResolution(&window);
        ASSERT_TRUE(hr == S_OK || hr == VFW_E_NOT_STOPPED) << std::hex << hr << ", cycle " << cycle;
        const size_t seen = sink_->Pin()->RecordCount();
        ASSERT_TRUE(WaitForSamples(seen + 2)) << "cycle " << cycle;
        ASSERT_EQ(threads, qztest::ThreadsStartedIn(module_)) << "cycle " << cycle;
        current = ExpectSamplesFit(current, "mode and window", cycle);
        const SIZE connected = Connected();
        EXPECT_EQ(connected.cx, current.cx) << "cycle " << cycle;
        EXPECT_EQ(connected.cy, current.cy) << "cycle " << cycle;
    }
    ASSERT_NO_FATAL_FAILURE(Stop());
    ExpectFlat("30 mode and window changes", warm, ProcessUsage());
}

// Hosts that end without stopping: the graph goes while it runs.
TEST_F(Stress, ReleaseOfARunningGraph) {
    constexpr int kCycles = 60, kWarmUp = 10;
    Usage warm;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kWarmUp) warm = ProcessUsage();
        if (!filter_) {
            ASSERT_NO_FATAL_FAILURE(Build());
        }
        ASSERT_NO_FATAL_FAILURE(Run());
        ASSERT_TRUE(WaitForSamples(1)) << "cycle " << cycle;
        Release();
        ASSERT_EQ(0, qztest::ThreadsStartedIn(module_)) << "cycle " << cycle;
    }
    ExpectFlat("60 running graphs released", warm, ProcessUsage());
    ASSERT_NO_FATAL_FAILURE(Build());
}

}  // namespace
