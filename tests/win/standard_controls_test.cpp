// The standard controls of the built module, driven as hosts that know no
// interface of ours drive them: IAMVideoProcAmp and IAMCameraControl on the
// filter found through the system device enumerator, IAMVideoControl with
// the capture pin, IAMFilterMiscFlags. The custom interfaces read back what
// the standard ones set. Which camera is attached is the run's choice
// (QZ_EMULATED_CAMERAS); the emulator streams at QZ_EMULATED_FPS=20.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <uuids.h>

#include "interfaces/qz_camera_interfaces.h"
#include "win_test_support.h"

EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

using qztest::Com;
using qztest::FindPinByDirection;
using qztest::GrabberCounter;
using qztest::QueryAs;

namespace {

constexpr DWORD kWaitMs = 30000;
const HRESULT kNoCamera = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);

std::wstring Env(const wchar_t* name) {
    wchar_t buf[512];
    const DWORD n = GetEnvironmentVariableW(name, buf, 512);
    return n > 0 && n < 512 ? std::wstring(buf, n) : std::wstring();
}

// A run of this program as the second process of the store test.
bool IsChild() { return !Env(L"QZ_CONTROLS_CHILD").empty(); }

// The registry key of the first emulated camera's store.
std::wstring StoreKey() {
    std::wstring kind = Env(L"QZ_EMULATED_CAMERAS");
    kind = kind.substr(0, kind.find(L','));
    const bool usb3 = kind.rfind(L"500D", 0) == 0;
    return std::wstring(L"Software\\QZ\\") + (usb3 ? L"USB3.0\\" : L"USB2.0\\") + kind;
}

// The values of one store key, kept so that a test leaves them as it found them.
class SavedKey {
  public:
    explicit SavedKey(std::wstring path) : path_(std::move(path)) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return;
        for (Value& v : values_) {
            DWORD size = sizeof(v.data);
            v.present =
                RegQueryValueExW(key, v.name, nullptr, &v.type, v.data, &size) == ERROR_SUCCESS;
            v.size = size;
        }
        RegCloseKey(key);
    }
    ~SavedKey() {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            return;
        for (const Value& v : values_) {
            if (v.present)
                RegSetValueExW(key, v.name, 0, v.type, v.data, v.size);
            else
                RegDeleteValueW(key, v.name);
        }
        RegCloseKey(key);
    }

  private:
    struct Value {
        const wchar_t* name;
        bool present = false;
        DWORD type = 0;
        DWORD size = 0;
        BYTE data[512] = {};
    };
    std::wstring path_;
    Value values_[5] = {
        {L"VersionInfo"}, {L"DeviceInfo"}, {L"EffectInfo"}, {L"ParameterTeam"}, {L"TeamParameter"}};
};

// Registers the module for the whole program and removes it at the end; the
// second process of the store test finds it registered.
class RegisteredModule : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!IsChild()) {
            ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
        }
    }
    void TearDown() override {
        if (!IsChild()) {
            EXPECT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), true));
        }
    }
};
const auto* g_registered = ::testing::AddGlobalTestEnvironment(new RegisteredModule);

// Waits until the counter has seen `goal` samples in all.
bool AwaitCount(GrabberCounter& counter, int goal) {
    counter.target = goal;
    while (counter.count < goal) {
        ResetEvent(counter.reached);
        if (counter.count >= goal) break;
        if (!qztest::WaitSignalled(counter.reached, kWaitMs)) return false;
    }
    return true;
}

// Waits until the counter has seen n more samples.
bool AwaitSamples(GrabberCounter& counter, int n) { return AwaitCount(counter, counter.count + n); }

