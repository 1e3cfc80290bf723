// A frame grabbed through the real graph is the product's own conversion of
// the emulator's image: the same camera kind opened in this process through
// the camera core gives the oracle frame at the same settings.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <uuids.h>

#include "device/idevice.h"
#include "device/model_registry.h"
#include "interfaces/qz_camera_interfaces.h"
#include "win_test_support.h"

using qztest::Com;
using qztest::FindPinByDirection;
using qztest::QueryAs;

namespace {

class RegisteredModule : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false)); }
    void TearDown() override { EXPECT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), true)); }
};
const auto* g_registered = ::testing::AddGlobalTestEnvironment(new RegisteredModule);

// The settings the module's camera has, applied to the oracle camera.
void CopySettings(IImageProcessFunction* image, IExposureFunction* exposure,
                  ICameraResolutionFunction* resolution, bool mono, IDevice* oracle) {
    BOOL on = 0;
    float f = 0;
    SHORT s = 0;
    BYTE b = 0, r = 0, g = 0;
    USHORT u = 0;
    ResolutionState state = {};
    ASSERT_EQ(S_OK, resolution->GetResolution(&state));
    ResolutionState own = {};
    ASSERT_EQ(0, oracle->GetResolution(&own));
    if (std::memcmp(&own, &state, sizeof(state)) != 0) {
        ASSERT_EQ(0, oracle->SetResolution(&state))
            << state.x << " " << state.y << " " << state.width << " " << state.height << " "
            << int(state.isRoi);
    }
    ASSERT_EQ(S_OK, exposure->GetExposureTime(&u));
    ASSERT_EQ(0, oracle->SetExposureTime(u));
    ASSERT_EQ(0, oracle->EnableAutoExposure(0));
    if (mono) {
        ASSERT_EQ(S_OK, exposure->GetMonoGain(&b));
        ASSERT_EQ(0, oracle->SetMonoGain(b));
    } else {
        ASSERT_EQ(S_OK, image->GetColorGains(&r, &g, &b));
        ASSERT_EQ(0, oracle->SetColorGains(r, g, b));
        ASSERT_EQ(S_OK, image->IsSaturationEnabled(&on));
        ASSERT_EQ(0, oracle->EnableSaturation(on));
        ASSERT_EQ(S_OK, image->GetSaturation(&b));
        ASSERT_EQ(0, oracle->SetSaturation(b));
    }
    ASSERT_EQ(S_OK, image->IsGammaEnabled(&on));
    ASSERT_EQ(0, oracle->EnableGamma(on));
    ASSERT_EQ(S_OK, image->GetGamma(&f));
    ASSERT_EQ(0, oracle->SetGamma(f));
    ASSERT_EQ(S_OK, image->IsContrastEnabled(&on));
    ASSERT_EQ(0, oracle->EnableContrast(on));
    ASSERT_EQ(S_OK, image->GetContrast(&s));
    ASSERT_EQ(0, oracle->SetContrast(s));
    for (int axis = 0; axis < 2; ++axis) {
        ASSERT_EQ(S_OK, image->GetFlip(axis, &on));
        ASSERT_EQ(0, oracle->SetFlip(axis, on));
    }
    ASSERT_EQ(S_OK, image->GetGreyOutput(&on));
    ASSERT_EQ(0, oracle->SetGreyOutput(on));
    ASSERT_EQ(S_OK, image->GetNegative(&on));
    ASSERT_EQ(0, oracle->SetNegative(on));
}

struct OracleGrab {
    std::vector<u8> frame;
    int seen = 0;
    size_t bytes = 0;
    IDevice* device = nullptr;
};

int KeepThirdFrame(const u8* bgr, void* context) {
    auto* grab = static_cast<OracleGrab*>(context);
    if (++grab->seen == 3) {
        grab->frame.assign(bgr, bgr + grab->bytes);
        grab->device->StopAcquisition();
    }
    return 0;
}

