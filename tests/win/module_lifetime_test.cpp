// Hosts free unused libraries: OpenCV's DirectShow capture, for one, lets COM
// unload the module after every release. Whatever the module keeps for the
// process (the parameter stores, the emulated cameras of an emulator build)
// must go with it, or every open and release of a camera costs memory.
#include <cstdio>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <psapi.h>
#include <qedit.h>

#include "win_test_support.h"

EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

using qztest::Com;
using qztest::QueryAs;

namespace {

// {99E41A66-C8A4-456E-B301-BD01D93928B0}
const CLSID kFilterClsid = {
    0x99e41a66, 0xc8a4, 0x456e, {0xb3, 0x01, 0xbd, 0x01, 0xd9, 0x39, 0x28, 0xb0}};

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadFn)();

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
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }

    // One use of the module as such a host makes it: load, create the filter,
    // stream a frame at its first format (2592 x 1944 on a 500D), release
    // everything, ask whether the module may go, unload.
    void UseOnce() {
        HMODULE module = LoadLibraryW(qztest::ModulePath().c_str());
        ASSERT_TRUE(module != nullptr) << GetLastError();
        auto getClassObject = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
        auto canUnload = reinterpret_cast<CanUnloadFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
        ASSERT_TRUE(getClassObject && canUnload);
        {
            Com<IClassFactory> factory;
            ASSERT_EQ(S_OK, getClassObject(kFilterClsid, IID_IClassFactory, factory.OutVoid()));
            Com<IBaseFilter> filter;
            ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IBaseFilter, filter.OutVoid()));
            factory.Reset();
            StreamOneFrame(filter.Get());
        }
        EXPECT_EQ(S_OK, canUnload());
        ASSERT_TRUE(FreeLibrary(module));
    }

    void StreamOneFrame(IBaseFilter* filter) {
        qztest::GrabberCounter counter;
        counter.target = 1;
        Com<IGraphBuilder> graph;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IGraphBuilder, graph.OutVoid()));
        Com<IBaseFilter> grabber, renderer;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, grabber.OutVoid()));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, renderer.OutVoid()));
        ASSERT_EQ(S_OK, graph->AddFilter(filter, L"QZ USB Camera"));
        ASSERT_EQ(S_OK, graph->AddFilter(grabber.Get(), L"grabber"));
        ASSERT_EQ(S_OK, graph->AddFilter(renderer.Get(), L"renderer"));
        auto sg = QueryAs<ISampleGrabber>(grabber.Get(), IID_ISampleGrabber);
        ASSERT_EQ(S_OK, sg->SetCallback(&counter, 0));
        auto out = qztest::FindPinByDirection(filter, PINDIR_OUTPUT);
        auto grabIn = qztest::FindPinByDirection(grabber.Get(), PINDIR_INPUT);
        auto grabOut = qztest::FindPinByDirection(grabber.Get(), PINDIR_OUTPUT);
        auto renderIn = qztest::FindPinByDirection(renderer.Get(), PINDIR_INPUT);
        ASSERT_EQ(S_OK, graph->ConnectDirect(out.Get(), grabIn.Get(), nullptr));
        ASSERT_EQ(S_OK, graph->ConnectDirect(grabOut.Get(), renderIn.Get(), nullptr));
        auto control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
        ASSERT_TRUE(control);
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        EXPECT_TRUE(qztest::WaitSignalled(counter.reached, 30000));
        control->Stop();
        sg->SetCallback(nullptr, 0);
    }
};

TEST_F(ModuleLifetime, HundredLoadsAndUnloadsKeepMemoryFlat) {
    constexpr int kWarmUp = 10;
    constexpr int kCycles = 100;
    for (int i = 0; i < kWarmUp; ++i) {
        UseOnce();
        if (HasFatalFailure()) return;
    }
    const Memory before = ProcessMemory();
    const int threadsBefore = qztest::ThreadCount();
    for (int i = 0; i < kCycles; ++i) {
        UseOnce();
        if (HasFatalFailure()) return;
    }
    const Memory after = ProcessMemory();
    const double grownWs = Megabytes(after.workingSet) - Megabytes(before.workingSet);
    const double grownPrivate = Megabytes(after.privateBytes) - Megabytes(before.privateBytes);
    std::printf("working set %.1f MB -> %.1f MB, private %.1f MB -> %.1f MB over %d cycles\n",
                Megabytes(before.workingSet), Megabytes(after.workingSet),
                Megabytes(before.privateBytes), Megabytes(after.privateBytes), kCycles);
    RecordProperty("workingSetGrowthKB", static_cast<int>(grownWs * 1024));
    RecordProperty("privateGrowthKB", static_cast<int>(grownPrivate * 1024));
    // A cycle lost 0.8 MB (no stream) to 5.5 MB (a 5-megapixel stream) while
    // the module kept its objects: 100 cycles would add 80 MB or more.
    EXPECT_LT(grownWs, 2.0);
    EXPECT_LT(grownPrivate, 2.0);
    EXPECT_EQ(qztest::ThreadCount(), threadsBefore);
}

}  // namespace