// The filter as a host gets it, the standard controls and, to read back
// what they did, the custom interfaces.
class ControlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        qztest::Listed listed =
            qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera");
        ASSERT_EQ(1, listed.count);
        ASSERT_EQ(S_OK, listed.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                     filter_.OutVoid()));
        pin_ = FindPinByDirection(filter_.Get(), PINDIR_OUTPUT);
        ASSERT_TRUE(pin_);
        procAmp_ = QueryAs<IAMVideoProcAmp>(filter_.Get(), IID_IAMVideoProcAmp);
        cameraControl_ = QueryAs<IAMCameraControl>(filter_.Get(), IID_IAMCameraControl);
        videoControl_ = QueryAs<IAMVideoControl>(filter_.Get(), IID_IAMVideoControl);
        ASSERT_TRUE(procAmp_ && cameraControl_ && videoControl_);
        image_ = QueryAs<IImageProcessFunction>(filter_.Get(), IID_IImageProcessFunction);
        exposure_ = QueryAs<IExposureFunction>(filter_.Get(), IID_IExposureFunction);
        output_ = QueryAs<IOutputModeFunction>(filter_.Get(), IID_IOutputModeFunction);
        capability_ = QueryAs<ICapabilityFunction>(pin_.Get(), IID_ICapabilityFunction);
        config_ = QueryAs<IAMStreamConfig>(pin_.Get(), IID_IAMStreamConfig);
        ASSERT_TRUE(image_ && exposure_ && output_ && capability_ && config_);
    }

    void TearDown() override {
        if (control_) control_->Stop();
        if (output_) {
            output_->SetAcquisitionMode(0);
            output_->SetFramesPerTrigger(1);
        }
        ReleaseFilter();
        CoUninitialize();
    }

    // Lets go of the filter and so of its camera, which one process at a
    // time can have open.
    void ReleaseFilter() {
        control_.Reset();
        procAmp_.Reset();
        cameraControl_.Reset();
        videoControl_.Reset();
        image_.Reset();
        exposure_.Reset();
        output_.Reset();
        capability_.Reset();
        config_.Reset();
        pin_.Reset();
        grabber_.Reset();
        renderer_.Reset();
        graph_.Reset();
        if (filter_) {
            EXPECT_EQ(0u, filter_.Detach()->Release());
        }
    }

    bool Mono() {
        BOOL mono = FALSE;
        EXPECT_EQ(S_OK, capability_->IsMonochrome(&mono));
        return mono != FALSE;
    }

    // The capture pin straight into a SampleGrabber and a NullRenderer, in a
    // graph without a clock (as OpenCV runs it); then running.
    void RunGraph() {
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IGraphBuilder, graph_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(filter_.Get(), L"QZ USB Camera"));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, grabber_.OutVoid()));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, renderer_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(grabber_.Get(), L"grabber"));
        ASSERT_EQ(S_OK, graph_->AddFilter(renderer_.Get(), L"renderer"));
        auto sg = QueryAs<ISampleGrabber>(grabber_.Get(), IID_ISampleGrabber);
        AM_MEDIA_TYPE want = {};
        want.majortype = MEDIATYPE_Video;
        want.subtype = MEDIASUBTYPE_RGB24;
        ASSERT_EQ(S_OK, sg->SetMediaType(&want));
        ASSERT_EQ(S_OK, sg->SetCallback(&counter_, 0));
        auto grabberIn = FindPinByDirection(grabber_.Get(), PINDIR_INPUT);
        auto grabberOut = FindPinByDirection(grabber_.Get(), PINDIR_OUTPUT);
        auto rendererIn = FindPinByDirection(renderer_.Get(), PINDIR_INPUT);
        ASSERT_EQ(S_OK, graph_->ConnectDirect(pin_.Get(), grabberIn.Get(), nullptr));
        ASSERT_EQ(S_OK, graph_->ConnectDirect(grabberOut.Get(), rendererIn.Get(), nullptr));
        auto media = QueryAs<IMediaFilter>(graph_.Get(), IID_IMediaFilter);
        ASSERT_EQ(S_OK, media->SetSyncSource(nullptr));
        control_ = QueryAs<IMediaControl>(graph_.Get(), IID_IMediaControl);
        const HRESULT hr = control_->Run();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        ASSERT_TRUE(AwaitSamples(counter_, 2));
    }

    LONG GetProcAmp(LONG property, LONG* flags = nullptr) {
        LONG value = -9999, f = 0;
        EXPECT_EQ(S_OK, procAmp_->Get(property, &value, &f)) << property;
        if (flags) *flags = f;
        return value;
    }
    LONG GetExposure(LONG* flags = nullptr) {
        LONG value = -9999, f = 0;
        EXPECT_EQ(S_OK, cameraControl_->Get(CameraControl_Exposure, &value, &f));
        if (flags) *flags = f;
        return value;
    }

    Com<IBaseFilter> filter_;
    Com<IPin> pin_;
    Com<IAMVideoProcAmp> procAmp_;
    Com<IAMCameraControl> cameraControl_;
    Com<IAMVideoControl> videoControl_;
    Com<IImageProcessFunction> image_;
    Com<IExposureFunction> exposure_;
    Com<IOutputModeFunction> output_;
    Com<ICapabilityFunction> capability_;
    Com<IAMStreamConfig> config_;
    // Declared before the grabber, which holds it until it goes.
    GrabberCounter counter_;
    Com<IGraphBuilder> graph_;
    Com<IBaseFilter> grabber_, renderer_;
    Com<IMediaControl> control_;
};

using NoCameraControls = ControlsTest;
using Controls = ControlsTest;
using ColourControls = ControlsTest;
using MonoControls = ControlsTest;
using StoredControls = ControlsTest;
// Never run by the test lists: the second process of the store test.
using StoreWriter = ControlsTest;

const LONG kProcAmpUnsupported[] = {
    VideoProcAmp_Hue, VideoProcAmp_Sharpness, VideoProcAmp_BacklightCompensation, 10, -1, 1000};
const LONG kCameraUnsupported[] = {CameraControl_Pan,
                                   CameraControl_Tilt,
                                   CameraControl_Roll,
                                   CameraControl_Zoom,
                                   CameraControl_Iris,
                                   CameraControl_Focus,
                                   7,
                                   -1};

// ---- no camera -------------------------------------------------------------------------

