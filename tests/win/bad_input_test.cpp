// Bad input on every COM method of the capture filter, its pin and the
// camera interfaces: null pointers, indexes out of range, wrong-size property
// buffers and malformed media types. Each call must answer a failure code (the
// one the method documents where it has one), never crash, and leave the
// camera, the pin's format and the connection as they were.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <ks.h>
#include <ksmedia.h>

#include "interfaces/qz_camera_interfaces.h"
#include "win_test_support.h"

using qztest::Com;
using qztest::FindPinByDirection;
using qztest::QueryAs;

namespace {

// Any failure: the method has no single documented code for this input.
constexpr HRESULT kAnyFailure = static_cast<HRESULT>(0x8FFFFFFF);

struct BadCall {
    const char* name;
    HRESULT expected;  // kAnyFailure: FAILED() is enough
    std::function<HRESULT()> call;
};

// Everything a host can read back without side effects, as text, so that a
// case that changes anything shows what it changed.
class BadInputTest : public ::testing::Test {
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
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IGraphBuilder, graph_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(filter_.Get(), L"QZ USB Camera"));
        config_ = QueryAs<IAMStreamConfig>(pin_.Get(), IID_IAMStreamConfig);
        props_ = QueryAs<IKsPropertySet>(pin_.Get(), IID_IKsPropertySet);
        dropped_ = QueryAs<IAMDroppedFrames>(pin_.Get(), IID_IAMDroppedFrames);
        image_ = QueryAs<IImageProcessFunction>(filter_.Get(), IID_IImageProcessFunction);
        exposure_ = QueryAs<IExposureFunction>(filter_.Get(), IID_IExposureFunction);
        output_ = QueryAs<IOutputModeFunction>(filter_.Get(), IID_IOutputModeFunction);
        capability_ = QueryAs<ICapabilityFunction>(pin_.Get(), IID_ICapabilityFunction);
        device_ = QueryAs<ICameraDeviceFunction>(pin_.Get(), IID_ICameraDeviceFunction);
        resolution_ = QueryAs<ICameraResolutionFunction>(pin_.Get(), IID_ICameraResolutionFunction);
        procAmp_ = QueryAs<IAMVideoProcAmp>(filter_.Get(), IID_IAMVideoProcAmp);
        cameraControl_ = QueryAs<IAMCameraControl>(filter_.Get(), IID_IAMCameraControl);
        videoControl_ = QueryAs<IAMVideoControl>(filter_.Get(), IID_IAMVideoControl);
        ASSERT_TRUE(config_ && props_ && dropped_ && image_ && exposure_ && output_ &&
                    capability_ && device_ && resolution_ && procAmp_ && cameraControl_ &&
                    videoControl_);
    }
    void TearDown() override {
        if (control_) control_->Stop();
        config_.Reset();
        props_.Reset();
        dropped_.Reset();
        image_.Reset();
        exposure_.Reset();
        output_.Reset();
        capability_.Reset();
        device_.Reset();
        resolution_.Reset();
        procAmp_.Reset();
        cameraControl_.Reset();
        videoControl_.Reset();
        control_.Reset();
        pin_.Reset();
        sinkFilter_.Reset();
        graph_.Reset();
        if (filter_) {
            EXPECT_EQ(0u, filter_.Detach()->Release());
        }
        CoUninitialize();
    }

    void ConnectSink() {
        auto* sink = new qztest::TestSink();
        ASSERT_EQ(S_OK, sink->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(sinkFilter_.Get(), L"sink"));
        auto in = FindPinByDirection(sinkFilter_.Get(), PINDIR_INPUT);
        ASSERT_EQ(S_OK, graph_->ConnectDirect(pin_.Get(), in.Get(), nullptr));
        control_ = QueryAs<IMediaControl>(graph_.Get(), IID_IMediaControl);
    }

    std::string State() {
        std::string s;
        auto add = [&s](const char* name, HRESULT hr, long long value) {
            char text[96];
            if (hr == S_OK)
                std::snprintf(text, sizeof(text), "%s=%lld ", name, value);
            else
                std::snprintf(text, sizeof(text), "%s=(%08lx) ", name,
                              static_cast<unsigned long>(hr));
            s.append(text);
        };
        // The getter runs before its value is read: the value is taken by
        // reference (the arguments of one call are evaluated in no set order).
        auto read = [&add](const char* name, const auto& value, HRESULT hr) {
            add(name, hr, static_cast<long long>(value));
        };
        BYTE r = 0, g = 0, b = 0;
        HRESULT hr = image_->GetColorGains(&r, &g, &b);
        add("gains", hr, r * 65536 + g * 256 + b);
        BOOL on = 0;
        read("gammaOn", on, image_->IsGammaEnabled(&on));
        float f = 0;
        hr = image_->GetGamma(&f);
        add("gamma", hr, std::lround(f * 1000));
        read("contrastOn", on, image_->IsContrastEnabled(&on));
        SHORT c = 0;
        read("contrast", c, image_->GetContrast(&c));
        read("saturationOn", on, image_->IsSaturationEnabled(&on));
        BYTE v = 0;
        read("saturation", v, image_->GetSaturation(&v));
        read("flipX", on, image_->GetFlip(0, &on));
        read("flipY", on, image_->GetFlip(1, &on));
        read("grey", on, image_->GetGreyOutput(&on));
        read("negative", on, image_->GetNegative(&on));
        int n = 0;
        read("speed", n, image_->GetSpeedLevel(&n));
        USHORT e = 0;
        read("exposure", e, exposure_->GetExposureTime(&e));
        read("aeTarget", v, exposure_->GetAutoExposureTarget(&v));
        read("monoGain", v, exposure_->GetMonoGain(&v));
        read("aeOn", on, exposure_->IsAutoExposureEnabled(&on));
        read("mode", n, output_->GetAcquisitionMode(&n));
        read("perTrigger", n, output_->GetFramesPerTrigger(&n));
        read("set", n, capability_->GetParameterSetIndex(&n));
        read("mono", on, capability_->IsMonochrome(&on));
        read("model", n, device_->GetModelIndex(&n));
        read("address", v, device_->GetUsbAddress(&v));
        ResolutionState rs = {};
        hr = resolution_->GetResolution(&rs);
        add("x", hr, rs.x);
        add("y", hr, rs.y);
        add("w", hr, rs.width);
        add("h", hr, rs.height);
        add("roi", hr, rs.isRoi);
        AM_MEDIA_TYPE* mt = nullptr;
        hr = config_->GetFormat(&mt);
        if (hr == S_OK && mt) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
            add("format", hr,
                static_cast<long long>(vih->bmiHeader.biWidth) * 100000 + vih->bmiHeader.biHeight);
            add("image", hr, vih->bmiHeader.biSizeImage);
            DeleteMediaType(mt);
        } else {
            add("format", hr, 0);
        }
        IPin* peer = nullptr;
        hr = pin_->ConnectedTo(&peer);
        add("connected", hr, peer ? 1 : 0);
        if (peer) {
            AM_MEDIA_TYPE cmt = {};
            if (pin_->ConnectionMediaType(&cmt) == S_OK) {
                const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(cmt.pbFormat);
                add("connection", S_OK,
                    static_cast<long long>(vih->bmiHeader.biWidth) * 100000 +
                        vih->bmiHeader.biHeight);
                FreeMediaType(cmt);
            }
            peer->Release();
        }
        LONG value = 0, flags = 0;
        {
            const HRESULT h = procAmp_->Get(VideoProcAmp_Gain, &value, &flags);
            add("procGain", h, value);
        }
        {
            const HRESULT h = cameraControl_->Get(CameraControl_Exposure, &value, &flags);
            add("camExposure", h, value);
        }
        {
            const HRESULT h = videoControl_->GetMode(pin_.Get(), &value);
            add("vcMode", h, value);
        }
        return s;
    }

    void RunTable(const std::vector<BadCall>& cases) {
        const std::string before = State();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const HRESULT hr = c.call();
            if (c.expected == kAnyFailure)
                EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
            else
                EXPECT_EQ(c.expected, hr) << std::hex << hr;
            ASSERT_EQ(before, State());
        }
    }

    bool HasCamera() {
        BOOL mono = 0;
        return capability_->IsMonochrome(&mono) == S_OK;
    }

    Com<IBaseFilter> filter_;
    Com<IPin> pin_;
    Com<IGraphBuilder> graph_;
    Com<IMediaControl> control_;
    Com<IAMStreamConfig> config_;
    Com<IKsPropertySet> props_;
    Com<IAMDroppedFrames> dropped_;
    Com<IImageProcessFunction> image_;
    Com<IExposureFunction> exposure_;
    Com<IOutputModeFunction> output_;
    Com<ICapabilityFunction> capability_;
    Com<ICameraDeviceFunction> device_;
    Com<ICameraResolutionFunction> resolution_;
    Com<IAMVideoProcAmp> procAmp_;
    Com<IAMCameraControl> cameraControl_;
    Com<IAMVideoControl> videoControl_;
    Com<IBaseFilter> sinkFilter_;
};

