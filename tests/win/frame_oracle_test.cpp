// A frame grabbed through the real graph is the product's own conversion of
// the emulator's image: the same camera kind opened in this process through
// the camera core gives the oracle frame at the same settings.
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <uuids.h>

#include "conversion_oracle.h"
#include "device/idevice.h"
#include "device/discovery/model_registry.h"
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

// Grabs one frame through a graph and compares it with the oracle's. With a
// window, both cameras first select it (a width of 750 pads each row to
// 2252 bytes). A video mode other than -1 is set first through the filter's
// IAMVideoControl, as a host sets the flips; the frame grabbed is handed out.
void CompareWithOracle(const ResolutionState* window, LONG videoMode = -1,
                       std::vector<BYTE>* grabbed = nullptr) {
    {
        Com<IBaseFilter> filter;
        Com<IPin> pin;
        ASSERT_NO_FATAL_FAILURE(qztest::BindCameraFilter(&filter, &pin));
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
        std::vector<u8> expected = qztest::GrabThirdFrame(oracle);
        ASSERT_FALSE(expected.empty());

        Com<IGraphBuilder> graph;
        ASSERT_NO_FATAL_FAILURE(qztest::GraphWith(filter.Get(), L"camera", &graph));
        qztest::TestSink* sink = nullptr;
        Com<IBaseFilter> sinkFilter;
        Com<IPin> in;
        ASSERT_NO_FATAL_FAILURE(
            qztest::ConnectTestSink(graph.Get(), pin.Get(), {}, &sink, &sinkFilter, &in));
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

// The oracle frame of the module camera's current settings.
std::vector<u8> OracleFrameOf(IImageProcessFunction* image, IExposureFunction* exposure,
                              ICameraResolutionFunction* resolution, bool mono) {
    std::vector<u8> expected;
    IDevice* oracle = OpenCameraDevice(0, kOpenByPosition);
    EXPECT_TRUE(oracle != nullptr);
    if (!oracle) return expected;
    EXPECT_EQ(0, oracle->Initialize());
    ResolutionState oracleInitial = {};
    EXPECT_EQ(0, oracle->GetResolution(&oracleInitial));
    int oracleAutoExposure = 0;
    EXPECT_EQ(0, oracle->IsAutoExposureEnabled(&oracleAutoExposure));
    CopySettings(image, exposure, resolution, mono, oracle);
    if (!::testing::Test::HasFatalFailure()) expected = qztest::GrabThirdFrame(oracle);
    ResolutionState now = {};
    oracle->GetResolution(&now);
    if (std::memcmp(&now, &oracleInitial, sizeof(now)) != 0) oracle->SetResolution(&oracleInitial);
    oracle->EnableAutoExposure(oracleAutoExposure);
    oracle->Release();
    return expected;
}

size_t FirstDifference(const std::vector<u8>& expected, const std::vector<BYTE>& got) {
    if (expected.size() != got.size()) return 0;
    for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i] != got[i]) return i;
    return expected.size();
}