TEST_F(NoCameraControls, EveryControlAnswersWithoutACamera) {
    // One object: each interface's IUnknown is the filter's and counts on it.
    Com<IUnknown> identity;
    ASSERT_EQ(S_OK, filter_->QueryInterface(IID_IUnknown, identity.OutVoid()));
    auto misc = QueryAs<IAMFilterMiscFlags>(filter_.Get(), IID_IAMFilterMiscFlags);
    ASSERT_TRUE(misc);
    IUnknown* parts[] = {procAmp_.Get(), cameraControl_.Get(), videoControl_.Get(), misc.Get()};
    for (IUnknown* part : parts) {
        Com<IUnknown> back;
        ASSERT_EQ(S_OK, part->QueryInterface(IID_IUnknown, back.OutVoid()));
        EXPECT_EQ(identity.Get(), back.Get());
        Com<IBaseFilter> filter;
        EXPECT_EQ(S_OK, part->QueryInterface(IID_IBaseFilter, filter.OutVoid()));
    }
    ULONG before = filter_->AddRef();
    filter_->Release();
    misc.Reset();
    ULONG after = filter_->AddRef();
    filter_->Release();
    EXPECT_EQ(before - 1, after);
    misc = QueryAs<IAMFilterMiscFlags>(filter_.Get(), IID_IAMFilterMiscFlags);
    EXPECT_EQ(static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_SOURCE), misc->GetMiscFlags());

    LONG a = 7, b = 7, c = 7, d = 7, e = 7;
    EXPECT_EQ(kNoCamera, procAmp_->GetRange(VideoProcAmp_Brightness, &a, &b, &c, &d, &e));
    EXPECT_EQ(kNoCamera, procAmp_->Get(VideoProcAmp_Gain, &a, &b));
    EXPECT_EQ(kNoCamera, procAmp_->Set(VideoProcAmp_Gain, 16, VideoProcAmp_Flags_Manual));
    EXPECT_EQ(kNoCamera, cameraControl_->Get(CameraControl_Exposure, &a, &b));
    EXPECT_EQ(kNoCamera, cameraControl_->Set(CameraControl_Exposure, 100, 0));
    EXPECT_EQ(7, a);
    EXPECT_EQ(7, b);
    // What no camera has is unsupported whether a camera is there or not.
    EXPECT_EQ(E_PROP_ID_UNSUPPORTED, procAmp_->Get(VideoProcAmp_Hue, &a, &b));
    EXPECT_EQ(E_PROP_ID_UNSUPPORTED, cameraControl_->Set(CameraControl_Zoom, 1, 0));
    EXPECT_EQ(E_POINTER, procAmp_->Get(VideoProcAmp_Gain, nullptr, &b));

    EXPECT_EQ(kNoCamera, videoControl_->GetCaps(pin_.Get(), &a));
    EXPECT_EQ(kNoCamera, videoControl_->SetMode(pin_.Get(), VideoControlFlag_FlipVertical));
    EXPECT_EQ(kNoCamera, videoControl_->GetMode(pin_.Get(), &a));
    EXPECT_EQ(7, a);
    LONGLONG interval = 0;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, videoControl_->GetCurrentActualFrameRate(pin_.Get(), &interval));
    // No camera, no formats to ask about.
    EXPECT_EQ(E_INVALIDARG,
              videoControl_->GetMaxAvailableFrameRate(pin_.Get(), 0, SIZE{800, 600}, &interval));
}

// ---- every camera kind ------------------------------------------------------------------

struct Expected {
    LONG minimum, maximum, step, defaultValue, flags;
};
constexpr LONG kAuto = VideoProcAmp_Flags_Auto | VideoProcAmp_Flags_Manual;
constexpr LONG kManual = VideoProcAmp_Flags_Manual;

TEST_F(Controls, RangesPerModel) {
    int model = -1;
    auto device = QueryAs<ICameraDeviceFunction>(pin_.Get(), IID_ICameraDeviceFunction);
    ASSERT_EQ(S_OK, device->GetModelIndex(&model));
    const bool mono = Mono();
    const bool usb3 = model == 9 || model == 10;
    ASSERT_TRUE(usb3 || model == 1 || model == 2) << model;
    struct Case {
        bool camera;  // IAMCameraControl, else IAMVideoProcAmp
        LONG property;
        bool colourOnly;
        Expected usb3, usb2;
    };
    const Case cases[] = {
        {true,
         CameraControl_Exposure,
         false,
         {16, 60000, 1, 1943, kAuto},
         {3, 32765, 1, 479, kAuto}},
        {false,
         VideoProcAmp_Brightness,
         false,
         {40, 200, 1, 80, kManual},
         {40, 200, 1, 80, kManual}},
        {false,
         VideoProcAmp_Contrast,
         false,
         {-127, 127, 1, 0, kManual},
         {-127, 127, 1, 0, kManual}},
        {false, VideoProcAmp_Gamma, false, {0, 1000, 2, 100, kManual}, {0, 1000, 2, 100, kManual}},
        {false,
         VideoProcAmp_Saturation,
         true,
         {0, 255, 1, 128, kManual},
         {0, 255, 1, 128, kManual}},
        {false, VideoProcAmp_ColorEnable, true, {0, 1, 1, 1, kManual}, {0, 1, 1, 1, kManual}},
        {false, VideoProcAmp_WhiteBalance, true, {-55, 55, 1, 1, kAuto}, {-48, 48, 1, 1, kAuto}},
    };
    for (const Case& c : cases) {
        LONG r[5] = {-1, -1, -1, -1, -1};
        const HRESULT hr =
            c.camera ? cameraControl_->GetRange(c.property, &r[0], &r[1], &r[2], &r[3], &r[4])
                     : procAmp_->GetRange(c.property, &r[0], &r[1], &r[2], &r[3], &r[4]);
        if (c.colourOnly && mono) {
            EXPECT_EQ(E_PROP_ID_UNSUPPORTED, hr) << c.property;
            LONG v = 0, f = 0;
            EXPECT_EQ(E_PROP_ID_UNSUPPORTED, procAmp_->Get(c.property, &v, &f)) << c.property;
            EXPECT_EQ(E_PROP_ID_UNSUPPORTED, procAmp_->Set(c.property, 1, kManual)) << c.property;
            continue;
        }
        ASSERT_EQ(S_OK, hr) << c.property;
        const Expected& e = usb3 ? c.usb3 : c.usb2;
        EXPECT_EQ(e.minimum, r[0]) << c.property;
        EXPECT_EQ(e.maximum, r[1]) << c.property;
        EXPECT_EQ(e.step, r[2]) << c.property;
        EXPECT_EQ(e.defaultValue, r[3]) << c.property;
        EXPECT_EQ(e.flags, r[4]) << c.property;
    }
    // The gain: the mono gain, or the green gain of a colour camera.
    LONG r[5] = {};
    ASSERT_EQ(S_OK, procAmp_->GetRange(VideoProcAmp_Gain, &r[0], &r[1], &r[2], &r[3], &r[4]));
    // The 36D-M's range starts at 8, where its default sets put the gain.
    const Expected gain = usb3 ? Expected{8, 63, 1, mono ? 8 : 16, kManual}
                               : Expected{mono ? 8 : 16, 64, 1, 16, kManual};
    EXPECT_EQ(gain.minimum, r[0]);
    EXPECT_EQ(gain.maximum, r[1]);
    EXPECT_EQ(gain.defaultValue, r[3]);
    EXPECT_EQ(gain.flags, r[4]);
}