using BadInput = BadInputTest;

TEST_F(BadInput, FilterMethods) {
    auto filterPages = QueryAs<ISpecifyPropertyPages>(filter_.Get(), IID_ISpecifyPropertyPages);
    ASSERT_TRUE(filterPages);
    IBaseFilter* f = filter_.Get();
    IPin* out = nullptr;
    void* none = nullptr;
    LONG a = 0, b = 0, c = 0, d = 0, e = 0;
    LONGLONG rate = 0;
    LONGLONG* list = nullptr;
    SIZE size = {640, 480};
    // The standard controls refuse a value without looking when there is no
    // camera to ask.
    const HRESULT refused =
        HasCamera() ? E_INVALIDARG : HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    std::vector<BadCall> cases = {
        {"QueryInterface null", E_POINTER,
         [&] { return f->QueryInterface(IID_IUnknown, nullptr); }},
        {"QueryInterface unknown iid", E_NOINTERFACE,
         [&] { return f->QueryInterface(IID_IAMCrossbar, &none); }},
        {"GetClassID null", E_POINTER, [&] { return f->GetClassID(nullptr); }},
        {"EnumPins null", E_POINTER, [&] { return f->EnumPins(nullptr); }},
        {"FindPin null id", kAnyFailure, [&] { return f->FindPin(nullptr, &out); }},
        {"FindPin null out", E_POINTER, [&] { return f->FindPin(L"Capture", nullptr); }},
        {"FindPin unknown", VFW_E_NOT_FOUND, [&] { return f->FindPin(L"Nothing", &out); }},
        {"QueryFilterInfo null", E_POINTER, [&] { return f->QueryFilterInfo(nullptr); }},
        {"QueryVendorInfo null", kAnyFailure, [&] { return f->QueryVendorInfo(nullptr); }},
        {"GetState null", E_POINTER, [&] { return f->GetState(0, nullptr); }},
        {"GetSyncSource null", E_POINTER, [&] { return f->GetSyncSource(nullptr); }},
        {"GetPages null", E_POINTER, [&] { return filterPages->GetPages(nullptr); }},
        {"ProcAmp GetRange null", E_POINTER,
         [&] { return procAmp_->GetRange(VideoProcAmp_Gain, nullptr, &b, &c, &d, &e); }},
        {"ProcAmp GetRange unknown", E_PROP_ID_UNSUPPORTED,
         [&] { return procAmp_->GetRange(999, &a, &b, &c, &d, &e); }},
        {"ProcAmp Get negative id", E_PROP_ID_UNSUPPORTED,
         [&] { return procAmp_->Get(-1, &a, &b); }},
        {"ProcAmp Get null", E_POINTER,
         [&] { return procAmp_->Get(VideoProcAmp_Gain, nullptr, &b); }},
        {"ProcAmp Set out of range", refused,
         [&] { return procAmp_->Set(VideoProcAmp_Gain, 100000, VideoProcAmp_Flags_Manual); }},
        {"ProcAmp Set unknown flag", refused,
         [&] { return procAmp_->Set(VideoProcAmp_Gamma, 100, 0x40); }},
        {"CameraControl GetRange null", E_POINTER,
         [&] { return cameraControl_->GetRange(CameraControl_Exposure, &a, nullptr, &c, &d, &e); }},
        {"CameraControl Set out of range", refused,
         [&] {
             return cameraControl_->Set(CameraControl_Exposure, -5, CameraControl_Flags_Manual);
         }},
        {"CameraControl Get unknown", E_PROP_ID_UNSUPPORTED,
         [&] { return cameraControl_->Get(CameraControl_Zoom, &a, &b); }},
        {"VideoControl GetCaps null pin", kAnyFailure,
         [&] { return videoControl_->GetCaps(nullptr, &a); }},
        {"VideoControl GetCaps null", E_POINTER,
         [&] { return videoControl_->GetCaps(pin_.Get(), nullptr); }},
        {"VideoControl GetMode null", E_POINTER,
         [&] { return videoControl_->GetMode(pin_.Get(), nullptr); }},
        {"VideoControl SetMode null pin", kAnyFailure,
         [&] { return videoControl_->SetMode(nullptr, 0); }},
        {"VideoControl SetMode unknown flags", kAnyFailure,
         [&] { return videoControl_->SetMode(pin_.Get(), 0x1000); }},
        {"VideoControl rate null", E_POINTER,
         [&] { return videoControl_->GetCurrentActualFrameRate(pin_.Get(), nullptr); }},
        {"VideoControl rate unconnected", VFW_E_NOT_CONNECTED,
         [&] { return videoControl_->GetCurrentActualFrameRate(pin_.Get(), &rate); }},
        {"VideoControl max rate index -1", kAnyFailure,
         [&] { return videoControl_->GetMaxAvailableFrameRate(pin_.Get(), -1, size, &rate); }},
        {"VideoControl max rate index 99", kAnyFailure,
         [&] { return videoControl_->GetMaxAvailableFrameRate(pin_.Get(), 99, size, &rate); }},
        {"VideoControl max rate null", E_POINTER,
         [&] { return videoControl_->GetMaxAvailableFrameRate(pin_.Get(), 0, size, nullptr); }},
        {"VideoControl rate list index 99", kAnyFailure,
         [&] { return videoControl_->GetFrameRateList(pin_.Get(), 99, size, &a, &list); }},
        {"VideoControl rate list null count", E_POINTER,
         [&] { return videoControl_->GetFrameRateList(pin_.Get(), 0, size, nullptr, &list); }},
        {"VideoControl rate list foreign size", kAnyFailure,
         [&] {
             SIZE odd = {-1, 7};
             return videoControl_->GetFrameRateList(pin_.Get(), 0, odd, &a, &list);
         }},
    };
    RunTable(cases);
    EXPECT_EQ(nullptr, list);
}