// A change of the frame size under a live connection: the connection's type
// changes only with the downstream pin's agreement.
class GeometryChange : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_NO_FATAL_FAILURE(qztest::BindCameraFilter(&filter_, &pin_));
        image_ = QueryAs<IImageProcessFunction>(filter_.Get(), IID_IImageProcessFunction);
        exposure_ = QueryAs<IExposureFunction>(filter_.Get(), IID_IExposureFunction);
        auto capability = QueryAs<ICapabilityFunction>(pin_.Get(), IID_ICapabilityFunction);
        resolution_ = QueryAs<ICameraResolutionFunction>(pin_.Get(), IID_ICameraResolutionFunction);
        ASSERT_TRUE(image_ && exposure_ && capability && resolution_);
        BOOL mono = 0;
        ASSERT_EQ(S_OK, capability->IsMonochrome(&mono));
        mono_ = mono != 0;
        ASSERT_EQ(S_OK, resolution_->GetResolution(&initial_));
        ASSERT_EQ(S_OK, exposure_->IsAutoExposureEnabled(&autoExposure_));
        // A still scene: no automatic exposure on either side.
        ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(FALSE));
        ASSERT_NO_FATAL_FAILURE(qztest::GraphWith(filter_.Get(), L"camera", &graph_));
        control_ = QueryAs<IMediaControl>(graph_.Get(), IID_IMediaControl);
        ASSERT_TRUE(control_);
    }

    void TearDown() override {
        if (control_) control_->Stop();
        if (exposure_) exposure_->EnableAutoExposure(autoExposure_);
        if (resolution_) SetIfDifferent(initial_);
        control_.Reset();
        in_.Reset();
        graph_.Reset();
        sinkFilter_.Reset();
        image_.Reset();
        exposure_.Reset();
        resolution_.Reset();
        pin_.Reset();
        if (filter_) {
            EXPECT_EQ(0u, filter_.Detach()->Release());
        }
        CoUninitialize();
    }

    // The camera refuses the resolution it already has.
    HRESULT SetIfDifferent(const ResolutionState& state) {
        ResolutionState now = {};
        resolution_->GetResolution(&now);
        if (std::memcmp(&now, &state, sizeof(now)) == 0) return S_OK;
        return resolution_->SetResolution(&state);
    }

    // A sink of the given mode (and subtype, for Mode::OnlySubtype) connected
    // straight to the pin.
    void Connect(qztest::TestSinkPin::Mode mode = qztest::TestSinkPin::Mode::AnyRgb24,
                 const GUID& subtype = GUID_NULL) {
        qztest::SinkConnection how;
        how.mode = mode;
        how.subtype = subtype;
        qztest::ConnectTestSink(graph_.Get(), pin_.Get(), how, &sink_, &sinkFilter_, &in_);
    }

    // Takes the sink out of the graph.
    void Disconnect() {
        graph_->Disconnect(pin_.Get());
        graph_->Disconnect(in_.Get());
        graph_->RemoveFilter(sinkFilter_.Get());
        in_.Reset();
        sinkFilter_.Reset();
        sink_ = nullptr;
    }

    bool WaitForRecords(size_t n) {
        DWORD start = GetTickCount();
        while (sink_->Pin()->RecordCount() < n) {
            if (GetTickCount() - start > 30000) return false;
            qztest::WaitSignalled(sink_->Pin()->sampleEvent, 1000);
        }
        return true;
    }

    std::vector<qztest::SampleRecord> Records() {
        CAutoLock lock(&sink_->Pin()->recordLock);
        return sink_->Pin()->records;
    }

    std::vector<BYTE> LastFrame() {
        CAutoLock lock(&sink_->Pin()->recordLock);
        return sink_->Pin()->lastFrame;
    }

    // Width and height of a pin's connection type.
    static SIZE ConnectionSize(IPin* pin) {
        AM_MEDIA_TYPE mt = {};
        SIZE size = {0, 0};
        if (pin->ConnectionMediaType(&mt) != S_OK) return size;
        if (mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
            size = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
        }
        FreeMediaType(mt);
        return size;
    }

    void ExpectOracleFrame(const char* when) {
        std::vector<u8> expected =
            OracleFrameOf(image_.Get(), exposure_.Get(), resolution_.Get(), mono_);
        ASSERT_FALSE(expected.empty()) << when;
        std::vector<BYTE> got = LastFrame();
        EXPECT_EQ(expected.size(), got.size()) << when;
        EXPECT_EQ(expected.size(), FirstDifference(expected, got)) << when << ": first difference";
    }

    Com<IBaseFilter> filter_;
    Com<IPin> pin_;
    Com<IImageProcessFunction> image_;
    Com<IExposureFunction> exposure_;
    Com<ICameraResolutionFunction> resolution_;
    Com<IGraphBuilder> graph_;
    Com<IMediaControl> control_;
    qztest::TestSink* sink_ = nullptr;
    Com<IBaseFilter> sinkFilter_;
    Com<IPin> in_;
    bool mono_ = false;
    BOOL autoExposure_ = FALSE;
    ResolutionState initial_ = {};
};

ResolutionState Window(i32 width, i32 height) {
    ResolutionState w = {};
    w.width = width;
    w.height = height;
    w.isRoi = 1;
    return w;
}

ResolutionState Preset(u8 index) {
    ResolutionState p = {};
    p.SetPresetIndex(index);
    return p;
}