TEST_F(Controls, EveryPropertyReadsWithinItsRange) {
    // A camera as it opens from its store's default set: hosts draw a slider
    // from GetRange and put its knob at Get.
    for (bool camera : {false, true}) {
        for (LONG property = 0; property < 10; ++property) {
            LONG r[5] = {};
            const HRESULT hr =
                camera ? cameraControl_->GetRange(property, &r[0], &r[1], &r[2], &r[3], &r[4])
                       : procAmp_->GetRange(property, &r[0], &r[1], &r[2], &r[3], &r[4]);
            if (hr == E_PROP_ID_UNSUPPORTED) continue;
            ASSERT_EQ(S_OK, hr) << camera << " " << property;
            LONG value = -99999, flags = 0;
            ASSERT_EQ(S_OK, camera ? cameraControl_->Get(property, &value, &flags)
                                   : procAmp_->Get(property, &value, &flags))
                << camera << " " << property;
            EXPECT_GE(value, r[0]) << camera << " " << property;
            EXPECT_LE(value, r[1]) << camera << " " << property;
        }
    }
    // And what it reads is what the camera runs with.
    if (Mono()) {
        BYTE gain = 0;
        ASSERT_EQ(S_OK, exposure_->GetMonoGain(&gain));
        EXPECT_EQ(8, gain);
        EXPECT_EQ(gain, GetProcAmp(VideoProcAmp_Gain));
    }
}

TEST_F(Controls, ValuesAgreeWithTheCustomInterfaces) {
    const bool mono = Mono();
    BOOL on = FALSE;
    // Standard to custom.
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Brightness, 120, VideoProcAmp_Flags_Manual));
    BYTE target = 0;
    ASSERT_EQ(S_OK, exposure_->GetAutoExposureTarget(&target));
    EXPECT_EQ(120, target);
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Contrast, 30, 0));
    SHORT contrast = 0;
    ASSERT_EQ(S_OK, image_->IsContrastEnabled(&on));
    ASSERT_EQ(S_OK, image_->GetContrast(&contrast));
    EXPECT_TRUE(on);
    EXPECT_EQ(30, contrast);
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Contrast, 0, 0));
    ASSERT_EQ(S_OK, image_->IsContrastEnabled(&on));
    EXPECT_FALSE(on);
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Gamma, 180, VideoProcAmp_Flags_Manual));
    float gamma = 0;
    ASSERT_EQ(S_OK, image_->IsGammaEnabled(&on));
    ASSERT_EQ(S_OK, image_->GetGamma(&gamma));
    EXPECT_TRUE(on);
    EXPECT_FLOAT_EQ(1.8f, gamma);
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Gamma, 100, VideoProcAmp_Flags_Manual));
    ASSERT_EQ(S_OK, image_->IsGammaEnabled(&on));
    EXPECT_FALSE(on);
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Gain, 24, VideoProcAmp_Flags_Manual));
    BYTE red = 0, green = 0, blue = 0;
    if (mono) {
        ASSERT_EQ(S_OK, exposure_->GetMonoGain(&green));
    } else {
        ASSERT_EQ(S_OK, image_->GetColorGains(&red, &green, &blue));
    }
    EXPECT_EQ(24, green);
    ASSERT_EQ(S_OK, cameraControl_->Set(CameraControl_Exposure, 1500, CameraControl_Flags_Manual));
    USHORT exposureTime = 0;
    ASSERT_EQ(S_OK, exposure_->GetExposureTime(&exposureTime));
    ASSERT_EQ(S_OK, exposure_->IsAutoExposureEnabled(&on));
    EXPECT_EQ(1500, exposureTime);
    EXPECT_FALSE(on);
    if (!mono) {
        ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Saturation, 90, VideoProcAmp_Flags_Manual));
        BYTE saturation = 0;
        ASSERT_EQ(S_OK, image_->IsSaturationEnabled(&on));
        ASSERT_EQ(S_OK, image_->GetSaturation(&saturation));
        EXPECT_TRUE(on);
        EXPECT_EQ(90, saturation);
        ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_ColorEnable, 0, VideoProcAmp_Flags_Manual));
        ASSERT_EQ(S_OK, image_->GetGreyOutput(&on));
        EXPECT_TRUE(on);
        ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_ColorEnable, 1, VideoProcAmp_Flags_Manual));
        ASSERT_EQ(S_OK, image_->GetGreyOutput(&on));
        EXPECT_FALSE(on);
        ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_WhiteBalance, 3, VideoProcAmp_Flags_Manual));
        ASSERT_EQ(S_OK, image_->GetColorGains(&red, &green, &blue));
        EXPECT_EQ(3, blue - red);
        EXPECT_EQ(24, green);
    }

    // Custom to standard.
    ASSERT_EQ(S_OK, exposure_->SetAutoExposureTarget(90));
    EXPECT_EQ(90, GetProcAmp(VideoProcAmp_Brightness));
    ASSERT_EQ(S_OK, exposure_->SetExposureTime(1000));
    ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(TRUE));
    LONG flags = 0;
    EXPECT_EQ(1000, GetExposure(&flags));
    EXPECT_EQ(CameraControl_Flags_Auto, flags);
    ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(FALSE));
    GetExposure(&flags);
    EXPECT_EQ(CameraControl_Flags_Manual, flags);
    ASSERT_EQ(S_OK, image_->EnableGamma(TRUE));
    ASSERT_EQ(S_OK, image_->SetGamma(2.5f));
    EXPECT_EQ(250, GetProcAmp(VideoProcAmp_Gamma));
    ASSERT_EQ(S_OK, image_->EnableContrast(TRUE));
    ASSERT_EQ(S_OK, image_->SetContrast(-40));
    EXPECT_EQ(-40, GetProcAmp(VideoProcAmp_Contrast, &flags));
    EXPECT_EQ(VideoProcAmp_Flags_Manual, flags);
}

