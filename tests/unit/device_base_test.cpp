// The common device implementation over the emulated camera: the rules of
// every operation (no channel, variant, null pointer, compare-before-send,
// closed camera, failed request), effect flags, tone values, the window
// check, resolution, serial number and lifecycle.
#include <gtest/gtest.h>

#include <cstring>

#include "device/device_base.h"
#include "device/discovery/model_registry.h"
#include "device/result_codes.h"
#include "device/acquisition/frame_conversion.h"
#include "device_test_support.h"

namespace qz::test {
namespace {

// A device on one emulated camera, with the pauses of mode changes recorded
// instead of waited for.
struct Device {
    explicit Device(std::string_view cameras) {
        EXPECT_TRUE(bus.Configure(cameras));
        camera = bus.Camera(0);
        pauses = std::make_unique<PauseRecorder>(camera.get());
        auto opened = OpenChannel(bus);
        EXPECT_TRUE(opened);
        if (opened) opened->SetPauseFunction(pauses->Function());
        channel = opened.get();
        device = new TestDevice(opened.release());
    }
    ~Device() {
        if (device) device->Release();
    }
    // Brings the device into service with the given block as its store.
    void Initialize(const DeviceInfo& block) {
        device->store.info = block;
        ASSERT_EQ(device->Initialize(), kResultOk);
        camera->ClearRequestLog();
    }
    std::vector<std::string> Wire() const { return Labels(camera->RequestLog()); }

    emu::EmulatedBus bus;
    std::shared_ptr<emu::EmulatedCamera> camera;
    std::unique_ptr<PauseRecorder> pauses;
    CCameraChannel* channel = nullptr;
    TestDevice* device = nullptr;
};

// ---- lifecycle ------------------------------------------------------------------------------

TEST(DeviceLifecycle, ConstructionEnablesAndDestructionDisablesThenCloses) {
    emu::EmulatedBus bus;
    ASSERT_TRUE(bus.Configure("500D-C"));
    auto camera = bus.Camera(0);
    auto channel = OpenChannel(bus);
    ASSERT_TRUE(channel);
    camera->ClearRequestLog();
    auto* device = new TestDevice(channel.release());
    auto log = camera->RequestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request, 0xB9);
    EXPECT_EQ(log[0].Payload(), std::vector<u8>{1});
    EXPECT_TRUE(camera->State().enabled);
    EXPECT_EQ(device->refCount.load(), 1);
    EXPECT_EQ(device->transferTimeoutMs.load(), 300);
    EXPECT_EQ(device->stopRequested.load(), 0);
    EXPECT_EQ(device->frameMeans.load(), 0u);
    EXPECT_EQ(device->outputWidth.load(), 0);
    EXPECT_EQ(device->binMode.load(), 0);
    EXPECT_EQ(device->defectCount, 0);
    EXPECT_FALSE(device->triggerEvent.TryWait());
    EXPECT_EQ(device->IsStopRequested(), 0);
    device->stopRequested.store(1);
    EXPECT_EQ(device->IsStopRequested(), 1);

    EXPECT_EQ(device->AddRef(), 2);
    EXPECT_EQ(device->Release(), 1);
    EXPECT_EQ(camera->RequestLog().size(), 1u);  // still alive
    EXPECT_EQ(device->Release(), 0);
    log = camera->RequestLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].request, 0xB9);
    EXPECT_EQ(log[1].Payload(), std::vector<u8>{0});
    EXPECT_FALSE(camera->State().enabled);
}

TEST(DeviceLifecycle, InitializeAppliesTheStoreOnAnOpenChannel) {
    Device d("36D-C");
    d.device->store.info = DefaultBlock36D();
    EXPECT_EQ(d.device->Initialize(), kResultOk);
    EXPECT_EQ(d.device->applyCalls, 1);
    EXPECT_EQ(d.channel->mirror, &d.device->store.info);
    u16 exposure = 0;
    EXPECT_EQ(d.device->GetExposureTime(&exposure), kResultOk);
    EXPECT_EQ(exposure, 479);

    // A closed channel is not brought into service.
    d.channel->Close();
    EXPECT_EQ(d.device->Initialize(), kResultNotOpen);
    EXPECT_EQ(d.device->applyCalls, 1);
}

TEST(DeviceLifecycle, IdentityFromTheChannel) {
    Device d("500D-M");
    EXPECT_EQ(d.device->IsMonochrome(), 1);
    EXPECT_EQ(d.device->GetUsbAddress(), 1);
    EXPECT_NE(d.device->GetDeviceHandle(), nullptr);
    EXPECT_EQ(d.device->GetDeviceHandle(), d.channel->DeviceHandle());
    int index = -1;
    EXPECT_EQ(d.device->GetModelIndex(&index), kResultOk);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(d.device->GetModelIndex(nullptr), kResultInvalidArgument);
    Device c("36D-C");
    EXPECT_EQ(c.device->IsMonochrome(), 0);
}

// ---- a device object without channel --------------------------------------------------------