struct GeometryCase {
    const char* name;
    FILTER_STATE state;      // of the graph when the size changes
    bool sinkRefuses;        // the downstream pin accepts no new type
    ResolutionState before;  // connected with this size
    ResolutionState after;   // then asked for this one
    HRESULT expected;
};

TEST_F(GeometryChange, FramesAfterTheChangeCarryTheirType) {
    const GeometryCase cases[] = {
        {"running, accepted", State_Running, false, Preset(0), Window(750, 120), S_OK},
        {"paused, accepted", State_Paused, false, Preset(0), Window(750, 120), S_OK},
        {"running, type refused", State_Running, true, Preset(0), Window(750, 120),
         VFW_E_NOT_STOPPED},
        {"running, buffers too small", State_Running, false, Window(320, 240), Preset(0),
         VFW_E_NOT_STOPPED},
        {"stopped: reconnected", State_Stopped, false, Preset(0), Window(750, 120), S_OK},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(S_OK, SetIfDifferent(c.before));
        Connect();
        sink_->Pin()->refuseTypeChanges = c.sinkRefuses;
        sink_->Pin()->holdWhilePaused = c.state == State_Paused;
        SIZE old = ConnectionSize(pin_.Get());
        ASSERT_GT(old.cx, 0);
        if (c.state == State_Paused) {
            ASSERT_TRUE(SUCCEEDED(control_->Pause()));
            ASSERT_TRUE(qztest::WaitSignalled(sink_->Pin()->holdingEvent, 30000));
        } else if (c.state == State_Running) {
            ASSERT_TRUE(SUCCEEDED(control_->Run()));
            ASSERT_TRUE(WaitForRecords(2));
        }
        ResolutionState before = {};
        ASSERT_EQ(S_OK, resolution_->GetResolution(&before));
        EXPECT_EQ(c.expected, resolution_->SetResolution(&c.after));
        // Samples from here on are of the stream after the change.
        size_t changedAt = sink_->Pin()->RecordCount();

        ResolutionState now = {};
        ASSERT_EQ(S_OK, resolution_->GetResolution(&now));
        SIZE expected = old;
        if (c.expected == S_OK) {
            expected = {c.after.width, c.after.height};
        } else {
            // Refused: nothing changed, not the camera either.
            EXPECT_EQ(0, std::memcmp(&before, &now, sizeof(now)));
        }
        if (c.state == State_Stopped) {
            HRESULT hr = control_->Run();
            ASSERT_TRUE(SUCCEEDED(hr));
        } else if (c.state == State_Paused) {
            // The renderer's new paused sample, then the graph runs.
            ASSERT_TRUE(qztest::WaitSignalled(sink_->Pin()->holdingEvent, 30000));
            ASSERT_EQ(S_OK, control_->Run());
        }
        ASSERT_TRUE(WaitForRecords(changedAt + 4));
        EXPECT_EQ(expected.cx, ConnectionSize(pin_.Get()).cx);
        EXPECT_EQ(expected.cy, ConnectionSize(pin_.Get()).cy);
        EXPECT_EQ(expected.cx, ConnectionSize(in_.Get()).cx);
        EXPECT_EQ(expected.cy, ConnectionSize(in_.Get()).cy);
        // Every sample has the size of the type it goes under; a new type
        // comes with the first sample of the new size. Stopped, the samples
        // come after the reconnection.
        SIZE label = c.state == State_Stopped ? expected : old;
        int typed = 0;
        SIZE last = {};
        EXPECT_EQ(-1, qztest::FirstMislabelled(Records(), label.cx, label.cy, &typed, &last));
        EXPECT_EQ(c.expected == S_OK && c.state != State_Stopped ? 1 : 0, typed);
        EXPECT_EQ(expected.cx, last.cx);
        EXPECT_EQ(expected.cy, last.cy);
        ASSERT_EQ(S_OK, control_->Stop());
        ExpectOracleFrame(c.name);

        // Next case: a fresh connection.
        Disconnect();
    }
}