TEST_F(Controls, RefusedValuesChangeNothing) {
    const bool mono = Mono();
    struct Case {
        bool camera;
        LONG property, value, flags;
    };
    const Case cases[] = {
        {true, CameraControl_Exposure, 2, CameraControl_Flags_Manual},      // below either range
        {true, CameraControl_Exposure, 60001, CameraControl_Flags_Manual},  // above
        {true, CameraControl_Exposure, 1000, 4},                            // an unknown flag
        {false, VideoProcAmp_Brightness, 39, VideoProcAmp_Flags_Manual},
        {false, VideoProcAmp_Brightness, 201, 0},
        {false, VideoProcAmp_Brightness, 80, VideoProcAmp_Flags_Auto},  // no automatic mode
        {false, VideoProcAmp_Contrast, 128, VideoProcAmp_Flags_Manual},
        {false, VideoProcAmp_Gamma, 151, VideoProcAmp_Flags_Manual},  // off the step
        {false, VideoProcAmp_Gamma, 1002, VideoProcAmp_Flags_Manual},
        {false, VideoProcAmp_Gain, 65, VideoProcAmp_Flags_Manual},
        {false, VideoProcAmp_Gain, 7, VideoProcAmp_Flags_Manual},
    };
    auto read = [&] {
        std::vector<LONG> all = {GetExposure(), GetProcAmp(VideoProcAmp_Brightness),
                                 GetProcAmp(VideoProcAmp_Contrast), GetProcAmp(VideoProcAmp_Gamma),
                                 GetProcAmp(VideoProcAmp_Gain)};
        USHORT e = 0;
        BYTE t = 0;
        exposure_->GetExposureTime(&e);
        exposure_->GetAutoExposureTarget(&t);
        all.push_back(e);
        all.push_back(t);
        return all;
    };
    const std::vector<LONG> before = read();
    for (const Case& c : cases) {
        const HRESULT hr = c.camera ? cameraControl_->Set(c.property, c.value, c.flags)
                                    : procAmp_->Set(c.property, c.value, c.flags);
        EXPECT_EQ(E_INVALIDARG, hr) << c.property << " " << c.value;
    }
    EXPECT_EQ(before, read());
    if (!mono) {
        EXPECT_EQ(E_INVALIDARG, procAmp_->Set(VideoProcAmp_Saturation, 256, 0));
        EXPECT_EQ(E_INVALIDARG, procAmp_->Set(VideoProcAmp_ColorEnable, -1, 0));
        EXPECT_EQ(E_INVALIDARG, procAmp_->Set(VideoProcAmp_WhiteBalance, 99, 0));
    }

    // Properties no camera of ours has, and null pointers.
    LONG a = 0, b = 0, c = 0, d = 0, e = 0;
    for (LONG p : kProcAmpUnsupported) {
        EXPECT_EQ(E_PROP_ID_UNSUPPORTED, procAmp_->GetRange(p, &a, &b, &c, &d, &e)) << p;
        EXPECT_EQ(E_PROP_ID_UNSUPPORTED, procAmp_->Get(p, &a, &b)) << p;
        EXPECT_EQ(E_PROP_ID_UNSUPPORTED, procAmp_->Set(p, 0, VideoProcAmp_Flags_Manual)) << p;
    }
    for (LONG p : kCameraUnsupported) {
        EXPECT_EQ(E_PROP_ID_UNSUPPORTED, cameraControl_->GetRange(p, &a, &b, &c, &d, &e)) << p;
        EXPECT_EQ(E_PROP_ID_UNSUPPORTED, cameraControl_->Get(p, &a, &b)) << p;
        EXPECT_EQ(E_PROP_ID_UNSUPPORTED, cameraControl_->Set(p, 0, CameraControl_Flags_Manual))
            << p;
    }
    const LONG p = VideoProcAmp_Brightness;
    EXPECT_EQ(E_POINTER, procAmp_->GetRange(p, nullptr, &b, &c, &d, &e));
    EXPECT_EQ(E_POINTER, procAmp_->GetRange(p, &a, nullptr, &c, &d, &e));
    EXPECT_EQ(E_POINTER, procAmp_->GetRange(p, &a, &b, nullptr, &d, &e));
    EXPECT_EQ(E_POINTER, procAmp_->GetRange(p, &a, &b, &c, nullptr, &e));
    EXPECT_EQ(E_POINTER, procAmp_->GetRange(p, &a, &b, &c, &d, nullptr));
    EXPECT_EQ(E_POINTER, procAmp_->Get(p, &a, nullptr));
    EXPECT_EQ(E_POINTER, cameraControl_->Get(CameraControl_Exposure, nullptr, &b));
    EXPECT_EQ(E_POINTER, cameraControl_->GetRange(CameraControl_Exposure, &a, &b, &c, &d, nullptr));
}

