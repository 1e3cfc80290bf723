// Hosts free unused libraries: OpenCV's DirectShow capture, for one, lets COM
// unload the module after every release. Whatever the module keeps for the
// process (the parameter stores, the emulated cameras of an emulator build)
// must go with it, or every open and release of a camera costs memory.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <psapi.h>

#include "win_test_support.h"

using qztest::Com;

namespace {

struct Memory {
    SIZE_T workingSet = 0;
    SIZE_T privateBytes = 0;
};

Memory ProcessMemory() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    Memory m;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
        m.workingSet = counters.WorkingSetSize;
        m.privateBytes = counters.PagefileUsage;
    }
    return m;
}

double Megabytes(SIZE_T bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

class ModuleLifetime : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // One clock for every graph of the test. Each graph would otherwise
        // make a system clock of its own, and Wine's, released while its
        // timer thread is still starting, can wait for that thread for
        // ever: a hang one run in a few on a busy machine, after dozens of
        // graphs, that has nothing to do with the module.
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IReferenceClock, clock_.OutVoid()));
    }
    void TearDown() override {
        clock_.Reset();
        CoUninitialize();
    }

    // One use of the module as such a host makes it: load, create the filter,
    // stream a frame at its first format (2592 x 1944 on a 500D), release
    // everything, ask whether the module may go, unload.
    void UseOnce() {
        qztest::LoadedModule module;
        ASSERT_TRUE(module.Loaded()) << GetLastError();
        {
            Com<IBaseFilter> filter;
            ASSERT_EQ(S_OK, module.CreateFilter(&filter));
            qztest::GrabberGraph graph;
            ASSERT_EQ(S_OK, graph.Build(filter.Get()));
            ASSERT_EQ(S_OK, graph.UseClock(clock_.Get()));
            ASSERT_TRUE(SUCCEEDED(graph.Run()));
            EXPECT_TRUE(graph.AwaitSamples(1, 30000));
        }
        EXPECT_EQ(S_OK, module.CanUnloadNow());
        // Every thread the module started has been joined: none may run
        // once its code is unmapped.
        EXPECT_EQ(0, qztest::ThreadsStartedIn(module.Handle()));
        ASSERT_TRUE(module.Unload());
    }

    Com<IReferenceClock> clock_;
};

TEST_F(ModuleLifetime, TwoInstancesOfOneCameraLetTheModuleGo) {
    // Two filters of the module's camera, as a host that binds the device
    // again while it streams: the second cannot run; once both are released
    // the module may unload, and a filter made after that has the camera.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        qztest::LoadedModule module;
        ASSERT_TRUE(module.Loaded()) << GetLastError();
        {
            Com<IBaseFilter> first, second;
            ASSERT_EQ(S_OK, module.CreateFilter(&first));
            ASSERT_EQ(S_OK, module.CreateFilter(&second));
            // Without a camera each instance streams black frames of its
            // own: there is no camera to share.
            const Com<IAMStreamConfig> config = qztest::QueryAs<IAMStreamConfig>(
                qztest::FindPinByDirection(first.Get(), PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
            ASSERT_TRUE(config);
            int count = 0, size = 0;
            ASSERT_EQ(S_OK, config->GetNumberOfCapabilities(&count, &size));
            if (count == 0) GTEST_SKIP() << "no camera attached";
            qztest::GrabberGraph one, two;
            ASSERT_EQ(S_OK, one.Build(first.Get()));
            ASSERT_EQ(S_OK, two.Build(second.Get()));
            ASSERT_EQ(S_OK, one.UseClock(clock_.Get()));
            ASSERT_EQ(S_OK, two.UseClock(clock_.Get()));
            ASSERT_TRUE(SUCCEEDED(one.Run()));
            EXPECT_TRUE(one.AwaitSamples(1, 30000));
            const HRESULT refused = second->Run(0);
            EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE), refused);
            // A second stream that did start is stopped before its graph
            // goes, as a host would, so that the failure is reported, not a hang.
            if (SUCCEEDED(refused)) second->Stop();
            EXPECT_EQ(S_FALSE, module.CanUnloadNow());
        }
        EXPECT_EQ(S_OK, module.CanUnloadNow());
        EXPECT_EQ(0, qztest::ThreadsStartedIn(module.Handle()));
        ASSERT_TRUE(module.Unload());
    }
    // The camera was closed with the last instance: it opens and streams.
    UseOnce();
}

TEST_F(ModuleLifetime, HundredLoadsAndUnloadsKeepMemoryFlat) {
    constexpr int kWarmUp = 10;
    constexpr int kWindows = 4;
    constexpr int kCyclesPerWindow = 25;
    for (int i = 0; i < kWarmUp; ++i) {
        UseOnce();
        if (HasFatalFailure()) return;
    }
    // The growth of each window of 25 cycles. A loss per cycle shows in
    // every window; the heap keeping a freed frame buffer or two (1.4 MB
    // each here) shows once.
    const Memory before = ProcessMemory();
    std::vector<double> windowGrowth;
    Memory start = before;
    for (int w = 0; w < kWindows; ++w) {
        for (int i = 0; i < kCyclesPerWindow; ++i) {
            UseOnce();
            if (HasFatalFailure()) return;
        }
        const Memory now = ProcessMemory();
        windowGrowth.push_back(
            std::max(Megabytes(now.workingSet) - Megabytes(start.workingSet),
                     Megabytes(now.privateBytes) - Megabytes(start.privateBytes)));
        start = now;
    }
    const Memory after = ProcessMemory();
    const double grownWs = Megabytes(after.workingSet) - Megabytes(before.workingSet);
    const double grownPrivate = Megabytes(after.privateBytes) - Megabytes(before.privateBytes);
    std::printf(
        "working set %.1f MB -> %.1f MB, private %.1f MB -> %.1f MB over %d cycles;"
        " per 25 cycles %.2f %.2f %.2f %.2f MB\n",
        Megabytes(before.workingSet), Megabytes(after.workingSet), Megabytes(before.privateBytes),
        Megabytes(after.privateBytes), kWindows * kCyclesPerWindow, windowGrowth[0],
        windowGrowth[1], windowGrowth[2], windowGrowth[3]);
    RecordProperty("workingSetGrowthKB", static_cast<int>(grownWs * 1024));
    RecordProperty("privateGrowthKB", static_cast<int>(grownPrivate * 1024));
    // A cycle lost 0.8 MB (no stream) to 5.5 MB (a 5-megapixel stream) while
    // the module kept its objects, and 70 KB with the runtime's exception
    // pool alone: 20 MB, 1.7 MB per window and more.
    std::sort(windowGrowth.begin(), windowGrowth.end());
    EXPECT_LT(windowGrowth[kWindows - 2], 1.0) << "three windows of four stay flat";
    EXPECT_LT(grownWs, 16.0);
    EXPECT_LT(grownPrivate, 16.0);
}

}  // namespace