// A host that connects with one of the pin's twins of its RGB24 type (OBS
// asks its own sink for RGB32) gets the frames converted straight into it.
class Twins : public GeometryChange {
  protected:
    // The sink accepts the subtype alone: the pin's RGB24 type is refused and
    // the twin taken, without a converter or Smart Tee between.
    void ConnectTwin(const GUID& subtype) {
        Connect(qztest::TestSinkPin::Mode::OnlySubtype, subtype);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(IsEqualGUID(subtype, ConnectionSubtype(pin_.Get())));
    }
    static GUID ConnectionSubtype(IPin* pin) {
        AM_MEDIA_TYPE mt = {};
        if (pin->ConnectionMediaType(&mt) != S_OK) return GUID_NULL;
        const GUID subtype = mt.subtype;
        FreeMediaType(mt);
        return subtype;
    }
    // The last frame is the oracle's RGB24 frame in the twin's layout.
    void ExpectOracleFrameIn(qz::OutputFormat format, const char* when) {
        std::vector<u8> rgb =
            OracleFrameOf(image_.Get(), exposure_.Get(), resolution_.Get(), mono_);
        ASSERT_FALSE(rgb.empty()) << when;
        ResolutionState now = {};
        ASSERT_EQ(S_OK, resolution_->GetResolution(&now));
        const SIZE size = ConnectionSize(pin_.Get());
        const int stride = qz::DefaultStride(format, size.cx);
        std::vector<u8> expected(qz::ImageBytes(format, size.cy, stride));
        oracle::ExpandRgb24(rgb.data(), size.cx, size.cy, qz::OutputStride(size.cx), format,
                            qz::NaturalRowOrder(format), expected.data(), stride);
        std::vector<BYTE> got = LastFrame();
        EXPECT_EQ(expected.size(), got.size()) << when;
        EXPECT_EQ(expected.size(), FirstDifference(expected, got)) << when << ": first difference";
    }
    bool RunFor(size_t frames) {
        if (FAILED(control_->Run())) return false;
        const bool arrived = WaitForRecords(frames);
        return SUCCEEDED(control_->Stop()) && arrived;
    }
};

const GUID kY800 = {0x30303859, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

TEST_F(Twins, TheRgb24TypeComesFirstThenItsTwins) {
    Com<IEnumMediaTypes> types;
    ASSERT_EQ(S_OK, pin_->EnumMediaTypes(types.Out()));
    std::vector<AM_MEDIA_TYPE*> listed;
    AM_MEDIA_TYPE* mt = nullptr;
    while (types->Next(1, &mt, nullptr) == S_OK) listed.push_back(mt);
    ASSERT_EQ(mono_ ? 3u : 2u, listed.size());
    const GUID subtypes[3] = {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32, kY800};
    const WORD bits[3] = {24, 32, 8};
    const auto* first = reinterpret_cast<const VIDEOINFOHEADER*>(listed[0]->pbFormat);
    const LONG w = first->bmiHeader.biWidth, h = first->bmiHeader.biHeight;
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(i);
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(listed[i]->pbFormat);
        EXPECT_TRUE(IsEqualGUID(subtypes[i], listed[i]->subtype));
        EXPECT_EQ(w, vih->bmiHeader.biWidth);
        EXPECT_EQ(h, vih->bmiHeader.biHeight);
        EXPECT_EQ(first->AvgTimePerFrame, vih->AvgTimePerFrame);
        EXPECT_EQ(bits[i], vih->bmiHeader.biBitCount);
        const DWORD image = i == 0 ? static_cast<DWORD>((((w * 24 + 31) / 8) & ~3) * h)
                                   : static_cast<DWORD>(w * h * bits[i] / 8);
        EXPECT_EQ(image, vih->bmiHeader.biSizeImage);
        EXPECT_EQ(image, listed[i]->lSampleSize);
        EXPECT_EQ(i == 2 ? 0x30303859u : static_cast<DWORD>(BI_RGB), vih->bmiHeader.biCompression);
        EXPECT_EQ(S_OK, pin_->QueryAccept(listed[i]));
    }
    // Grey is a monochrome camera's alone; another size is no twin.
    if (!mono_) {
        AM_MEDIA_TYPE grey = *listed[1];
        std::vector<BYTE> block(listed[1]->pbFormat, listed[1]->pbFormat + listed[1]->cbFormat);
        grey.pbFormat = block.data();
        grey.subtype = kY800;
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(block.data());
        vih->bmiHeader.biBitCount = 8;
        vih->bmiHeader.biCompression = 0x30303859;
        vih->bmiHeader.biSizeImage = grey.lSampleSize = static_cast<ULONG>(w * h);
        EXPECT_NE(S_OK, pin_->QueryAccept(&grey));
    }
    AM_MEDIA_TYPE other = *listed[1];
    std::vector<BYTE> block(listed[1]->pbFormat, listed[1]->pbFormat + listed[1]->cbFormat);
    other.pbFormat = block.data();
    reinterpret_cast<VIDEOINFOHEADER*>(block.data())->bmiHeader.biWidth = w / 2;
    EXPECT_NE(S_OK, pin_->QueryAccept(&other));
    for (AM_MEDIA_TYPE* t : listed) DeleteMediaType(t);
}