// Runs the oracle camera's own threads until its third frame.
std::vector<u8> GrabOracleFrame(IDevice* oracle) {
    int w = 0, h = 0;
    oracle->GetFrameSize(&w, &h);
    OracleGrab grab;
    grab.bytes = static_cast<size_t>((((w * 24 + 31) / 8) & ~3) * h);
    grab.device = oracle;
    oracle->BeginAcquisition();
    std::thread acquisition([&] { oracle->RunAcquisition(); });
    std::thread processing([&] { oracle->RunProcessing(KeepThirdFrame, &grab); });
    processing.join();
    oracle->StopAcquisition();
    acquisition.join();
    return grab.frame;
}

// Grabs one frame through a graph and compares it with the oracle's. With a
// window, both cameras first select it (a width of 750 pads each row to
// 2252 bytes). A video mode other than -1 is set first through the filter's
// IAMVideoControl, as a host sets the flips; the frame grabbed is handed out.
void CompareWithOracle(const ResolutionState* window, LONG videoMode = -1,
                       std::vector<BYTE>* grabbed = nullptr) {
    {
        qztest::Listed listed =
            qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera");
        ASSERT_EQ(1, listed.count);
        Com<IBaseFilter> filter;
        ASSERT_EQ(S_OK, listed.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                     filter.OutVoid()));
        auto pin = FindPinByDirection(filter.Get(), PINDIR_OUTPUT);
        auto image = QueryAs<IImageProcessFunction>(filter.Get(), IID_IImageProcessFunction);
        auto exposure = QueryAs<IExposureFunction>(filter.Get(), IID_IExposureFunction);
        auto capability = QueryAs<ICapabilityFunction>(pin.Get(), IID_ICapabilityFunction);
        auto resolution =
            QueryAs<ICameraResolutionFunction>(pin.Get(), IID_ICameraResolutionFunction);
        ASSERT_TRUE(image && exposure && capability && resolution);
        BOOL mono = 0;
        ASSERT_EQ(S_OK, capability->IsMonochrome(&mono));
        // A still scene: no automatic exposure on either side.
        ResolutionState initial = {};
        ASSERT_EQ(S_OK, resolution->GetResolution(&initial));
        if (window) {
            ASSERT_EQ(S_OK, resolution->SetResolution(window));
        }
        auto video = QueryAs<IAMVideoControl>(filter.Get(), IID_IAMVideoControl);
        ASSERT_TRUE(video);
        LONG initialMode = 0;
        ASSERT_EQ(S_OK, video->GetMode(pin.Get(), &initialMode));
        if (videoMode != -1) {
            ASSERT_EQ(S_OK, video->SetMode(pin.Get(), videoMode));
        }
        BOOL autoExposure = 0;
        ASSERT_EQ(S_OK, exposure->IsAutoExposureEnabled(&autoExposure));
        ASSERT_EQ(S_OK, exposure->EnableAutoExposure(FALSE));

        IDevice* oracle = OpenCameraDevice(0, kOpenByPosition);
        ASSERT_TRUE(oracle != nullptr);
        ASSERT_EQ(0, oracle->Initialize());
        // The oracle's store is written back when it goes: it must go with
        // the settings it came with.
        ResolutionState oracleInitial = {};
        ASSERT_EQ(0, oracle->GetResolution(&oracleInitial));
        int oracleAutoExposure = 0;
        ASSERT_EQ(0, oracle->IsAutoExposureEnabled(&oracleAutoExposure));
        CopySettings(image.Get(), exposure.Get(), resolution.Get(), mono != 0, oracle);
        std::vector<u8> expected = GrabOracleFrame(oracle);
        ASSERT_FALSE(expected.empty());

        Com<IGraphBuilder> graph;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IGraphBuilder, graph.OutVoid()));
        auto* sink = new qztest::TestSink();
        Com<IBaseFilter> sinkFilter;
        ASSERT_EQ(S_OK, sink->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter.OutVoid()));
        ASSERT_EQ(S_OK, graph->AddFilter(filter.Get(), L"camera"));
        ASSERT_EQ(S_OK, graph->AddFilter(sinkFilter.Get(), L"sink"));
        auto in = FindPinByDirection(sinkFilter.Get(), PINDIR_INPUT);
        ASSERT_EQ(S_OK, graph->ConnectDirect(pin.Get(), in.Get(), nullptr));
        auto control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
        HRESULT hr = control->Run();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
        DWORD start = GetTickCount();
        while (sink->Pin()->RecordCount() < 3 && GetTickCount() - start < 30000)
            qztest::WaitSignalled(sink->Pin()->sampleEvent, 1000);
        std::vector<BYTE> got;
        {
            CAutoLock lock(&sink->Pin()->recordLock);
            got = sink->Pin()->lastFrame;
        }
        control->Stop();
        ASSERT_GE(sink->Pin()->RecordCount(), 3u);

        ASSERT_EQ(expected.size(), got.size());
        size_t firstDifference = expected.size();
        for (size_t i = 0; i < expected.size(); ++i) {
            if (expected[i] != got[i]) {
                firstDifference = i;
                break;
            }
        }
        EXPECT_EQ(expected.size(), firstDifference) << "first differing byte";
        // A real image, not a blank one.
        bool varied = false;
        for (size_t i = 1; i < got.size() && !varied; ++i) varied = got[i] != got[0];
        EXPECT_TRUE(varied);

        if (window) {
            AM_MEDIA_TYPE connected = {};
            ASSERT_EQ(S_OK, pin->ConnectionMediaType(&connected));
            const BITMAPINFOHEADER& bmi =
                reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat)->bmiHeader;
            EXPECT_EQ(window->width, bmi.biWidth);
            EXPECT_EQ(static_cast<size_t>((((window->width * 24 + 31) / 8) & ~3) * window->height),
                      got.size());
            FreeMediaType(connected);
        }
        if (grabbed) *grabbed = got;
        video->SetMode(pin.Get(), initialMode);
        exposure->EnableAutoExposure(autoExposure);
        resolution->SetResolution(&initial);
        ResolutionState now = {};
        oracle->GetResolution(&now);
        if (std::memcmp(&now, &oracleInitial, sizeof(now)) != 0)
            oracle->SetResolution(&oracleInitial);
        oracle->EnableAutoExposure(oracleAutoExposure);
        oracle->Release();
        in.Reset();
        graph.Reset();
        sinkFilter.Reset();
    }
}