TEST(DeviceWithoutChannel, IdentityDefaultsAndEveryCodeIsNoChannel) {
    auto* device = new TestDevice(nullptr);
    EXPECT_EQ(device->IsMonochrome(), 1);
    EXPECT_EQ(device->GetUsbAddress(), 0);
    EXPECT_EQ(device->GetDeviceHandle(), nullptr);
    EXPECT_EQ(device->Initialize(), kResultNotOpen);
    EXPECT_EQ(device->applyCalls, 0);
    u32 geometry[kSensorGeometryFields] = {};
    EXPECT_EQ(device->GetSensorGeometry(geometry), 0);
    EXPECT_EQ(device->IsStopRequested(), 0);

    int i = 0;
    u8 b8 = 0, g8 = 0, r8 = 0;
    u16 u = 0;
    i16 s = 0;
    float f = 0;
    u8 data[8] = {};
    ResolutionState state{};
    state.isRoi = 1;
    using Op = std::function<int(TestDevice&)>;
    const std::vector<std::pair<const char*, Op>> ops = {
        {"GetModelIndex", [&](TestDevice& x) { return x.GetModelIndex(&i); }},
        {"SetSerialNumber", [&](TestDevice& x) { return x.SetSerialNumber(data, 8, &i); }},
        {"GetSerialNumber", [&](TestDevice& x) { return x.GetSerialNumber(data, 8, &i); }},
        {"GetFrameSize", [&](TestDevice& x) { return x.GetFrameSize(&i, &i); }},
        {"SetResolution", [&](TestDevice& x) { return x.SetResolution(&state); }},
        {"GetResolution", [&](TestDevice& x) { return x.GetResolution(&state); }},
        {"SetPixelType", [&](TestDevice& x) { return x.SetPixelType(10); }},
        {"GetPixelType", [&](TestDevice& x) { return x.GetPixelType(&i); }},
        {"SetSpeedLevel", [&](TestDevice& x) { return x.SetSpeedLevel(1); }},
        {"GetSpeedLevel", [&](TestDevice& x) { return x.GetSpeedLevel(&i); }},
        {"SetFrameRate", [&](TestDevice& x) { return x.SetFrameRate(0.5f); }},
        {"GetFrameRate", [&](TestDevice& x) { return x.GetFrameRate(&f); }},
        {"SetAcquisitionMode", [&](TestDevice& x) { return x.SetAcquisitionMode(1); }},
        {"GetAcquisitionMode", [&](TestDevice& x) { return x.GetAcquisitionMode(&i); }},
        {"SetFramesPerTrigger", [&](TestDevice& x) { return x.SetFramesPerTrigger(2); }},
        {"GetFramesPerTrigger", [&](TestDevice& x) { return x.GetFramesPerTrigger(&i); }},
        {"SoftwareTrigger", [&](TestDevice& x) { return x.SoftwareTrigger(); }},
        {"SetExposureTime", [&](TestDevice& x) { return x.SetExposureTime(100); }},
        {"GetExposureTime", [&](TestDevice& x) { return x.GetExposureTime(&u); }},
        {"SetAutoExposureTarget", [&](TestDevice& x) { return x.SetAutoExposureTarget(90); }},
        {"GetAutoExposureTarget", [&](TestDevice& x) { return x.GetAutoExposureTarget(&b8); }},
        {"SetColorGains", [&](TestDevice& x) { return x.SetColorGains(1, 2, 3); }},
        {"GetColorGains", [&](TestDevice& x) { return x.GetColorGains(&r8, &g8, &b8); }},
        {"SetMonoGain", [&](TestDevice& x) { return x.SetMonoGain(9); }},
        {"GetMonoGain", [&](TestDevice& x) { return x.GetMonoGain(&b8); }},
        {"EnableGamma", [&](TestDevice& x) { return x.EnableGamma(1); }},
        {"IsGammaEnabled", [&](TestDevice& x) { return x.IsGammaEnabled(&i); }},
        {"SetGamma", [&](TestDevice& x) { return x.SetGamma(2.0f); }},
        {"GetGamma", [&](TestDevice& x) { return x.GetGamma(&f); }},
        {"EnableBrightness", [&](TestDevice& x) { return x.EnableBrightness(1); }},
        {"IsBrightnessEnabled", [&](TestDevice& x) { return x.IsBrightnessEnabled(&i); }},
        {"SetBrightness", [&](TestDevice& x) { return x.SetBrightness(5); }},
        {"GetBrightness", [&](TestDevice& x) { return x.GetBrightness(&s); }},
        {"EnableContrast", [&](TestDevice& x) { return x.EnableContrast(1); }},
        {"IsContrastEnabled", [&](TestDevice& x) { return x.IsContrastEnabled(&i); }},
        {"SetContrast", [&](TestDevice& x) { return x.SetContrast(5); }},
        {"GetContrast", [&](TestDevice& x) { return x.GetContrast(&s); }},
        {"EnableSaturation", [&](TestDevice& x) { return x.EnableSaturation(1); }},
        {"IsSaturationEnabled", [&](TestDevice& x) { return x.IsSaturationEnabled(&i); }},
        {"SetSaturation", [&](TestDevice& x) { return x.SetSaturation(5); }},
        {"GetSaturation", [&](TestDevice& x) { return x.GetSaturation(&b8); }},
        {"SetFlip", [&](TestDevice& x) { return x.SetFlip(0, 1); }},
        {"GetFlip", [&](TestDevice& x) { return x.GetFlip(0, &i); }},
        {"SetGreyOutput", [&](TestDevice& x) { return x.SetGreyOutput(1); }},
        {"GetGreyOutput", [&](TestDevice& x) { return x.GetGreyOutput(&i); }},
        {"SetNegative", [&](TestDevice& x) { return x.SetNegative(1); }},
        {"GetNegative", [&](TestDevice& x) { return x.GetNegative(&i); }},
        {"SetWhiteBalanceActive", [&](TestDevice& x) { return x.SetWhiteBalanceActive(1); }},
        {"IsWhiteBalanceActive", [&](TestDevice& x) { return x.IsWhiteBalanceActive(&i); }},
        {"EnableAutoExposure", [&](TestDevice& x) { return x.EnableAutoExposure(1); }},
        {"IsAutoExposureEnabled", [&](TestDevice& x) { return x.IsAutoExposureEnabled(&i); }},
        {"SetReservedEffect", [&](TestDevice& x) { return x.SetReservedEffect(1); }},
        {"GetReservedEffect", [&](TestDevice& x) { return x.GetReservedEffect(&i); }},
        {"LoadDefaultParameters", [&](TestDevice& x) { return x.LoadDefaultParameters(); }},
        {"GetParameterSetIndex", [&](TestDevice& x) { return x.GetParameterSetIndex(&i); }},
        {"LoadParameterSet", [&](TestDevice& x) { return x.LoadParameterSet(0); }},
        {"SaveParameterSet", [&](TestDevice& x) { return x.SaveParameterSet(0); }},
    };
    for (const auto& [name, op] : ops) EXPECT_EQ(op(*device), kResultNoChannel) << name;
    EXPECT_EQ(device->Release(), 0);
}