TEST_F(BadInput, PinMethods) {
    auto pinPages = QueryAs<ISpecifyPropertyPages>(pin_.Get(), IID_ISpecifyPropertyPages);
    auto quality = QueryAs<IQualityControl>(pin_.Get(), IID_IQualityControl);
    ASSERT_TRUE(pinPages && quality);
    IPin* p = pin_.Get();
    IPin* peer = nullptr;
    AM_MEDIA_TYPE mt = {};
    ULONG count = 0;
    long n = 0;
    int caps = 0, capsSize = 0;
    AM_MEDIA_TYPE* got = nullptr;
    BYTE capsBuffer[256] = {};
    GUID category = {};
    DWORD returned = 0, support = 0;
    BYTE small[15] = {};
    int offered = 0;
    config_->GetNumberOfCapabilities(&offered, &capsSize);
    std::vector<BadCall> cases = {
        {"Connect null", E_POINTER, [&] { return p->Connect(nullptr, nullptr); }},
        {"ReceiveConnection on an output", E_UNEXPECTED,
         [&] { return p->ReceiveConnection(p, &mt); }},
        {"ConnectedTo null", E_POINTER, [&] { return p->ConnectedTo(nullptr); }},
        {"ConnectedTo unconnected", VFW_E_NOT_CONNECTED, [&] { return p->ConnectedTo(&peer); }},
        {"ConnectionMediaType null", E_POINTER, [&] { return p->ConnectionMediaType(nullptr); }},
        {"ConnectionMediaType unconnected", VFW_E_NOT_CONNECTED,
         [&] { return p->ConnectionMediaType(&mt); }},
        {"QueryPinInfo null", E_POINTER, [&] { return p->QueryPinInfo(nullptr); }},
        {"QueryDirection null", E_POINTER, [&] { return p->QueryDirection(nullptr); }},
        {"QueryId null", E_POINTER, [&] { return p->QueryId(nullptr); }},
        {"QueryAccept null", E_POINTER, [&] { return p->QueryAccept(nullptr); }},
        {"EnumMediaTypes null", E_POINTER, [&] { return p->EnumMediaTypes(nullptr); }},
        {"QueryInternalConnections null count", E_NOTIMPL,
         [&] { return p->QueryInternalConnections(nullptr, nullptr); }},
        {"GetPages null", E_POINTER, [&] { return pinPages->GetPages(nullptr); }},
        {"Notify", E_NOTIMPL, [&] { return quality->Notify(filter_.Get(), Quality{}); }},
        {"GetFormat null", E_POINTER, [&] { return config_->GetFormat(nullptr); }},
        {"GetNumberOfCapabilities null", E_POINTER,
         [&] { return config_->GetNumberOfCapabilities(nullptr, &capsSize); }},
        {"GetStreamCaps null type", S_FALSE,
         [&] { return config_->GetStreamCaps(0, nullptr, capsBuffer); }},
        {"GetStreamCaps -1", S_FALSE, [&] { return config_->GetStreamCaps(-1, &got, capsBuffer); }},
        {"GetStreamCaps past the offered", S_FALSE,
         [&] { return config_->GetStreamCaps(offered, &got, capsBuffer); }},
        {"GetStreamCaps huge", S_FALSE,
         [&] { return config_->GetStreamCaps(0x7fffffff, &got, capsBuffer); }},
        {"GetStreamCaps most negative", S_FALSE,
         [&] { return config_->GetStreamCaps(INT_MIN, &got, capsBuffer); }},
        {"Ks Get other set", E_PROP_SET_UNSUPPORTED,
         [&] {
             return props_->Get(IID_IAMVideoProcAmp, 0, nullptr, 0, &category, sizeof(category),
                                &returned);
         }},
        {"Ks Get other id", E_PROP_ID_UNSUPPORTED,
         [&] {
             return props_->Get(AMPROPSETID_Pin, 1, nullptr, 0, &category, sizeof(category),
                                &returned);
         }},
        {"Ks Get both null", E_POINTER,
         [&] {
             return props_->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr,
                                sizeof(category), nullptr);
         }},
        {"Ks Get 15 bytes", E_UNEXPECTED,
         [&] {
             return props_->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, small,
                                sizeof(small), &returned);
         }},
        {"Ks Get 0 bytes", E_UNEXPECTED,
         [&] {
             return props_->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, small, 0,
                                nullptr);
         }},
        {"Ks Set", E_NOTIMPL,
         [&] {
             return props_->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                                sizeof(category));
         }},
        {"Ks QuerySupported other set", E_PROP_SET_UNSUPPORTED,
         [&] { return props_->QuerySupported(GUID_NULL, 0, &support); }},
        {"Ks QuerySupported other id", E_PROP_ID_UNSUPPORTED,
         [&] { return props_->QuerySupported(AMPROPSETID_Pin, 7, &support); }},
        {"GetNumDropped null", E_POINTER, [&] { return dropped_->GetNumDropped(nullptr); }},
        {"GetNumNotDropped null", E_POINTER, [&] { return dropped_->GetNumNotDropped(nullptr); }},
        {"GetAverageFrameSize null", E_POINTER,
         [&] { return dropped_->GetAverageFrameSize(nullptr); }},
        {"GetDroppedInfo", E_NOTIMPL, [&] { return dropped_->GetDroppedInfo(-1, &n, &n); }},
    };
    RunTable(cases);
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(0, std::memcmp(small, std::vector<BYTE>(sizeof(small)).data(), sizeof(small)));
    (void)count;
    (void)caps;
}

