// The initialisation sequence (ApplyParameterBlock) and parameter sets
// (ApplyParameterSet) of the camera channel, against the emulated camera.
#include <gtest/gtest.h>

#include <array>

#include "device/channel/camera_channel.h"
#include "device/result_codes.h"
#include "device_test_support.h"

namespace qz::test {
namespace {

struct Camera {
    explicit Camera(std::string_view cameras) {
        EXPECT_TRUE(bus.Configure(cameras));
        emulated = bus.Camera(0);
        channel = OpenChannel(bus);
        pauses = std::make_unique<PauseRecorder>(emulated.get());
        if (channel) {
            channel->SetPauseFunction(pauses->Function());
            emulated->ClearRequestLog();
        }
    }
    emu::EmulatedBus bus;
    std::shared_ptr<emu::EmulatedCamera> emulated;
    std::unique_ptr<CCameraChannel> channel;
    std::unique_ptr<PauseRecorder> pauses;
    MirrorRecords store;
};

// ---- the initialisation sequence on the wire ---------------------------------------------

struct SequenceCase {
    const char* name;
    const char* cameras;
    bool roi;
    int failCode;  // a request that the camera stalls once, or -1
    std::vector<std::string> wire;
};

class InitialisationSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(InitialisationSequence, RequestsInThisOrder) {
    const SequenceCase& c = GetParam();
    Camera cam(c.cameras);
    ASSERT_TRUE(cam.channel);
    cam.store.info = DefaultBlock36D();
    if (c.roi) {
        cam.store.info.usePreset = 0;
        cam.store.info.roiX = 56;
        cam.store.info.roiY = 0;
        cam.store.info.roiWidth = 640;
        cam.store.info.roiHeight = 480;
    }
    if (c.failCode >= 0) cam.emulated->FailControlRequests(1, c.failCode);
    EXPECT_EQ(cam.channel->ApplyParameterBlock(&cam.store.info, &cam.store.effects, 3), kResultOk);
    EXPECT_EQ(cam.pauses->Merged(), c.wire);
    EXPECT_EQ(cam.channel->mirror, &cam.store.info);
    EXPECT_EQ(cam.channel->params.parameterSetIndex, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Channel, InitialisationSequence,
    ::testing::Values(
        SequenceCase{"ColorPreset",
                     "36D-C",
                     false,
                     -1,
                     {"B4", "reset", "B1", "pause 200", "B0/0", "B7", "pause 100", "B5", "A5",
                      "B0/0", "B7"}},
        SequenceCase{
            "MonoPreset",
            "36D-M",
            false,
            -1,
            {"B4", "reset", "B1", "pause 200", "B7", "pause 100", "B5", "A5", "B0/2", "B7"}},
        SequenceCase{"ColorWindow",
                     "36D-C",
                     true,
                     -1,
                     {"BD", "reset", "B1", "pause 200", "B0/0", "B7", "pause 100", "B5", "A5",
                      "B0/0", "B7"}},
        // A failed step is skipped; the rest follows as before.
        SequenceCase{
            "FailedPresetNoReset",
            "36D-C",
            false,
            0xB4,
            {"B4", "B1", "pause 200", "B0/0", "B7", "pause 100", "B5", "A5", "B0/0", "B7"}},
        SequenceCase{
            "FailedMode", "36D-M", false, 0xB1, {"B4", "reset", "B1", "B5", "A5", "B0/2", "B7"}},
        SequenceCase{"FailedSpeed",
                     "36D-C",
                     false,
                     0xB5,
                     {"B4", "reset", "B1", "pause 200", "B0/0", "B7", "pause 100", "B5", "A5",
                      "B0/0", "B7"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InitialisationValues, LiveValuesAndMirrorFollowTheBlock) {
    for (const char* cameras : {"36D-C", "36D-M"}) {
        SCOPED_TRACE(cameras);
        Camera cam(cameras);
        ASSERT_TRUE(cam.channel);
        cam.store.info = DefaultBlock36D();
        cam.store.info.acquisitionMode = 1;
        cam.store.info.framesPerTrigger = 0;
        cam.store.info.aeTarget = 120;
        cam.store.effects.effectFlags = EFFECT_FLIP | EFFECT_AUTO_EXPOSURE;
        ASSERT_EQ(cam.channel->ApplyParameterBlock(&cam.store.info, &cam.store.effects, 255),
                  kResultOk);
        const DeviceInfo live = cam.channel->LiveValues();
        EXPECT_EQ(live.usePreset, 1u);
        EXPECT_EQ(live.PresetIndex(), 1);
        EXPECT_EQ(live.acquisitionMode, 1u);
        EXPECT_EQ(live.framesPerTrigger, 0u);
        EXPECT_EQ(live.speedLevel, 1u);
        EXPECT_EQ(live.frameRateValue, 190);
        EXPECT_EQ(live.exposureTime, 479);
        EXPECT_EQ(live.aeTarget, 120);
        if (cam.channel->isMonochrome) {
            EXPECT_EQ(live.monoGain, 30);
            EXPECT_EQ(live.redGain, 0);
        } else {
            EXPECT_EQ(live.redGain, 21);
            EXPECT_EQ(live.greenGain, 16);
            EXPECT_EQ(live.blueGain, 22);
            EXPECT_EQ(live.monoGain, 0);
        }
        EXPECT_EQ(cam.channel->params.continuousStream, 1);  // triggered without limit
        EXPECT_EQ(cam.channel->params.effectFlags, EFFECT_FLIP | EFFECT_AUTO_EXPOSURE);
        EXPECT_EQ(cam.channel->params.parameterSetIndex, 255);
        // The camera holds what the live values say.
        const auto state = cam.emulated->State();
        EXPECT_EQ(state.image.exposure, 479);
        EXPECT_EQ(state.frameRateValue, 190);
        EXPECT_EQ(state.acquisitionMode, 1);
        EXPECT_EQ(state.speedCode, 0);
    }
}

TEST(InitialisationValues, WindowKeepsTheStoredExposureTime) {
    Camera cam("36D-C");
    ASSERT_TRUE(cam.channel);
    cam.store.info = DefaultBlock36D();
    cam.store.info.usePreset = 0;
    cam.store.info.roiX = 56;
    cam.store.info.roiWidth = 640;
    cam.store.info.roiHeight = 480;
    ASSERT_EQ(cam.channel->ApplyParameterBlock(&cam.store.info, &cam.store.effects, 0), kResultOk);
    const auto exposure = cam.emulated->RequestsWithCode(0xB7);
    ASSERT_EQ(exposure.size(), 2u);
    EXPECT_EQ(exposure[0].value, 60);   // the re-send after the mode change
    EXPECT_EQ(exposure[1].value, 479);  // the stored value
    EXPECT_EQ(cam.channel->params.current.exposureTime, 479);
    EXPECT_EQ(cam.store.info.exposureTime, 479);
    EXPECT_EQ(cam.store.info.usePreset, 0u);
    EXPECT_EQ(cam.store.info.roiX, 56);
}

TEST(InitialisationValues, FailedStepKeepsLiveValue) {
    Camera cam("36D-C");
    ASSERT_TRUE(cam.channel);
    cam.store.info = DefaultBlock36D();
    cam.emulated->FailControlRequests(1, 0xB5);
    ASSERT_EQ(cam.channel->ApplyParameterBlock(&cam.store.info, &cam.store.effects, 0), kResultOk);
    EXPECT_EQ(cam.channel->params.current.speedLevel, 0u);
    EXPECT_EQ(cam.channel->params.current.frameRateValue, 190);
}

TEST(InitialisationValues, PresetSentAgainEvenWhenInForce) {
    Camera cam("36D-C");
    ASSERT_TRUE(cam.channel);
    cam.store.info = DefaultBlock36D();
    ASSERT_EQ(cam.channel->ApplyParameterBlock(&cam.store.info, &cam.store.effects, 0), kResultOk);
    cam.emulated->ClearRequestLog();
    ASSERT_EQ(cam.channel->ApplyParameterBlock(&cam.store.info, &cam.store.effects, 0), kResultOk);
    EXPECT_EQ(cam.pauses->Merged(), (std::vector<std::string>{"B4", "reset"}));
}

TEST(InitialisationValues, ToneValuesFollowTheFlagsInForceBefore) {
    Camera cam("36D-C");
    ASSERT_TRUE(cam.channel);
    cam.store.info = DefaultBlock36D();
    cam.store.info.gamma = 2.0f;
    cam.store.info.saturation = 100;
    cam.store.info.brightness = 10;
    cam.store.info.contrast = 20;
    cam.store.effects.effectFlags = EFFECT_BRIGHTNESS | EFFECT_CONTRAST;
    cam.channel->params.tableDirty = 0;
    ASSERT_EQ(cam.channel->ApplyParameterBlock(&cam.store.info, &cam.store.effects, 0), kResultOk);
    EXPECT_EQ(cam.channel->params.current.gamma, 2.0f);
    EXPECT_EQ(cam.channel->params.current.saturation, 100);
    // The flags were off when the tone values were taken.
    EXPECT_EQ(cam.channel->params.current.brightness, 0);
    EXPECT_EQ(cam.channel->params.current.contrast, 0);
    EXPECT_EQ(cam.channel->params.tableDirty, kGammaTableDirty | kSaturationTableDirty);
    EXPECT_EQ(cam.channel->params.effectFlags, EFFECT_BRIGHTNESS | EFFECT_CONTRAST);
    EXPECT_EQ(cam.store.info.brightness, 10);
    EXPECT_EQ(cam.store.info.contrast, 20);
}

TEST(InitialisationValues, NullBlockRefusedAndDetaches) {
    Camera cam("36D-C");
    ASSERT_TRUE(cam.channel);
    EXPECT_EQ(cam.channel->ApplyParameterBlock(nullptr, &cam.store.effects, 0),
              kResultInvalidArgument);
    EXPECT_EQ(cam.channel->mirror, nullptr);
    EXPECT_EQ(cam.channel->mirrorEffects, nullptr);
    EXPECT_TRUE(cam.emulated->RequestLog().empty());
}

// ---- parameter sets -------------------------------------------------------------------

std::array<ParameterSet, 5> DistinctSets() {
    std::array<ParameterSet, 5> sets{};
    for (int i = 0; i < 5; ++i) {
        ParameterSet& s = sets[i];
        s.speedLevel = static_cast<u32>(i % 3 + 1);
        s.frameRateValue = static_cast<u16>(100 + i);
        s.redGain = static_cast<u8>(20 + i);
        s.greenGain = static_cast<u8>(30 + i);
        s.blueGain = static_cast<u8>(40 + i);
        s.monoGain = static_cast<u8>(50 + i);
        s.exposureTime = static_cast<u16>(1000 + i);
        s.aeTarget = static_cast<u8>(60 + i);
        s.gamma = 1.5f + static_cast<float>(i);
        s.saturation = static_cast<u8>(90 + i);
        s.brightness = static_cast<i16>(5 + i);
        s.contrast = static_cast<i16>(-10 - i);
        s.effectFlags = EFFECT_FLIP << i;
    }
    return sets;
}

TEST(ParameterSetApply, Index255AppliesRecordFour) {
    Camera cam("500D-C");
    ASSERT_TRUE(cam.channel);
    cam.channel->mirror = &cam.store.info;
    cam.channel->mirrorEffects = &cam.store.effects;
    cam.store.effects.effectFlags = 0x55;
    cam.channel->ChangeEffectFlag(EFFECT_BRIGHTNESS, true);
    cam.store.effects.effectFlags = 0x55;
    cam.channel->params.tableDirty = 0;
    cam.emulated->ClearRequestLog();
    const auto sets = DistinctSets();
    ASSERT_EQ(cam.channel->ApplyParameterSet(255, sets.data()), kResultOk);

    EXPECT_EQ(Labels(cam.emulated->RequestLog()),
              (std::vector<std::string>{"B5", "A5", "B0/0", "B7"}));
    const ParameterSet& r = sets[4];
    const DeviceInfo live = cam.channel->LiveValues();
    EXPECT_EQ(live.speedLevel, r.speedLevel);
    EXPECT_EQ(live.frameRateValue, r.frameRateValue);
    EXPECT_EQ(live.redGain, r.redGain);
    EXPECT_EQ(live.greenGain, r.greenGain);
    EXPECT_EQ(live.blueGain, r.blueGain);
    EXPECT_EQ(live.monoGain, 0);  // colour camera
    EXPECT_EQ(live.exposureTime, r.exposureTime);
    EXPECT_EQ(live.aeTarget, r.aeTarget);
    EXPECT_EQ(live.gamma, r.gamma);
    EXPECT_EQ(live.saturation, r.saturation);
    EXPECT_EQ(live.brightness, r.brightness);  // EFFECT_BRIGHTNESS was on before
    EXPECT_EQ(live.contrast, 0);               // EFFECT_CONTRAST was off before
    EXPECT_EQ(cam.channel->params.tableDirty,
              kGammaTableDirty | kToneTableDirty | kSaturationTableDirty);
    EXPECT_EQ(cam.channel->params.effectFlags, r.effectFlags);
    EXPECT_EQ(cam.channel->params.parameterSetIndex, 255);
    // The mirror gets every value, the effect record is left alone.
    EXPECT_EQ(cam.store.info.exposureTime, r.exposureTime);
    EXPECT_EQ(cam.store.info.contrast, r.contrast);
    EXPECT_EQ(cam.store.info.brightness, r.brightness);
    EXPECT_EQ(cam.store.info.aeTarget, r.aeTarget);
    EXPECT_EQ(cam.store.effects.effectFlags, 0x55u);
}

TEST(ParameterSetApply, MonoCameraWritesItsGain) {
    Camera cam("36D-M");
    ASSERT_TRUE(cam.channel);
    const auto sets = DistinctSets();
    ASSERT_EQ(cam.channel->ApplyParameterSet(2, sets.data()), kResultOk);
    EXPECT_EQ(Labels(cam.emulated->RequestLog()),
              (std::vector<std::string>{"B5", "A5", "B0/2", "B7"}));
    EXPECT_EQ(cam.channel->params.current.monoGain, sets[2].monoGain);
    EXPECT_EQ(cam.channel->params.current.redGain, 0);
    EXPECT_EQ(cam.channel->params.current.saturation, 128);  // colour only
    EXPECT_EQ(cam.channel->params.parameterSetIndex, 2);
}

TEST(ParameterSetApply, BadIndexOrNullRefused) {
    Camera cam("500D-C");
    ASSERT_TRUE(cam.channel);
    const auto sets = DistinctSets();
    struct Case {
        int index;
        const ParameterSet* sets;
        int result;
    } cases[] = {{-1, sets.data(), kResultNotSupported},
                 {4, sets.data(), kResultNotSupported},
                 {254, sets.data(), kResultNotSupported},
                 {256, sets.data(), kResultNotSupported},
                 {0, nullptr, kResultInvalidArgument}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(cam.channel->ApplyParameterSet(c.index, c.sets), c.result);
    }
    EXPECT_TRUE(cam.emulated->RequestLog().empty());
    EXPECT_EQ(cam.channel->params.parameterSetIndex, 0);
}

TEST(ParameterSetApply, FailedSetterIgnoredNextApplied) {
    Camera cam("500D-C");
    ASSERT_TRUE(cam.channel);
    const auto sets = DistinctSets();
    cam.emulated->FailControlRequests(1, 0xA5);
    ASSERT_EQ(cam.channel->ApplyParameterSet(0, sets.data()), kResultOk);
    EXPECT_EQ(cam.channel->params.current.frameRateValue, 0);
    EXPECT_EQ(cam.channel->params.current.exposureTime, sets[0].exposureTime);
}

}  // namespace
}  // namespace qz::test