// ---- effect flags -----------------------------------------------------------------------------

struct FlagCase {
    const char* name;
    u32 flag;
    bool colorOnly;
    int (CDeviceBase::*set)(int);
    int (CDeviceBase::*get)(int*);
};

class EffectFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(EffectFlags, SetterAndGetterOnBothVariants) {
    const FlagCase& c = GetParam();
    for (const char* cameras : {"36D-C", "36D-M"}) {
        SCOPED_TRACE(cameras);
        Device d(cameras);
        d.Initialize(DefaultBlock36D());
        d.device->store.effects.effectFlags = 0;
        auto* device = static_cast<CDeviceBase*>(d.device);
        int on = 7;
        if (c.colorOnly && d.device->IsMonochrome()) {
            EXPECT_EQ((device->*c.set)(1), kResultNotSupported);
            EXPECT_EQ((device->*c.get)(&on), kResultNotSupported);
            EXPECT_EQ(on, 7);  // not written
            EXPECT_EQ(d.channel->params.effectFlags, 0u);
            continue;
        }
        EXPECT_EQ((device->*c.set)(5), kResultOk);  // any non-zero switches on
        EXPECT_EQ(d.channel->params.effectFlags, c.flag);
        EXPECT_EQ(d.device->store.effects.effectFlags, c.flag);
        EXPECT_EQ((device->*c.get)(&on), kResultOk);
        EXPECT_EQ(on, 1);
        EXPECT_EQ((device->*c.get)(nullptr), kResultInvalidArgument);
        EXPECT_EQ((device->*c.set)(0), kResultOk);
        EXPECT_EQ(d.channel->params.effectFlags, 0u);
        EXPECT_EQ(d.device->store.effects.effectFlags, 0u);
        EXPECT_EQ((device->*c.get)(&on), kResultOk);
        EXPECT_EQ(on, 0);
        EXPECT_TRUE(d.Wire().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Device, EffectFlags,
    ::testing::Values(FlagCase{"Gamma", EFFECT_GAMMA, false, &CDeviceBase::EnableGamma,
                               &CDeviceBase::IsGammaEnabled},
                      FlagCase{"Brightness", EFFECT_BRIGHTNESS, true,
                               &CDeviceBase::EnableBrightness, &CDeviceBase::IsBrightnessEnabled},
                      FlagCase{"Contrast", EFFECT_CONTRAST, false, &CDeviceBase::EnableContrast,
                               &CDeviceBase::IsContrastEnabled},
                      FlagCase{"Saturation", EFFECT_SATURATION, true,
                               &CDeviceBase::EnableSaturation, &CDeviceBase::IsSaturationEnabled},
                      FlagCase{"Grey", EFFECT_GREY, false, &CDeviceBase::SetGreyOutput,
                               &CDeviceBase::GetGreyOutput},
                      FlagCase{"Negative", EFFECT_NEGATIVE, false, &CDeviceBase::SetNegative,
                               &CDeviceBase::GetNegative},
                      FlagCase{"WhiteBalance", EFFECT_WHITE_BALANCE, false,
                               &CDeviceBase::SetWhiteBalanceActive,
                               &CDeviceBase::IsWhiteBalanceActive},
                      FlagCase{"AutoExposure", EFFECT_AUTO_EXPOSURE, false,
                               &CDeviceBase::EnableAutoExposure,
                               &CDeviceBase::IsAutoExposureEnabled},
                      FlagCase{"Reserved", EFFECT_BIT13, false, &CDeviceBase::SetReservedEffect,
                               &CDeviceBase::GetReservedEffect}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceFlip, AxisZeroMirrorsAnyOtherFlips) {
    Device d("500D-M");
    int on = 0;
    EXPECT_EQ(d.device->SetFlip(7, 1), kResultOk);
    EXPECT_EQ(d.channel->params.effectFlags, EFFECT_FLIP);
    EXPECT_EQ(d.device->GetFlip(0, &on), kResultOk);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(d.device->GetFlip(-3, &on), kResultOk);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(d.device->SetFlip(0, 1), kResultOk);
    EXPECT_EQ(d.channel->params.effectFlags, EFFECT_FLIP | EFFECT_MIRROR);
    EXPECT_EQ(d.device->GetFlip(0, &on), kResultOk);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(d.device->SetFlip(1, 0), kResultOk);
    EXPECT_EQ(d.channel->params.effectFlags, EFFECT_MIRROR);
    EXPECT_EQ(d.device->GetFlip(1, nullptr), kResultInvalidArgument);
}

// ---- tone values ------------------------------------------------------------------------------

TEST(DeviceTone, GammaWithinOneHundredthOnlyReachesTheMirror) {
    Device d("500D-C");
    d.Initialize(DefaultBlock500D());
    d.channel->params.tableDirty = 0;
    EXPECT_EQ(d.device->SetGamma(1.005f), kResultOk);
    EXPECT_EQ(d.channel->params.current.gamma, 1.0f);
    EXPECT_EQ(d.channel->params.tableDirty, 0u);
    EXPECT_EQ(d.device->store.info.gamma, 1.005f);
    EXPECT_EQ(d.device->SetGamma(2.5f), kResultOk);
    float gamma = 0;
    EXPECT_EQ(d.device->GetGamma(&gamma), kResultOk);
    EXPECT_EQ(gamma, 2.5f);
    EXPECT_EQ(d.channel->params.tableDirty, kGammaTableDirty);
    EXPECT_EQ(d.device->store.info.gamma, 2.5f);
    EXPECT_EQ(d.device->GetGamma(nullptr), kResultInvalidArgument);
}

TEST(DeviceTone, BrightnessAndContrastNeedTheirFlags) {
    struct Case {
        const char* name;
        const char* cameras;
        int (CDeviceBase::*enable)(int);
        int (CDeviceBase::*set)(i16);
        int (CDeviceBase::*get)(i16*);
        i16 DeviceInfo::*field;
    } cases[] = {
        {"brightness", "500D-C", &CDeviceBase::EnableBrightness, &CDeviceBase::SetBrightness,
         &CDeviceBase::GetBrightness, &DeviceInfo::brightness},
        {"contrast colour", "500D-C", &CDeviceBase::EnableContrast, &CDeviceBase::SetContrast,
         &CDeviceBase::GetContrast, &DeviceInfo::contrast},
        {"contrast mono", "500D-M", &CDeviceBase::EnableContrast, &CDeviceBase::SetContrast,
         &CDeviceBase::GetContrast, &DeviceInfo::contrast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d(c.cameras);
        d.Initialize(DefaultBlock500D());
        CDeviceBase* device = d.device;
        d.channel->params.tableDirty = 0;
        EXPECT_EQ((device->*c.set)(50), kResultOk);  // flag off
        EXPECT_EQ(d.channel->params.current.*c.field, 0);
        EXPECT_EQ(d.device->store.info.*c.field, 50);
        EXPECT_EQ(d.channel->params.tableDirty, 0u);
        EXPECT_EQ((device->*c.enable)(1), kResultOk);
        EXPECT_EQ(d.channel->params.tableDirty, 0u);  // switching marks nothing
        EXPECT_EQ((device->*c.set)(50), kResultOk);
        i16 value = 0;
        EXPECT_EQ((device->*c.get)(&value), kResultOk);
        EXPECT_EQ(value, 50);
        EXPECT_EQ(d.channel->params.tableDirty, kToneTableDirty);
        EXPECT_EQ((device->*c.get)(nullptr), kResultInvalidArgument);
    }
}

TEST(DeviceTone, SaturationAndBrightnessAreColourOnly) {
    Device d("500D-M");
    d.Initialize(DefaultBlock500D());
    u8 saturation = 9;
    i16 brightness = 9;
    EXPECT_EQ(d.device->SetSaturation(10), kResultNotSupported);
    EXPECT_EQ(d.device->GetSaturation(&saturation), kResultNotSupported);
    EXPECT_EQ(d.device->SetBrightness(10), kResultNotSupported);
    EXPECT_EQ(d.device->GetBrightness(&brightness), kResultNotSupported);
    EXPECT_EQ(saturation, 9);
    EXPECT_EQ(brightness, 9);
    EXPECT_EQ(d.device->store.info.saturation, 128);

    Device c("500D-C");
    c.Initialize(DefaultBlock500D());
    c.channel->params.tableDirty = 0;
    EXPECT_EQ(c.device->SetSaturation(128), kResultOk);
    EXPECT_EQ(c.channel->params.tableDirty, 0u);
    EXPECT_EQ(c.device->SetSaturation(200), kResultOk);
    EXPECT_EQ(c.channel->params.tableDirty, kSaturationTableDirty);
    EXPECT_EQ(c.device->GetSaturation(&saturation), kResultOk);
    EXPECT_EQ(saturation, 200);
    EXPECT_EQ(c.device->store.info.saturation, 200);
    EXPECT_EQ(c.device->GetSaturation(nullptr), kResultInvalidArgument);
}

// ---- camera setters -----------------------------------------------------------------------------

TEST(DeviceExposure, CompareCloseFailAndTimeout) {
    Device d("500D-C");
    d.Initialize(DefaultBlock500D());
    const int updates = d.device->timeoutUpdates;
    EXPECT_EQ(d.device->SetExposureTime(1943), kResultOk);  // the live value
    EXPECT_TRUE(d.Wire().empty());

    EXPECT_EQ(d.device->SetExposureTime(1000), kResultOk);
    EXPECT_EQ(d.Wire(), (std::vector<std::string>{"B7"}));
    EXPECT_EQ(d.device->store.info.exposureTime, 1000);
    EXPECT_GT(d.device->timeoutUpdates, updates);
    u16 exposure = 0;
    EXPECT_EQ(d.device->GetExposureTime(&exposure), kResultOk);
    EXPECT_EQ(exposure, 1000);

    d.camera->FailControlRequests(1, 0xB7);
    EXPECT_EQ(d.device->SetExposureTime(1200), kResultRequestFailed);
    EXPECT_EQ(d.device->GetExposureTime(&exposure), kResultOk);
    EXPECT_EQ(exposure, 1000);
    EXPECT_EQ(d.device->store.info.exposureTime, 1000);

    d.channel->Close();
    d.camera->ClearRequestLog();
    EXPECT_EQ(d.device->SetExposureTime(1300), kResultNotOpen);
    EXPECT_EQ(d.device->GetExposureTime(&exposure), kResultOk);
    EXPECT_EQ(exposure, 1000);
    EXPECT_EQ(d.device->store.info.exposureTime, 1000);
    EXPECT_TRUE(d.Wire().empty());
    EXPECT_EQ(d.device->GetExposureTime(nullptr), kResultInvalidArgument);
}

TEST(DeviceSpeedLevel, TimeoutUpdatedWhateverTheResult) {
    struct Case {
        int level;
        int fail;  // request code the camera stalls, or -1
        int result;
        u32 live;
        std::vector<std::string> wire;
    } cases[] = {
        {4, -1, kResultInvalidArgument, 1, {}},
        {-1, -1, kResultInvalidArgument, 1, {}},
        {1, -1, kResultOk, 1, {}},
        {2, -1, kResultOk, 2, {"B5"}},
        {3, 0xB5, kResultRequestFailed, 1, {"B5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Device d("36D-C");
        d.Initialize(DefaultBlock36D());
        if (c.fail >= 0) d.camera->FailControlRequests(1, c.fail);
        const int updates = d.device->timeoutUpdates;
        EXPECT_EQ(d.device->SetSpeedLevel(c.level), c.result);
        EXPECT_EQ(d.device->timeoutUpdates, updates + 1);
        EXPECT_EQ(d.Wire(), c.wire);
        int level = -1;
        EXPECT_EQ(d.device->GetSpeedLevel(&level), kResultOk);
        EXPECT_EQ(level, static_cast<int>(c.live));
        EXPECT_EQ(d.device->store.info.speedLevel, c.live);
    }
}

TEST(DeviceGains, VariantRulesAndReadBack) {
    Device color("500D-C");
    color.Initialize(DefaultBlock500D());
    Device mono("500D-M");
    mono.Initialize(DefaultBlock500D());
    u8 r = 1, g = 1, b = 1, m = 1;

    EXPECT_EQ(color.device->SetMonoGain(9), kResultNotSupported);
    EXPECT_EQ(color.device->GetMonoGain(&m), kResultNotSupported);
    EXPECT_EQ(mono.device->SetColorGains(9, 9, 9), kResultNotSupported);
    EXPECT_EQ(mono.device->GetColorGains(&r, &g, &b), kResultNotSupported);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(color.Wire().empty());
    EXPECT_TRUE(mono.Wire().empty());

    EXPECT_EQ(color.device->SetColorGains(21, 16, 22), kResultOk);  // in force
    EXPECT_TRUE(color.Wire().empty());
    EXPECT_EQ(color.device->SetColorGains(30, 16, 22), kResultOk);
    EXPECT_EQ(color.Wire(), (std::vector<std::string>{"B0/0"}));
    EXPECT_EQ(color.device->GetColorGains(&r, &g, &b), kResultOk);
    EXPECT_EQ(r, 30);
    EXPECT_EQ(g, 16);
    EXPECT_EQ(b, 22);
    EXPECT_EQ(color.device->store.info.redGain, 30);
    EXPECT_EQ(color.device->GetColorGains(&r, nullptr, &b), kResultInvalidArgument);

    EXPECT_EQ(mono.device->SetMonoGain(8), kResultOk);  // in force
    EXPECT_TRUE(mono.Wire().empty());
    EXPECT_EQ(mono.device->SetMonoGain(40), kResultOk);
    EXPECT_EQ(mono.Wire(), (std::vector<std::string>{"B0/2"}));
    EXPECT_EQ(mono.device->GetMonoGain(&m), kResultOk);
    EXPECT_EQ(m, 40);
    EXPECT_EQ(mono.device->store.info.monoGain, 40);
    EXPECT_EQ(mono.device->GetMonoGain(nullptr), kResultInvalidArgument);
}

TEST(DevicePixelType, ForwardsToTheChannel) {
    Device d("500D-C");
    d.Initialize(DefaultBlock500D());
    int code = 0;
    EXPECT_EQ(d.device->SetPixelType(12), kResultOk);
    EXPECT_EQ(d.device->GetPixelType(&code), kResultOk);
    EXPECT_EQ(code, 12);
    EXPECT_EQ(d.device->SetPixelType(0), kResultNotSupported);
    d.camera->FailControlRequests(1, 0xA6);
    EXPECT_EQ(d.device->SetPixelType(10), kResultOk);
    EXPECT_EQ(d.device->GetPixelType(&code), kResultOk);
    EXPECT_EQ(code, 10);
    EXPECT_EQ(d.device->GetPixelType(nullptr), kResultInvalidArgument);
}

TEST(DeviceAcquisition, ModeFramesAndTrigger) {
    Device d("500D-C");
    d.Initialize(DefaultBlock500D());
    auto& params = d.channel->params;
    int value = -1;
    EXPECT_EQ(d.device->SoftwareTrigger(), kResultNotTriggered);  // continuous
    EXPECT_FALSE(d.device->triggerEvent.TryWait());

    EXPECT_EQ(d.device->SetAcquisitionMode(2), kResultInvalidArgument);
    EXPECT_TRUE(d.Wire().empty());
    EXPECT_EQ(d.device->SetAcquisitionMode(1), kResultOk);
    EXPECT_EQ(d.device->GetAcquisitionMode(&value), kResultOk);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(params.continuousStream, 0);  // one frame per trigger
    EXPECT_EQ(d.device->store.info.acquisitionMode, 1u);

    EXPECT_EQ(d.device->SoftwareTrigger(), kResultOk);
    EXPECT_TRUE(d.device->triggerEvent.TryWait());
    EXPECT_FALSE(d.device->triggerEvent.TryWait());  // auto-reset

    EXPECT_EQ(d.device->SetFramesPerTrigger(0), kResultOk);
    EXPECT_EQ(params.continuousStream, 1);
    EXPECT_EQ(d.device->GetFramesPerTrigger(&value), kResultOk);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(d.device->store.info.framesPerTrigger, 0u);
    EXPECT_EQ(d.device->SetFramesPerTrigger(3), kResultOk);
    EXPECT_EQ(params.continuousStream, 0);
    EXPECT_EQ(d.device->SetFramesPerTrigger(-1), kResultInvalidArgument);
    EXPECT_EQ(d.device->GetFramesPerTrigger(&value), kResultOk);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(d.device->SetAcquisitionMode(0), kResultOk);
    EXPECT_EQ(params.continuousStream, 1);
    EXPECT_EQ(d.device->GetAcquisitionMode(nullptr), kResultInvalidArgument);
    EXPECT_EQ(d.device->GetFramesPerTrigger(nullptr), kResultInvalidArgument);
}

TEST(DeviceAutoExposureTarget, StoredWithoutRequest) {
    Device d("500D-C");
    d.Initialize(DefaultBlock500D());
    EXPECT_EQ(d.device->SetAutoExposureTarget(150), kResultOk);
    u8 target = 0;
    EXPECT_EQ(d.device->GetAutoExposureTarget(&target), kResultOk);
    EXPECT_EQ(target, 150);
    EXPECT_EQ(d.device->store.info.aeTarget, 150);
    EXPECT_TRUE(d.Wire().empty());
    EXPECT_EQ(d.device->GetAutoExposureTarget(nullptr), kResultInvalidArgument);
}

TEST(DeviceBaseDefaults, ModelOperationsNotSupported) {
    Device d("500D-C");
    float rate = 7;
    int index = -1;
    EXPECT_EQ(d.device->SetFrameRate(0.5f), kResultNotSupported);
    EXPECT_EQ(d.device->GetFrameRate(&rate), kResultNotSupported);
    EXPECT_EQ(rate, 7);
    EXPECT_EQ(d.device->LoadDefaultParameters(), kResultNotSupported);
    EXPECT_EQ(d.device->LoadParameterSet(0), kResultNotSupported);
    EXPECT_EQ(d.device->SaveParameterSet(0), kResultNotSupported);
    EXPECT_EQ(d.device->GetParameterSetIndex(&index), kResultOk);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(d.device->GetParameterSetIndex(nullptr), kResultInvalidArgument);
    EXPECT_EQ(d.device->CDeviceBase::GetTransferSize(), 524288);
    d.device->SetOutputGeometry(2, 4, 640, 480, 0);
    EXPECT_EQ(d.device->CDeviceBase::GetRawFrameSize(), 640 * 480);
    // The sentinel: matches no device descriptor and creates nothing.
    const ModelEntry* entry = d.device->GetModelEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry, SentinelModelEntry());
    EXPECT_EQ(entry->productId, 0xFFFF);
    EXPECT_EQ(entry->vendorId, 0xFFFF);
    EXPECT_EQ(entry->factory, nullptr);
    u32 geometry[kSensorGeometryFields] = {9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(d.device->CDeviceBase::GetSensorGeometry(geometry), 0);
    EXPECT_EQ(geometry[0], 9u);  // nothing written
}

// ---- serial number ---------------------------------------------------------------------------

TEST(DeviceSerialNumber, CutTo32BytesBothWays) {
    Device d("500D-C");
    u8 data[40];
    for (int i = 0; i < 40; ++i) data[i] = static_cast<u8>('a' + i % 26);
    int written = 0;
    EXPECT_EQ(d.device->SetSerialNumber(data, 40, &written), kResultOk);
    EXPECT_EQ(written, 32);
    const auto writes = d.camera->RequestsWithCode(0xBE);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].length, 32);
    const auto memory = d.camera->Memory();
    EXPECT_EQ(0, std::memcmp(memory.data(), data, 32));
    EXPECT_EQ(d.device->SetSerialNumber(data, 5, nullptr), kResultOk);
    EXPECT_EQ(d.device->SetSerialNumber(nullptr, 5, &written), kResultInvalidArgument);

    u8 buffer[40];
    std::memset(buffer, 0xEE, sizeof buffer);
    int read = 0;
    EXPECT_EQ(d.device->GetSerialNumber(buffer, 40, &read), kResultOk);
    EXPECT_EQ(read, 32);
    EXPECT_EQ(0, std::memcmp(buffer, d.camera->Memory().data(), 32));
    EXPECT_EQ(buffer[32], 0xEE);  // nothing beyond the user area
    EXPECT_EQ(d.device->GetSerialNumber(nullptr, 4, &read), kResultInvalidArgument);

    // Nothing to move is a bad length, not an empty request.
    d.camera->ClearRequestLog();
    read = written = -3;
    for (int length : {0, -1, -1000}) {
        EXPECT_EQ(d.device->SetSerialNumber(data, length, &written), kResultInvalidArgument);
        EXPECT_EQ(d.device->GetSerialNumber(buffer, length, &read), kResultInvalidArgument);
    }
    EXPECT_EQ(read, -3);
    EXPECT_EQ(written, -3);
    EXPECT_TRUE(d.Wire().empty());
}

TEST(DeviceSerialNumber, FactoryUserDataReads) {
    Device d("36D-C");
    u8 buffer[32] = {};
    int read = 0;
    ASSERT_EQ(d.device->GetSerialNumber(buffer, 18, &read), kResultOk);
    EXPECT_EQ(read, 18);
    const char* text = "QZEMU0001";  // UTF-16LE
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(buffer[2 * i], static_cast<u8>(text[i]));
        EXPECT_EQ(buffer[2 * i + 1], 0);
    }
}

TEST(DeviceSerialNumber, FailedRequestWritesNoCount) {
    Device d("36D-C");
    u8 buffer[8] = {};
    int count = -5;
    d.camera->FailControlRequests(1, 0xBF);
    EXPECT_EQ(d.device->GetSerialNumber(buffer, 8, &count), kResultRequestFailed);
    d.camera->FailControlRequests(1, 0xBE);
    EXPECT_EQ(d.device->SetSerialNumber(buffer, 8, &count), kResultRequestFailed);
    EXPECT_EQ(count, -5);
}

// ---- short replies ----------------------------------------------------------------------------
// A camera may end an IN reply early; what did not arrive must not be taken
// for data (a stack buffer's old bytes, zeroes of a reply buffer).

TEST(DeviceShortReply, SerialNumberIsAFailedRead) {
    for (const u32 sent : {0u, 31u}) {
        Device d("36D-C");
        u8 buffer[32];
        std::memset(buffer, 0x5A, sizeof buffer);
        int count = -5;
        d.camera->ShortenControlReplies(1, sent, 0xBF);
        EXPECT_EQ(d.device->GetSerialNumber(buffer, 32, &count), kResultRequestFailed) << sent;
        EXPECT_EQ(count, -5);
        // The next, whole reply is read as before.
        EXPECT_EQ(d.device->GetSerialNumber(buffer, 32, &count), kResultOk);
        EXPECT_EQ(count, 32);
        EXPECT_EQ(buffer[0], 'Q');
    }
}

TEST(DeviceShortReply, DefectTableWithoutItsBytesGivesNoDefects) {
    // No bytes at all for the first chunk, or every chunk one byte short.
    const struct {
        u32 count;
        u32 sent;
    } cases[] = {{1, 0}, {4, 63}};
    for (const auto& c : cases) {
        Device d("500D-C");
        d.Initialize(DefaultBlock500D());
        d.device->SetOutputGeometry(0, 0, 2592, 1944, 0);
        d.camera->ShortenControlReplies(c.count, c.sent, 0xBF);
        EXPECT_EQ(LoadDefectList(d.device), kResultRequestFailed) << c.sent;
        std::lock_guard<std::mutex> guard(d.device->defectLock);
        EXPECT_EQ(d.device->defectCount, 0) << c.sent;
    }
}

TEST(DeviceShortReply, ExposureReadBackKeepsTheLiveValueAndTheStore) {
    for (const u32 sent : {0u, 1u, 9u}) {
        Device d("500D-C");
        DeviceInfo block = DefaultBlock500D();
        block.exposureTime = 777;
        d.Initialize(block);
        d.device->SetGeometry(1944, 2, 2592, 2);
        ASSERT_EQ(d.channel->LiveValues().exposureTime, 777);
        d.camera->ShortenControlReplies(1, sent, 0xB6);
        ResolutionState window{272, 204, 2048, 1536, 1};
        EXPECT_EQ(d.device->SetResolution(&window), kResultOk) << sent;
        EXPECT_EQ(d.channel->LiveValues().exposureTime, 777) << sent;
        EXPECT_EQ(d.device->store.info.exposureTime, 777) << sent;
        u16 reply = 0;
        d.camera->ShortenControlReplies(1, sent, 0xB6);
        EXPECT_EQ(d.channel->ReadExposureTime(&reply), kResultRequestFailed);
    }
}

// ---- resolution -------------------------------------------------------------------------------

TEST(DeviceResolution, BareBaseRefusesEveryWindow) {
    Device d("500D-C");
    ResolutionState state{0, 0, 640, 480, 1};
    EXPECT_EQ(d.device->SetResolution(&state), kResultNotSupported);
    EXPECT_TRUE(d.camera->RequestsWithCode(0xBD).empty());
    EXPECT_EQ(d.device->SetResolution(nullptr), kResultInvalidArgument);
}

struct WindowCase {
    i32 x, y, width, height;
    bool accepted;
};

class WindowCheck : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowCheck, AgainstTheSensorGeometry) {
    const WindowCase& c = GetParam();
    TestDevice device(nullptr);
    device.SetGeometry(1944, 2, 2592, 2);
    EXPECT_EQ(device.CheckWindow(c.x, c.y, c.width, c.height), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Device, WindowCheck,
    ::testing::Values(
        // x may reach maxWidth - minWidth, y must stay below maxHeight - minHeight.
        WindowCase{2590, 0, 2, 2, true}, WindowCase{0, 1942, 2, 2, false},
        WindowCase{0, 1940, 2, 4, true}, WindowCase{0, 1940, 2, 2, true},
        WindowCase{0, 0, 2592, 1944, true}, WindowCase{2, 0, 2592, 1944, false},
        WindowCase{0, 2, 2592, 1944, false}, WindowCase{0, 0, 641, 480, false},
        WindowCase{1, 0, 640, 480, false}, WindowCase{0, 3, 640, 480, false},
        WindowCase{0, 0, 640, 481, false}, WindowCase{-2, 0, 640, 480, false},
        WindowCase{0, -2, 640, 480, false}, WindowCase{0, 0, 0, 480, false},
        WindowCase{0, 0, 640, 0, false}, WindowCase{2592, 0, 2, 2, false},
        WindowCase{0x7FFFFFFE, 0, 2, 2, false}, WindowCase{0, 0, 0x7FFFFFFE, 2, false}));

TEST(DeviceResolution, WindowSelectsAndSetsTheOutputGeometry) {
    Device d("500D-C");
    d.Initialize(DefaultBlock500D());
    d.device->SetGeometry(1944, 2, 2592, 2);
    const int updates = d.device->timeoutUpdates;
    ResolutionState state{272, 204, 2048, 1536, 1};
    EXPECT_EQ(d.device->SetResolution(&state), kResultOk);
    // The window, its reset, the exposure read-back, then the defect table.
    EXPECT_EQ(d.Wire(), (std::vector<std::string>{"BD", "reset", "B6", "BF", "BF", "BF", "BF"}));
    {
        // Of the camera's four defects two lie inside the window.
        std::lock_guard<std::mutex> guard(d.device->defectLock);
        ASSERT_EQ(d.device->defectCount, 2);
        EXPECT_EQ(d.device->defectList[0], (1296u << 16) | 1728u);
        EXPECT_EQ(d.device->defectList[1], (529u << 16) | 699u);
    }
    EXPECT_EQ(d.device->outputX.load(), 272);
    EXPECT_EQ(d.device->outputY.load(), 204);
    EXPECT_EQ(d.device->binMode.load(), 0);
    int w = 0, h = 0;
    EXPECT_EQ(d.device->GetFrameSize(&w, &h), kResultOk);
    EXPECT_EQ(w, 2048);
    EXPECT_EQ(h, 1536);
    EXPECT_EQ(d.device->GetFrameSize(&w, nullptr), kResultInvalidArgument);
    EXPECT_EQ(d.device->timeoutUpdates, updates + 1);
    EXPECT_EQ(d.device->store.info.roiWidth, 2048);
    EXPECT_EQ(d.device->store.info.usePreset, 0u);

    ResolutionState got{};
    EXPECT_EQ(d.device->GetResolution(&got), kResultOk);
    EXPECT_EQ(got.isRoi, 1);
    EXPECT_EQ(got.x, 272);
    EXPECT_EQ(got.y, 204);
    EXPECT_EQ(got.width, 2048);
    EXPECT_EQ(got.height, 1536);

    // The window in force: no window request, the geometry and the defect
    // list applied again.
    d.camera->ClearRequestLog();
    d.device->SetOutputGeometry(0, 0, 0, 0, 3);
    EXPECT_EQ(d.device->SetResolution(&state), kResultOk);
    EXPECT_EQ(d.Wire(), (std::vector<std::string>{"BF", "BF", "BF", "BF"}));
    EXPECT_EQ(d.device->outputWidth.load(), 2048);
    EXPECT_EQ(d.device->binMode.load(), 0);
}

TEST(DeviceResolution, RefusalsAndFailures) {
    Device d("500D-C");
    d.Initialize(DefaultBlock500D());
    d.device->SetGeometry(1944, 2, 2592, 2);
    for (u8 isRoi : {0, 2}) {
        ResolutionState state{0, 0, 640, 480, isRoi};
        EXPECT_EQ(d.device->SetResolution(&state), kResultNotSupported);
    }
    ResolutionState odd{0, 0, 641, 480, 1};
    EXPECT_EQ(d.device->SetResolution(&odd), kResultNotSupported);
    EXPECT_TRUE(d.Wire().empty());

    d.camera->FailControlRequests(1, 0xBD);
    ResolutionState state{0, 0, 640, 480, 1};
    EXPECT_EQ(d.device->SetResolution(&state), kResultRequestFailed);
    EXPECT_EQ(d.device->outputWidth.load(), 0);
    d.channel->Close();
    EXPECT_EQ(d.device->SetResolution(&state), kResultNotOpen);
}

TEST(DeviceResolution, PresetReportedByItsIndex) {
    Device d("500D-C");
    d.Initialize(DefaultBlock500D());
    ASSERT_EQ(d.channel->SelectPreset(6, false, false), kResultOk);
    ResolutionState got{};
    got.x = 0x12345600;
    EXPECT_EQ(d.device->GetResolution(&got), kResultOk);
    EXPECT_EQ(got.isRoi, 0);
    EXPECT_EQ(got.PresetIndex(), 6);
    EXPECT_EQ(got.x, 0x12345606);  // only the first byte written
    EXPECT_EQ(d.device->GetResolution(nullptr), kResultInvalidArgument);
}

}  // namespace
}  // namespace qz::test