TEST_F(Controls, AutomaticExposureMovesTheExposureAndManualStopsIt) {
    LONG minimum = 0, maximum = 0, step = 0, normal = 0, caps = 0;
    ASSERT_EQ(S_OK, cameraControl_->GetRange(CameraControl_Exposure, &minimum, &maximum, &step,
                                             &normal, &caps));
    // A dim picture: a quarter of the usual exposure.
    const LONG dim = normal / 4;
    ASSERT_EQ(S_OK, cameraControl_->Set(CameraControl_Exposure, dim, CameraControl_Flags_Manual));
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Brightness, 80, VideoProcAmp_Flags_Manual));
    RunGraph();
    ASSERT_EQ(S_OK, cameraControl_->Set(CameraControl_Exposure, dim, CameraControl_Flags_Auto));
    LONG flags = 0;
    int frames = 0;
    while (GetExposure(&flags) == dim && frames < 200) {
        ASSERT_TRUE(AwaitSamples(counter_, 1));
        ++frames;
    }
    EXPECT_EQ(CameraControl_Flags_Auto, flags);
    EXPECT_GT(GetExposure(), dim) << frames << " frames";

    // Manual: the value set stays while frames go on (the step runs every
    // fourth frame).
    ASSERT_EQ(S_OK, cameraControl_->Set(CameraControl_Exposure, dim, CameraControl_Flags_Manual));
    ASSERT_TRUE(AwaitSamples(counter_, 12));
    EXPECT_EQ(dim, GetExposure(&flags));
    EXPECT_EQ(CameraControl_Flags_Manual, flags);
    BOOL on = TRUE;
    ASSERT_EQ(S_OK, exposure_->IsAutoExposureEnabled(&on));
    EXPECT_FALSE(on);
}

TEST_F(Controls, VideoControlFlipsAndCaps) {
    LONG caps = 0;
    ASSERT_EQ(S_OK, videoControl_->GetCaps(pin_.Get(), &caps));
    EXPECT_EQ(
        VideoControlFlag_FlipHorizontal | VideoControlFlag_FlipVertical | VideoControlFlag_Trigger,
        caps);
    EXPECT_EQ(E_POINTER, videoControl_->GetCaps(pin_.Get(), nullptr));
    EXPECT_EQ(E_POINTER, videoControl_->GetCaps(nullptr, &caps));
    // Another object's pin is not ours.
    auto* sink = new qztest::TestSink();
    Com<IBaseFilter> sinkFilter;
    ASSERT_EQ(S_OK, sink->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter.OutVoid()));
    auto foreign = FindPinByDirection(sinkFilter.Get(), PINDIR_INPUT);
    EXPECT_EQ(E_INVALIDARG, videoControl_->GetCaps(foreign.Get(), &caps));
    EXPECT_EQ(E_INVALIDARG, videoControl_->SetMode(foreign.Get(), 0));

    struct Case {
        LONG mode;
        BOOL mirror, flip;
    };
    const Case cases[] = {
        {VideoControlFlag_FlipHorizontal, TRUE, FALSE},
        {VideoControlFlag_FlipVertical, FALSE, TRUE},
        {VideoControlFlag_FlipHorizontal | VideoControlFlag_FlipVertical, TRUE, TRUE},
        {0, FALSE, FALSE}};
    for (const Case& c : cases) {
        ASSERT_EQ(S_OK, videoControl_->SetMode(pin_.Get(), c.mode)) << c.mode;
        LONG mode = -1;
        ASSERT_EQ(S_OK, videoControl_->GetMode(pin_.Get(), &mode));
        EXPECT_EQ(c.mode, mode);
        BOOL mirror = 7, flip = 7;
        ASSERT_EQ(S_OK, image_->GetFlip(0, &mirror));
        ASSERT_EQ(S_OK, image_->GetFlip(1, &flip));
        EXPECT_EQ(c.mirror, mirror) << c.mode;
        EXPECT_EQ(c.flip, flip) << c.mode;
    }
    // Refused: an external trigger, unknown bits, and a trigger outside
    // triggered acquisition; the flips stay as they were.
    ASSERT_EQ(S_OK, videoControl_->SetMode(pin_.Get(), VideoControlFlag_FlipVertical));
    EXPECT_EQ(E_INVALIDARG,
              videoControl_->SetMode(pin_.Get(), VideoControlFlag_ExternalTriggerEnable));
    EXPECT_EQ(E_INVALIDARG, videoControl_->SetMode(pin_.Get(), 0x100));
    EXPECT_EQ(VFW_E_WRONG_STATE,
              videoControl_->SetMode(pin_.Get(),
                                     VideoControlFlag_Trigger | VideoControlFlag_FlipHorizontal));
    LONG mode = -1;
    ASSERT_EQ(S_OK, videoControl_->GetMode(pin_.Get(), &mode));
    EXPECT_EQ(VideoControlFlag_FlipVertical, mode);
    ASSERT_EQ(S_OK, videoControl_->SetMode(pin_.Get(), 0));
    EXPECT_EQ(E_POINTER, videoControl_->GetMode(pin_.Get(), nullptr));
}