// The camera interfaces: null outputs, values outside every model's range,
// unknown axes, modes, sets and addresses.
TEST_F(BadInput, CameraInterfaceMethods) {
    const HRESULT denied = E_ACCESSDENIED;
    BYTE byteOut = 0;
    int intOut = 0;
    BYTE serial[64] = {};
    std::vector<BadCall> cases = {
        {"GetColorGains null", denied,
         [&] { return image_->GetColorGains(nullptr, nullptr, nullptr); }},
        {"GetColorGains one null", denied,
         [&] { return image_->GetColorGains(&byteOut, nullptr, &byteOut); }},
        {"IsGammaEnabled null", denied, [&] { return image_->IsGammaEnabled(nullptr); }},
        {"GetGamma null", denied, [&] { return image_->GetGamma(nullptr); }},
        {"IsContrastEnabled null", denied, [&] { return image_->IsContrastEnabled(nullptr); }},
        {"GetContrast null", denied, [&] { return image_->GetContrast(nullptr); }},
        {"IsSaturationEnabled null", denied, [&] { return image_->IsSaturationEnabled(nullptr); }},
        {"GetSaturation null", denied, [&] { return image_->GetSaturation(nullptr); }},
        {"GetFlip null", denied, [&] { return image_->GetFlip(0, nullptr); }},
        {"GetGreyOutput null", denied, [&] { return image_->GetGreyOutput(nullptr); }},
        {"GetNegative null", denied, [&] { return image_->GetNegative(nullptr); }},
        {"SetSpeedLevel -1", denied, [&] { return image_->SetSpeedLevel(-1); }},
        {"SetSpeedLevel 99", denied, [&] { return image_->SetSpeedLevel(99); }},
        {"GetSpeedLevel null", denied, [&] { return image_->GetSpeedLevel(nullptr); }},
        {"GetFrameRate null", denied, [&] { return image_->GetFrameRate(nullptr); }},
        {"GetExposureTime null", denied, [&] { return exposure_->GetExposureTime(nullptr); }},
        {"GetAutoExposureTarget null", denied,
         [&] { return exposure_->GetAutoExposureTarget(nullptr); }},
        {"GetMonoGain null", denied, [&] { return exposure_->GetMonoGain(nullptr); }},
        {"IsAutoExposureEnabled null", denied,
         [&] { return exposure_->IsAutoExposureEnabled(nullptr); }},
        {"SetAcquisitionMode -1", denied, [&] { return output_->SetAcquisitionMode(-1); }},
        {"SetAcquisitionMode 2", denied, [&] { return output_->SetAcquisitionMode(2); }},
        {"SetAcquisitionMode huge", denied, [&] { return output_->SetAcquisitionMode(INT_MAX); }},
        {"GetAcquisitionMode null", denied, [&] { return output_->GetAcquisitionMode(nullptr); }},
        {"SetFramesPerTrigger -1", denied, [&] { return output_->SetFramesPerTrigger(-1); }},
        {"GetFramesPerTrigger null", denied, [&] { return output_->GetFramesPerTrigger(nullptr); }},
        {"SoftwareTrigger outside triggered", denied, [&] { return output_->SoftwareTrigger(); }},
        {"GetCapability null", denied, [&] { return capability_->GetCapability(nullptr); }},
        {"IsMonochrome null", denied, [&] { return capability_->IsMonochrome(nullptr); }},
        {"GetParameterSetIndex null", denied,
         [&] { return capability_->GetParameterSetIndex(nullptr); }},
        {"LoadParameterSet -1", denied, [&] { return capability_->LoadParameterSet(-1); }},
        {"LoadParameterSet 4", denied, [&] { return capability_->LoadParameterSet(4); }},
        {"LoadParameterSet huge", denied, [&] { return capability_->LoadParameterSet(INT_MAX); }},
        {"SaveParameterSet -1", denied, [&] { return capability_->SaveParameterSet(-1); }},
        {"SaveParameterSet 4", denied, [&] { return capability_->SaveParameterSet(4); }},
        {"SaveParameterSet most negative", denied,
         [&] { return capability_->SaveParameterSet(INT_MIN); }},
        {"GetModelIndex null", denied, [&] { return device_->GetModelIndex(nullptr); }},
        {"SetSerialNumber null data", denied,
         [&] { return device_->SetSerialNumber(nullptr, 8, &intOut); }},
        {"SetSerialNumber negative length", denied,
         [&] { return device_->SetSerialNumber(serial, -1, &intOut); }},
        {"GetSerialNumber null data", denied,
         [&] { return device_->GetSerialNumber(nullptr, 32, &intOut); }},
        {"GetSerialNumber negative length", denied,
         [&] { return device_->GetSerialNumber(serial, -5, &intOut); }},
        {"GetSerialNumber most negative length", denied,
         [&] { return device_->GetSerialNumber(serial, INT_MIN, &intOut); }},
        {"EnumerateCameras null callback", denied,
         [&] { return device_->EnumerateCameras(nullptr, nullptr); }},
        {"GetUsbAddress null", denied, [&] { return device_->GetUsbAddress(nullptr); }},
        {"GetResolutionPresets null count", denied,
         [&] { return resolution_->GetResolutionPresets(nullptr, nullptr); }},
        {"SetResolution null", denied, [&] { return resolution_->SetResolution(nullptr); }},
        {"GetResolution null", denied, [&] { return resolution_->GetResolution(nullptr); }},
    };
    // Windows and presets the camera cannot take: each is refused. A preset
    // is asked for with isRoi 0 and its index in the low byte of x.
    const ResolutionState windows[] = {
        {0, 0, -320, 240, 1},
        {0, 0, 320, -240, 1},
        {0, 0, 0, 0, 1},
        {0, 0, 321, 241, 1},
        {0, 0, 0x7fffffff, 0x7fffffff, 1},
        {-8, -8, 320, 240, 1},
        {100000, 0, 320, 240, 1},
        {0x7ffffff0, 0x7ffffff0, 64, 64, 1},
        {99, 0, 0, 0, 0},
        {255, 0, 0, 0, 0},
        {0, 0, 320, 240, 77},
    };
    for (const auto& w : windows) {
        cases.push_back({"SetResolution bad window", denied,
                         [this, w] { return resolution_->SetResolution(&w); }});
    }
    if (!HasCamera()) {
        // Without a camera the list still answers; everything else is refused.
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [](const BadCall& c) {
                                       return std::string(c.name) ==
                                              "EnumerateCameras null callback";
                                   }),
                    cases.end());
    }
    RunTable(cases);
    EXPECT_EQ(0, byteOut);
    EXPECT_EQ(0, intOut);
}

