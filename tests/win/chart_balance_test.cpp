// The emulator looks at its test chart (QZ_EMULATED_SCENE=chart): the
// automatic exposure and a one-shot white balance in a running graph. Part of
// the frame test program, which registers the module.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <uuids.h>

#include "emulator/emulated_camera.h"
#include "emulator/test_chart.h"
#include "interfaces/qz_camera_interfaces.h"
#include "win_test_support.h"

using qztest::Com;
using qztest::FindPinByDirection;
using qztest::QueryAs;

namespace {

// The emulator looks at its test chart: in a running graph the automatic
// exposure and then a one-shot white balance, each left until the exposure
// and the gains stay the same, make the chart's grey steps grey.
struct Chart : public ::testing::Test {
    struct Values {
        USHORT exposure = 0;
        BYTE red = 0, green = 0, blue = 0;
        bool operator==(const Values&) const = default;
    };
    Values Now() {
        Values v;
        EXPECT_EQ(S_OK, exposure->GetExposureTime(&v.exposure));
        EXPECT_EQ(S_OK, image->GetColorGains(&v.red, &v.green, &v.blue));
        return v;
    }
    // Waits for frames until the values stayed the same for 12 of them (three
    // steps of the automatic exposure); false when that takes over 60 s.
    bool Settle() {
        Values last = Now();
        size_t since = sink->Pin()->RecordCount();
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < 60000) {
            qztest::WaitSignalled(sink->Pin()->sampleEvent, 1000);
            const size_t frames = sink->Pin()->RecordCount();
            const Values now = Now();
            if (!(now == last)) {
                last = now;
                since = frames;
            } else if (frames >= since + 12) {
                return true;
            }
        }
        return false;
    }

    Com<IBaseFilter> filter;
    Com<IImageProcessFunction> image;
    Com<IExposureFunction> exposure;
    qztest::TestSink* sink = nullptr;
};

TEST_F(Chart, WhiteBalanceInARunningGraphMakesTheGreyStepsGrey) {
    // The module reads the same variable: it looks at the chart too.
    if (qz::emu::ParseScene(std::getenv("QZ_EMULATED_SCENE")) != qz::emu::Scene::kChart)
        GTEST_SKIP() << "the emulated cameras look at the ramp (QZ_EMULATED_SCENE is not chart)";
    std::vector<qz::emu::CameraConfig> cameras;
    const char* list = std::getenv("QZ_EMULATED_CAMERAS");
    qz::emu::ParseCameraList(list ? list : "500D-C", &cameras);
    if (cameras.empty() || qz::emu::IsMonochrome(cameras[0].kind))
        GTEST_SKIP() << "no colour camera: no white balance";
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        qztest::Listed listed =
            qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera");
        ASSERT_EQ(1, listed.count);
        ASSERT_EQ(S_OK, listed.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                     filter.OutVoid()));
        auto pin = FindPinByDirection(filter.Get(), PINDIR_OUTPUT);
        image = QueryAs<IImageProcessFunction>(filter.Get(), IID_IImageProcessFunction);
        exposure = QueryAs<IExposureFunction>(filter.Get(), IID_IExposureFunction);
        ASSERT_TRUE(image && exposure);
        // Left as found: the store goes back to the registry.
        const Values initial = Now();
        BOOL autoExposure = 0;
        ASSERT_EQ(S_OK, exposure->IsAutoExposureEnabled(&autoExposure));

        Com<IGraphBuilder> graph;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IGraphBuilder, graph.OutVoid()));
        sink = new qztest::TestSink();
        Com<IBaseFilter> sinkFilter;
        ASSERT_EQ(S_OK, sink->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter.OutVoid()));
        ASSERT_EQ(S_OK, graph->AddFilter(filter.Get(), L"camera"));
        ASSERT_EQ(S_OK, graph->AddFilter(sinkFilter.Get(), L"sink"));
        auto in = FindPinByDirection(sinkFilter.Get(), PINDIR_INPUT);
        ASSERT_EQ(S_OK, graph->ConnectDirect(pin.Get(), in.Get(), nullptr));
        AM_MEDIA_TYPE connected = {};
        ASSERT_EQ(S_OK, pin->ConnectionMediaType(&connected));
        const BITMAPINFOHEADER bmi =
            reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat)->bmiHeader;
        FreeMediaType(connected);
        const u32 width = static_cast<u32>(bmi.biWidth), height = static_cast<u32>(bmi.biHeight);
        const size_t stride = ((width * 3 + 3) & ~3u);

        // The camera's default gains: blue far too weak for a grey.
        ASSERT_EQ(S_OK, image->SetColorGains(21, 16, 22));
        ASSERT_EQ(S_OK, exposure->EnableAutoExposure(TRUE));
        auto control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
        const HRESULT hr = control->Run();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
        const bool exposed = Settle();
        EXPECT_EQ(S_OK, image->StartWhiteBalance());
        const bool balanced = exposed && Settle();
        const Values reached = Now();
        std::vector<BYTE> got;
        {
            CAutoLock lock(&sink->Pin()->recordLock);
            got = sink->Pin()->lastFrame;
        }
        control->Stop();
        image->SetColorGains(initial.red, initial.green, initial.blue);
        exposure->EnableAutoExposure(autoExposure);
        exposure->SetExposureTime(initial.exposure);
        in.Reset();
        graph.Reset();
        sinkFilter.Reset();

        EXPECT_TRUE(exposed);
        EXPECT_TRUE(balanced);
        EXPECT_EQ(16, reached.green);
        EXPECT_GT(reached.blue, 22);  // blue is half as sensitive as green
        ASSERT_EQ(stride * height, got.size());
        double previous = -1;
        for (const qz::emu::ChartPatch& p : qz::emu::ChartGreyPatches(width, height)) {
            double sum[3] = {};
            int n = 0;
            for (u32 y = p.y + p.height / 4; y < p.y + p.height * 3 / 4; ++y) {
                const BYTE* row = got.data() + (height - 1 - y) * stride;  // bottom-up
                for (u32 x = p.x + p.width / 4; x < p.x + p.width * 3 / 4; ++x, ++n)
                    for (int c = 0; c < 3; ++c) sum[c] += row[3 * x + c];
            }
            ASSERT_GT(n, 0);
            const double blue = sum[0] / n, green = sum[1] / n, red = sum[2] / n;
            SCOPED_TRACE(testing::Message()
                         << "grey " << int(p.colour.green) << ": " << red << " " << green << " "
                         << blue << " at exposure " << reached.exposure << ", gains "
                         << int(reached.red) << "," << int(reached.green) << ","
                         << int(reached.blue));
            EXPECT_NEAR(red, green, 3.0);
            EXPECT_NEAR(blue, green, 3.0);
            EXPECT_GT(green, previous);
            EXPECT_LT(green, 250.0);  // not clipped
            previous = green;
        }
        filter.Reset();
        image.Reset();
        exposure.Reset();
    }
    CoUninitialize();
}

}  // namespace