TEST_F(Controls, FrameRatesFollowTheStreamCaps) {
    int count = 0, size = 0;
    ASSERT_EQ(S_OK, config_->GetNumberOfCapabilities(&count, &size));
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        ASSERT_EQ(S_OK, config_->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)));
        DeleteMediaType(mt);
        const SIZE dimensions = caps.MaxOutputSize;
        LONGLONG fastest = 0;
        ASSERT_EQ(S_OK,
                  videoControl_->GetMaxAvailableFrameRate(pin_.Get(), i, dimensions, &fastest));
        EXPECT_EQ(caps.MinFrameInterval, fastest);
        LONG n = 0;
        ASSERT_EQ(S_OK, videoControl_->GetFrameRateList(pin_.Get(), i, dimensions, &n, nullptr));
        LONGLONG* list = nullptr;
        LONG listed = 0;
        ASSERT_EQ(S_OK, videoControl_->GetFrameRateList(pin_.Get(), i, dimensions, &listed, &list));
        ASSERT_EQ(n, listed);
        ASSERT_GE(listed, 1);
        EXPECT_EQ(caps.MinFrameInterval, list[0]);
        EXPECT_EQ(caps.MaxFrameInterval, list[listed - 1]);
        for (LONG k = 1; k < listed; ++k) EXPECT_GT(list[k], list[k - 1]) << k;
        CoTaskMemFree(list);
        // A size the format does not have, a format that does not exist.
        const SIZE other = {dimensions.cx + 2, dimensions.cy};
        EXPECT_EQ(E_INVALIDARG,
                  videoControl_->GetMaxAvailableFrameRate(pin_.Get(), i, other, &fastest));
        EXPECT_EQ(E_INVALIDARG, videoControl_->GetFrameRateList(pin_.Get(), i, other, &n, nullptr));
    }
    LONGLONG interval = 0;
    LONG n = 0;
    EXPECT_EQ(E_INVALIDARG, videoControl_->GetMaxAvailableFrameRate(pin_.Get(), count,
                                                                    SIZE{640, 480}, &interval));
    EXPECT_EQ(E_INVALIDARG,
              videoControl_->GetFrameRateList(pin_.Get(), -1, SIZE{640, 480}, &n, nullptr));
    EXPECT_EQ(E_POINTER,
              videoControl_->GetFrameRateList(pin_.Get(), 0, SIZE{640, 480}, nullptr, nullptr));
    EXPECT_EQ(E_POINTER,
              videoControl_->GetMaxAvailableFrameRate(pin_.Get(), 0, SIZE{640, 480}, nullptr));
}

TEST_F(Controls, ActualFrameRateWhileStreaming) {
    LONGLONG interval = 0;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, videoControl_->GetCurrentActualFrameRate(pin_.Get(), &interval));
    EXPECT_EQ(E_POINTER, videoControl_->GetCurrentActualFrameRate(pin_.Get(), nullptr));
    RunGraph();
    // Enough frames for the measure to settle: the emulator sends 20 a second.
    ASSERT_TRUE(AwaitSamples(counter_, 30));
    ASSERT_EQ(S_OK, videoControl_->GetCurrentActualFrameRate(pin_.Get(), &interval));
    const double fps = 1e7 / static_cast<double>(interval);
    EXPECT_NEAR(20.0, fps, 2.0) << interval;
    ASSERT_EQ(S_OK, control_->Stop());
    EXPECT_EQ(VFW_E_NOT_RUNNING, videoControl_->GetCurrentActualFrameRate(pin_.Get(), &interval));
}

TEST_F(Controls, SoftwareTriggerGivesOneFramePerSetMode) {
    RunGraph();
    ASSERT_EQ(S_OK, output_->SetFramesPerTrigger(1));
    ASSERT_EQ(S_OK, output_->SetAcquisitionMode(1));
    // A trigger sent once the stream has started again in the new mode is
    // kept for the loop, however late its thread gets to its first wait.
    const int start = counter_.count;
    ASSERT_EQ(S_OK, videoControl_->SetMode(pin_.Get(), VideoControlFlag_Trigger));
    // Counted from the start: the frame may come before the wait begins.
    ASSERT_TRUE(AwaitCount(counter_, start + 1));
    ASSERT_EQ(start + 1, counter_.count.load());
    for (int i = 2; i <= 4; ++i) {
        // The trigger comes with the flips of the same call.
        ASSERT_EQ(S_OK, videoControl_->SetMode(pin_.Get(), VideoControlFlag_Trigger |
                                                               VideoControlFlag_FlipHorizontal));
        ASSERT_TRUE(AwaitCount(counter_, start + i)) << i;
        EXPECT_EQ(start + i, counter_.count.load());
    }
    LONG mode = -1;
    ASSERT_EQ(S_OK, videoControl_->GetMode(pin_.Get(), &mode));
    EXPECT_EQ(VideoControlFlag_FlipHorizontal, mode);
    ASSERT_EQ(S_OK, videoControl_->SetMode(pin_.Get(), 0));
    ASSERT_EQ(S_OK, output_->SetAcquisitionMode(0));
    EXPECT_TRUE(AwaitSamples(counter_, 3));
}

// ---- colour and monochrome cameras ----------------------------------------------------

TEST_F(ColourControls, GainKeepsTheColourBalance) {
    ASSERT_FALSE(Mono());
    ASSERT_EQ(S_OK, image_->SetColorGains(21, 16, 22));
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Gain, 32, VideoProcAmp_Flags_Manual));
    BYTE red = 0, green = 0, blue = 0;
    ASSERT_EQ(S_OK, image_->GetColorGains(&red, &green, &blue));
    EXPECT_EQ(42, red);
    EXPECT_EQ(32, green);
    EXPECT_EQ(44, blue);
    // To the top, where red and blue are clamped, and back.
    LONG a = 0, top = 0, c = 0, d = 0, e = 0;
    ASSERT_EQ(S_OK, procAmp_->GetRange(VideoProcAmp_Gain, &a, &top, &c, &d, &e));
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Gain, top, VideoProcAmp_Flags_Manual));
    ASSERT_EQ(S_OK, image_->GetColorGains(&red, &green, &blue));
    EXPECT_EQ(top, green);
    EXPECT_EQ(red, blue);  // both at their maximum
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Gain, 16, VideoProcAmp_Flags_Manual));
    ASSERT_EQ(S_OK, image_->GetColorGains(&red, &green, &blue));
    EXPECT_EQ(21, red);
    EXPECT_EQ(16, green);
    EXPECT_EQ(22, blue);
}