// Malformed and foreign media types through SetFormat and QueryAccept, on the
// unconnected pin and on a connected one: each is refused and the format and
// the connection stay.
TEST_F(BadInput, MalformedMediaTypes) {
    AM_MEDIA_TYPE* current = nullptr;
    ASSERT_EQ(S_OK, config_->GetFormat(&current));
    ASSERT_GE(current->cbFormat, sizeof(VIDEOINFOHEADER));
    const VIDEOINFOHEADER base = *reinterpret_cast<const VIDEOINFOHEADER*>(current->pbFormat);
    const AM_MEDIA_TYPE baseType = *current;

    struct TypeCase {
        const char* name;
        std::function<void(AM_MEDIA_TYPE*, VIDEOINFOHEADER*)> damage;
        bool refusedBySetFormat;       // false: accepted as the current size, which changes nothing
        bool wellFormed = false;       // an RGB24 video type a pin without a camera takes
        bool sameFormatBlock = false;  // the current type but for a field outside the format
        bool twin = false;             // the RGB32 twin of the current type
    };
    const TypeCase types[] = {
        {"null format block", [](AM_MEDIA_TYPE* mt, VIDEOINFOHEADER*) { mt->pbFormat = nullptr; },
         true},
        {"no format block",
         [](AM_MEDIA_TYPE* mt, VIDEOINFOHEADER*) {
             mt->pbFormat = nullptr;
             mt->cbFormat = 0;
         },
         true},
        {"format block too small", [](AM_MEDIA_TYPE* mt, VIDEOINFOHEADER*) { mt->cbFormat = 40; },
         true},
        {"format block of one byte", [](AM_MEDIA_TYPE* mt, VIDEOINFOHEADER*) { mt->cbFormat = 1; },
         true},
        {"VideoInfo2 format type",
         [](AM_MEDIA_TYPE* mt, VIDEOINFOHEADER*) { mt->formattype = FORMAT_VideoInfo2; }, true},
        {"no format type", [](AM_MEDIA_TYPE* mt, VIDEOINFOHEADER*) { mt->formattype = GUID_NULL; },
         true},
        {"audio", [](AM_MEDIA_TYPE* mt, VIDEOINFOHEADER*) { mt->majortype = MEDIATYPE_Audio; },
         true},
        {"YUY2",
         [](AM_MEDIA_TYPE* mt, VIDEOINFOHEADER* v) {
             mt->subtype = MEDIASUBTYPE_YUY2;
             v->bmiHeader.biBitCount = 16;
             v->bmiHeader.biCompression = MAKEFOURCC('Y', 'U', 'Y', '2');
         },
         true},
        {"RGB32",
         [](AM_MEDIA_TYPE* mt, VIDEOINFOHEADER* v) {
             mt->subtype = MEDIASUBTYPE_RGB32;
             v->bmiHeader.biBitCount = 32;
             v->bmiHeader.biSizeImage =
                 static_cast<DWORD>(v->bmiHeader.biWidth * 4 * v->bmiHeader.biHeight);
         },
         true, false, false, true},
        {"RGB32 of 24 bits",
         [](AM_MEDIA_TYPE* mt, VIDEOINFOHEADER*) { mt->subtype = MEDIASUBTYPE_RGB32; }, true},
        {"24 bits with bit fields",
         [](AM_MEDIA_TYPE*, VIDEOINFOHEADER* v) { v->bmiHeader.biCompression = BI_BITFIELDS; },
         true},
        {"8 bits under RGB24",
         [](AM_MEDIA_TYPE*, VIDEOINFOHEADER* v) { v->bmiHeader.biBitCount = 8; }, true},
        {"top-down",
         [](AM_MEDIA_TYPE*, VIDEOINFOHEADER* v) { v->bmiHeader.biHeight = -v->bmiHeader.biHeight; },
         true},
        {"negative width",
         [](AM_MEDIA_TYPE*, VIDEOINFOHEADER* v) { v->bmiHeader.biWidth = -v->bmiHeader.biWidth; },
         true},
        {"zero size",
         [](AM_MEDIA_TYPE*, VIDEOINFOHEADER* v) {
             v->bmiHeader.biWidth = 0;
             v->bmiHeader.biHeight = 0;
         },
         true},
        {"odd size",
         [](AM_MEDIA_TYPE*, VIDEOINFOHEADER* v) {
             v->bmiHeader.biWidth = 641;
             v->bmiHeader.biHeight = 479;
         },
         true, true},
        {"huge size",
         [](AM_MEDIA_TYPE*, VIDEOINFOHEADER* v) {
             v->bmiHeader.biWidth = 0x7fffffff;
             v->bmiHeader.biHeight = 0x7fffffff;
         },
         true},
        {"most negative size",
         [](AM_MEDIA_TYPE*, VIDEOINFOHEADER* v) {
             v->bmiHeader.biWidth = LONG_MIN;
             v->bmiHeader.biHeight = LONG_MIN;
         },
         true},
        {"header size 0", [](AM_MEDIA_TYPE*, VIDEOINFOHEADER* v) { v->bmiHeader.biSize = 0; },
         false, true},
        {"image size 0", [](AM_MEDIA_TYPE*, VIDEOINFOHEADER* v) { v->bmiHeader.biSizeImage = 0; },
         false, true},
        {"image size huge",
         [](AM_MEDIA_TYPE*, VIDEOINFOHEADER* v) { v->bmiHeader.biSizeImage = 0xffffffffu; }, false,
         true},
        {"sample size huge",
         [](AM_MEDIA_TYPE* mt, VIDEOINFOHEADER*) { mt->lSampleSize = 0xffffffffu; }, false, true,
         true},
    };

    auto runAll = [&](const char* where) {
        std::vector<BadCall> cases;
        std::deque<std::string> names;
        // Each case owns its damaged copy for the length of the table.
        std::vector<std::vector<BYTE>> blocks;
        std::vector<AM_MEDIA_TYPE> typeCopies;
        blocks.reserve(std::size(types));
        typeCopies.reserve(std::size(types));
        for (const auto& t : types) {
            blocks.emplace_back(std::max<size_t>(baseType.cbFormat, sizeof(VIDEOINFOHEADER)));
            std::memcpy(blocks.back().data(), current->pbFormat, baseType.cbFormat);
            typeCopies.push_back(baseType);
            AM_MEDIA_TYPE* mt = &typeCopies.back();
            mt->pbFormat = blocks.back().data();
            mt->pUnk = nullptr;
            t.damage(mt, reinterpret_cast<VIDEOINFOHEADER*>(blocks.back().data()));
            const std::string name = std::string(where) + ": " + t.name;
            // A pin with a camera takes only its own type, and unconnected
            // its twins; one without takes any well-formed RGB24 or RGB32
            // video type.
            const bool unconnected = std::strcmp(where, "unconnected") == 0;
            const HRESULT accepted = t.sameFormatBlock || (t.wellFormed && !HasCamera()) ||
                                             (t.twin && (unconnected || !HasCamera()))
                                         ? S_OK
                                         : S_FALSE;
            cases.push_back({names.emplace_back("QueryAccept " + name).c_str(), accepted,
                             [this, mt] { return pin_->QueryAccept(mt); }});
            if (t.refusedBySetFormat) {
                cases.push_back({names.emplace_back("SetFormat " + name).c_str(), kAnyFailure,
                                 [this, mt] { return config_->SetFormat(mt); }});
            } else {
                // Fields a host may leave stale: taken as the current size
                // or refused, and in either case nothing changes.
                cases.push_back({names.emplace_back("SetFormat " + name).c_str(), S_OK, [this, mt] {
                                     HRESULT hr = config_->SetFormat(mt);
                                     return FAILED(hr) ? S_OK : hr;
                                 }});
            }
        }
        cases.push_back(
            {"SetFormat null", E_POINTER, [this] { return config_->SetFormat(nullptr); }});
        RunTable(cases);
    };
    runAll("unconnected");
    ASSERT_NO_FATAL_FAILURE(ConnectSink());
    runAll("connected");
    control_->Pause();
    runAll("paused");
    control_->Stop();
    (void)base;
    DeleteMediaType(current);
}

}  // namespace