TEST_F(Twins, FramesArriveConvertedIntoTheTwin) {
    struct {
        GUID subtype;
        qz::OutputFormat format;
        int bits;
    } twins[] = {{MEDIASUBTYPE_RGB32, qz::OutputFormat::Rgb32, 32},
                 {kY800, qz::OutputFormat::Grey8, 8}};
    for (const auto& twin : twins) {
        if (twin.format == qz::OutputFormat::Grey8 && !mono_) continue;
        SCOPED_TRACE(twin.bits);
        ConnectTwin(twin.subtype);
        if (HasFatalFailure()) return;
        const SIZE size = ConnectionSize(pin_.Get());
        ASSERT_TRUE(RunFor(3));
        int typed = 0;
        SIZE last = {};
        EXPECT_EQ(-1,
                  qztest::FirstMislabelled(Records(), size.cx, size.cy, &typed, &last, twin.bits));
        ExpectOracleFrameIn(twin.format, "connected");
        Disconnect();
    }
}

// The frame size changes under a twin connection: live, the new type the
// first sample carries is the twin's; stopped, the graph reconnects in it,
// also after IAMStreamConfig::SetFormat with one of its RGB24 sizes.
TEST_F(Twins, ASizeChangeKeepsTheTwin) {
    ASSERT_EQ(S_OK, SetIfDifferent(Preset(0)));
    ConnectTwin(MEDIASUBTYPE_RGB32);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(SUCCEEDED(control_->Run()));
    ASSERT_TRUE(WaitForRecords(2));
    const ResolutionState narrow = Window(750, 120), small = Window(320, 240);
    ASSERT_EQ(S_OK, resolution_->SetResolution(&narrow));
    const size_t changedAt = sink_->Pin()->RecordCount();
    ASSERT_TRUE(WaitForRecords(changedAt + 4));
    ASSERT_EQ(S_OK, control_->Stop());
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB32, ConnectionSubtype(pin_.Get())));
    EXPECT_EQ(750, ConnectionSize(pin_.Get()).cx);
    int carried = 0;
    for (const auto& r : Records())
        if (r.typeWidth != 0) {
            ++carried;
            EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB32, r.typeSubtype));
        }
    EXPECT_EQ(1, carried);
    ExpectOracleFrameIn(qz::OutputFormat::Rgb32, "live change");

    // Stopped: reconnected, in the twin.
    ASSERT_EQ(S_OK, resolution_->SetResolution(&small));
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB32, ConnectionSubtype(pin_.Get())));
    EXPECT_EQ(320, ConnectionSize(pin_.Get()).cx);
    ASSERT_TRUE(RunFor(changedAt + 8));
    ExpectOracleFrameIn(qz::OutputFormat::Rgb32, "stopped change");

    auto config = QueryAs<IAMStreamConfig>(pin_.Get(), IID_IAMStreamConfig);
    ASSERT_TRUE(config);
    AM_MEDIA_TYPE* offered = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps = {};
    ASSERT_EQ(S_OK, config->GetStreamCaps(1, &offered, reinterpret_cast<BYTE*>(&caps)));
    const LONG width = reinterpret_cast<VIDEOINFOHEADER*>(offered->pbFormat)->bmiHeader.biWidth;
    EXPECT_EQ(S_OK, config->SetFormat(offered));
    DeleteMediaType(offered);
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB32, ConnectionSubtype(pin_.Get())));
    EXPECT_EQ(width, ConnectionSize(pin_.Get()).cx);
    ASSERT_TRUE(RunFor(changedAt + 12));
    ExpectOracleFrameIn(qz::OutputFormat::Rgb32, "SetFormat");
    Disconnect();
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