TEST_F(ColourControls, OneShotWhiteBalanceSettles) {
    ASSERT_FALSE(Mono());
    // Far from white: much more blue than red.
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_WhiteBalance, 40, VideoProcAmp_Flags_Manual));
    RunGraph();
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_WhiteBalance, 0, VideoProcAmp_Flags_Auto));
    LONG flags = 0;
    const LONG started = GetProcAmp(VideoProcAmp_WhiteBalance, &flags);
    EXPECT_EQ(VideoProcAmp_Flags_Auto, flags) << started;
    int frames = 0;
    while (flags == VideoProcAmp_Flags_Auto && frames < 300) {
        ASSERT_TRUE(AwaitSamples(counter_, 1));
        GetProcAmp(VideoProcAmp_WhiteBalance, &flags);
        ++frames;
    }
    ASSERT_EQ(VideoProcAmp_Flags_Manual, flags) << frames << " frames";
    // Settled on gains of its own, with green at 16.
    BYTE red = 0, green = 0, blue = 0;
    ASSERT_EQ(S_OK, image_->GetColorGains(&red, &green, &blue));
    EXPECT_EQ(16, green);
    EXPECT_EQ(blue - red, GetProcAmp(VideoProcAmp_WhiteBalance));
    EXPECT_NE(40, blue - red);
}

TEST_F(MonoControls, ColourControlsAreNotOffered) {
    ASSERT_TRUE(Mono());
    LONG a = 0, b = 0, c = 0, d = 0, e = 0;
    for (LONG p : {VideoProcAmp_Saturation, VideoProcAmp_ColorEnable, VideoProcAmp_WhiteBalance}) {
        EXPECT_EQ(E_PROP_ID_UNSUPPORTED, procAmp_->GetRange(p, &a, &b, &c, &d, &e)) << p;
        EXPECT_EQ(E_PROP_ID_UNSUPPORTED, procAmp_->Set(p, 1, VideoProcAmp_Flags_Manual)) << p;
    }
    EXPECT_EQ(E_PROP_ID_UNSUPPORTED,
              procAmp_->Set(VideoProcAmp_WhiteBalance, 0, VideoProcAmp_Flags_Auto));
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Gain, 30, VideoProcAmp_Flags_Manual));
    BYTE gain = 0;
    ASSERT_EQ(S_OK, exposure_->GetMonoGain(&gain));
    EXPECT_EQ(30, gain);
}

// ---- the store -------------------------------------------------------------------------

// What the second process sets through the standard controls alone.
constexpr LONG kStoredBrightness = 123;
constexpr LONG kStoredContrast = -20;
constexpr LONG kStoredGamma = 150;
constexpr LONG kStoredExposure = 1234;
constexpr LONG kStoredGain = 20;
constexpr LONG kStoredSaturation = 200;

// Run only as the second process of SetInOneProcessStoredForTheNext.
TEST_F(StoreWriter, DISABLED_SetThroughTheStandardControls) {
    const bool mono = Mono();
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Brightness, kStoredBrightness, 0));
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Contrast, kStoredContrast, 0));
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Gamma, kStoredGamma, 0));
    ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Gain, kStoredGain, 0));
    ASSERT_EQ(S_OK, cameraControl_->Set(CameraControl_Exposure, kStoredExposure, 0));
    if (!mono) {
        ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_Saturation, kStoredSaturation, 0));
        ASSERT_EQ(S_OK, procAmp_->Set(VideoProcAmp_ColorEnable, 0, 0));
    }
}

TEST_F(StoredControls, SetInOneProcessStoredForTheNext) {
    const bool mono = Mono();
    // The second process opens the camera, so this one lets go of it first;
    // what it stores is put back as it was found when this test ends.
    SavedKey restore(StoreKey());
    ReleaseFilter();

    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring line = std::wstring(L"\"") + self +
                        L"\" --gtest_also_run_disabled_tests "
                        L"--gtest_filter=StoreWriter.DISABLED_SetThroughTheStandardControls";
    SetEnvironmentVariableW(L"QZ_CONTROLS_CHILD", L"1");
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(0);
    const BOOL started = CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        nullptr, &si, &pi);
    SetEnvironmentVariableW(L"QZ_CONTROLS_CHILD", nullptr);
    ASSERT_TRUE(started);
    DWORD exitCode = 99;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 120000));
    GetExitCodeProcess(pi.hProcess, &exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(0u, exitCode);

    // The store's current parameters as the registry has them now.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER, StoreKey().c_str(), 0, KEY_READ, &key));
    BYTE info[60] = {};
    BYTE effects[40] = {};
    DWORD size = sizeof(info);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"DeviceInfo", nullptr, nullptr, info, &size));
    EXPECT_EQ(60u, size);
    size = sizeof(effects);
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key, L"EffectInfo", nullptr, nullptr, effects, &size));
    RegCloseKey(key);
    USHORT exposureTime = 0;
    std::memcpy(&exposureTime, info + 44, 2);
    float gamma = 0;
    std::memcpy(&gamma, info + 48, 4);
    SHORT contrast = 0;
    std::memcpy(&contrast, info + 56, 2);
    UINT32 flags = 0;
    std::memcpy(&flags, effects, 4);
    EXPECT_EQ(kStoredExposure, exposureTime);
    EXPECT_EQ(kStoredBrightness, info[46]);
    EXPECT_FLOAT_EQ(kStoredGamma / 100.0f, gamma);
    EXPECT_EQ(kStoredContrast, contrast);
    EXPECT_EQ(kStoredGain, mono ? info[43] : info[41]);
    EXPECT_NE(0u, flags & 0x0001);  // gamma
    EXPECT_NE(0u, flags & 0x0004);  // contrast
    EXPECT_EQ(0u, flags & 0x1000);  // no automatic exposure
    if (!mono) {
        EXPECT_EQ(kStoredSaturation, info[52]);
        EXPECT_NE(0u, flags & 0x0008);  // saturation
        EXPECT_NE(0u, flags & 0x0040);  // grey output
    }
}

}  // namespace