TEST(Frames, GraphFrameEqualsTheConversionOfTheEmulatedImage) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    CompareWithOracle(nullptr);
    CoUninitialize();
}

TEST(Frames, FlipsSetThroughTheVideoControlAreInTheFrame) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    const LONG modes[] = {0, VideoControlFlag_FlipHorizontal, VideoControlFlag_FlipVertical,
                          VideoControlFlag_FlipHorizontal | VideoControlFlag_FlipVertical};
    std::vector<std::vector<BYTE>> frames;
    for (LONG mode : modes) {
        frames.emplace_back();
        CompareWithOracle(nullptr, mode, &frames.back());
        ASSERT_FALSE(frames.back().empty()) << mode;
    }
    // Each flip gives a picture of its own.
    for (size_t i = 0; i < frames.size(); ++i)
        for (size_t j = i + 1; j < frames.size(); ++j)
            EXPECT_NE(frames[i], frames[j]) << modes[i] << " " << modes[j];
    CoUninitialize();
}

TEST(Frames, PaddedRowsOfAWindowMatchToo) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ResolutionState window = {};
    window.x = 0;
    window.y = 0;
    window.width = 750;
    window.height = 120;
    window.isRoi = 1;
    CompareWithOracle(&window);
    CoUninitialize();
}

}  // namespace
