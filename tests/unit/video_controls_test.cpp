// The standard video controls over the four emulated camera kinds: ranges
// per model, values read back through the device's own getters and its
// store, refused values that change nothing, the automatic modes, the colour
// gain's ratio and the white balance; and the frame-rate helpers.
#include "device/video_controls.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "device/acquisition/frame_rates.h"
#include "settings/parameter_stores.h"
#include "store_test_support.h"

namespace {

using namespace qz::test;
using qz::ControlRange;
using qz::kControlAuto;
using qz::kControlManual;
using qz::VideoControl;

constexpr u32 kBoth = kControlAuto | kControlManual;

// The settings a control can touch, live and in the store.
struct Settings {
    u16 exposure;
    u8 aeTarget, red, green, blue, mono;
    float gamma;
    u8 saturation;
    i16 contrast;
    u32 effects;
    bool operator==(const Settings&) const = default;
};

Settings Of(const DeviceInfo& d, u32 effects) {
    return {d.exposureTime, d.aeTarget, d.redGain,    d.greenGain, d.blueGain,
            d.monoGain,     d.gamma,    d.saturation, d.contrast,  effects};
}

Settings Live(IDevice* device) {
    CCameraChannel* channel = Base(device)->channel.get();
    u32 effects;
    {
        std::lock_guard<std::mutex> guard(channel->params.Lock());
        effects = channel->params.effectFlags;
    }
    return Of(channel->LiveValues(), effects);
}

Settings Stored(IDevice* device) {
    CCameraChannel* channel = Base(device)->channel.get();
    return Of(*channel->mirror, channel->mirrorEffects->effectFlags);
}

bool Flag(IDevice* device, u32 flag) { return (Live(device).effects & flag) != 0; }

struct Kind {
    const char* name;
    bool mono;
};
const Kind kKinds[] = {{"500D-C", false}, {"500D-M", true}, {"36D-C", false}, {"36D-M", true}};

class VideoControlsTest : public CameraTest {
  protected:
    IDevice* OpenKind(const char* kind) {
        UseCameras(kind);
        IDevice* device = OpenInitialized(0);
        if (device) Camera(0)->ClearRequestLog();
        return device;
    }
};

TEST_F(VideoControlsTest, RangesPerModel) {
    struct Case {
        const char* kind;
        VideoControl control;
        int result;
        ControlRange range;
    };
    const ControlRange none{};
    const Case cases[] = {
        {"500D-C", VideoControl::Exposure, 0, {16, 60000, 1, 1943, kBoth}},
        {"500D-C", VideoControl::Brightness, 0, {40, 200, 1, 80, kControlManual}},
        {"500D-C", VideoControl::Contrast, 0, {-127, 127, 1, 0, kControlManual}},
        {"500D-C", VideoControl::Saturation, 0, {0, 255, 1, 128, kControlManual}},
        {"500D-C", VideoControl::Gamma, 0, {0, 1000, 2, 100, kControlManual}},
        {"500D-C", VideoControl::ColorEnable, 0, {0, 1, 1, 1, kControlManual}},
        {"500D-C", VideoControl::Gain, 0, {8, 63, 1, 16, kControlManual}},
        {"500D-C", VideoControl::WhiteBalance, 0, {-55, 55, 1, 1, kBoth}},
        {"500D-M", VideoControl::Exposure, 0, {16, 60000, 1, 1943, kBoth}},
        {"500D-M", VideoControl::Brightness, 0, {40, 200, 1, 80, kControlManual}},
        {"500D-M", VideoControl::Gamma, 0, {0, 1000, 2, 100, kControlManual}},
        {"500D-M", VideoControl::Gain, 0, {8, 63, 1, 8, kControlManual}},
        {"500D-M", VideoControl::Saturation, kResultNotSupported, none},
        {"500D-M", VideoControl::ColorEnable, kResultNotSupported, none},
        {"500D-M", VideoControl::WhiteBalance, kResultNotSupported, none},
        {"36D-C", VideoControl::Exposure, 0, {3, 32765, 1, 479, kBoth}},
        {"36D-C", VideoControl::Contrast, 0, {-127, 127, 1, 0, kControlManual}},
        {"36D-C", VideoControl::Gain, 0, {16, 64, 1, 16, kControlManual}},
        {"36D-C", VideoControl::WhiteBalance, 0, {-48, 48, 1, 1, kBoth}},
        {"36D-M", VideoControl::Exposure, 0, {3, 32765, 1, 479, kBoth}},
        // From 8, where the model's default sets put the gain, below the
        // capability's 16.
        {"36D-M", VideoControl::Gain, 0, {8, 64, 1, 16, kControlManual}},
        {"36D-M", VideoControl::WhiteBalance, kResultNotSupported, none},
    };
    std::string open;
    IDevice* device = nullptr;
    for (const Case& c : cases) {
        if (open != c.kind) {
            if (device) Close(device);
            device = OpenKind(c.kind);
            ASSERT_NE(device, nullptr) << c.kind;
            open = c.kind;
        }
        const std::string label =
            std::string(c.kind) + " control " + std::to_string(static_cast<int>(c.control));
        ControlRange got{-1, -1, -1, -1, 0};
        ASSERT_EQ(qz::GetControlRange(device, c.control, &got), c.result) << label;
        if (c.result < 0) {
            i32 value = 0;
            u32 flags = 0;
            EXPECT_EQ(qz::GetControl(device, c.control, &value, &flags), c.result) << label;
            EXPECT_EQ(qz::SetControl(device, c.control, 0, kControlManual, nullptr), c.result)
                << label;
            continue;
        }
        EXPECT_EQ(got.minimum, c.range.minimum) << label;
        EXPECT_EQ(got.maximum, c.range.maximum) << label;
        EXPECT_EQ(got.step, c.range.step) << label;
        EXPECT_EQ(got.defaultValue, c.range.defaultValue) << label;
        EXPECT_EQ(got.flags, c.range.flags) << label;
    }
}

// Each value set is read back as set, and the device's own getters and the
// store show what it means.
TEST_F(VideoControlsTest, ValuesReadBackThroughTheDeviceAndTheStore) {
    struct Case {
        VideoControl control;
        i32 value;
        bool colourOnly;
        void (*check)(IDevice*, i32);
    };
    const Case cases[] = {
        {VideoControl::Exposure, 1234, false,
         [](IDevice* d, i32 v) {
             u16 e = 0;
             ASSERT_EQ(d->GetExposureTime(&e), 0);
             EXPECT_EQ(e, v);
             EXPECT_FALSE(Flag(d, EFFECT_AUTO_EXPOSURE));
             EXPECT_EQ(Stored(d).exposure, v);
         }},
        {VideoControl::Brightness, 150, false,
         [](IDevice* d, i32 v) {
             u8 t = 0;
             ASSERT_EQ(d->GetAutoExposureTarget(&t), 0);
             EXPECT_EQ(t, v);
             EXPECT_EQ(Stored(d).aeTarget, v);
         }},
        {VideoControl::Contrast, -5, false,
         [](IDevice* d, i32 v) {
             i16 c = 0;
             ASSERT_EQ(d->GetContrast(&c), 0);
             EXPECT_EQ(c, v);
             EXPECT_TRUE(Flag(d, EFFECT_CONTRAST));
             EXPECT_EQ(Stored(d).contrast, v);
         }},
        {VideoControl::Contrast, 0, false,
         [](IDevice* d, i32) {
             i16 c = 7;
             ASSERT_EQ(d->GetContrast(&c), 0);
             EXPECT_EQ(c, 0);
             EXPECT_FALSE(Flag(d, EFFECT_CONTRAST));
             EXPECT_EQ(Stored(d).contrast, 0);
         }},
        {VideoControl::Gamma, 150, false,
         [](IDevice* d, i32) {
             float g = 0;
             ASSERT_EQ(d->GetGamma(&g), 0);
             EXPECT_FLOAT_EQ(g, 1.5f);
             EXPECT_TRUE(Flag(d, EFFECT_GAMMA));
             EXPECT_FLOAT_EQ(Stored(d).gamma, 1.5f);
         }},
        {VideoControl::Gamma, 152, false,
         [](IDevice* d, i32) {
             float g = 0;
             ASSERT_EQ(d->GetGamma(&g), 0);
             EXPECT_FLOAT_EQ(g, 1.52f);  // one step from 1.50 is taken
         }},
        {VideoControl::Gamma, 100, false,
         [](IDevice* d, i32) {
             float g = 0;
             ASSERT_EQ(d->GetGamma(&g), 0);
             EXPECT_FLOAT_EQ(g, 1.0f);
             EXPECT_FALSE(Flag(d, EFFECT_GAMMA));
         }},
        {VideoControl::Saturation, 200, true,
         [](IDevice* d, i32 v) {
             u8 s = 0;
             ASSERT_EQ(d->GetSaturation(&s), 0);
             EXPECT_EQ(s, v);
             EXPECT_TRUE(Flag(d, EFFECT_SATURATION));
             EXPECT_EQ(Stored(d).saturation, v);
         }},
        {VideoControl::ColorEnable, 0, true,
         [](IDevice* d, i32) {
             EXPECT_TRUE(Flag(d, EFFECT_GREY));
             EXPECT_NE(Stored(d).effects & EFFECT_GREY, 0u);
         }},
        {VideoControl::ColorEnable, 1, true,
         [](IDevice* d, i32) { EXPECT_FALSE(Flag(d, EFFECT_GREY)); }},
        {VideoControl::Gain, 20, false,
         [](IDevice* d, i32 v) {
             const Settings s = Live(d);
             EXPECT_EQ(d->IsMonochrome() ? s.mono : s.green, v);
             EXPECT_EQ(d->IsMonochrome() ? Stored(d).mono : Stored(d).green, v);
         }},
        {VideoControl::WhiteBalance, 5, true,
         [](IDevice* d, i32 v) {
             u8 r = 0, g = 0, b = 0;
             ASSERT_EQ(d->GetColorGains(&r, &g, &b), 0);
             EXPECT_EQ(b - r, v);
             EXPECT_EQ(Stored(d).blue - Stored(d).red, v);
         }},
    };
    for (const Kind& kind : kKinds) {
        IDevice* device = OpenKind(kind.name);
        ASSERT_NE(device, nullptr) << kind.name;
        for (const Case& c : cases) {
            if (c.colourOnly && kind.mono) continue;
            const std::string label = std::string(kind.name) + " control " +
                                      std::to_string(static_cast<int>(c.control)) + " = " +
                                      std::to_string(c.value);
            ASSERT_EQ(qz::SetControl(device, c.control, c.value, kControlManual, nullptr), 0)
                << label;
            i32 value = -999;
            u32 flags = 0;
            ASSERT_EQ(qz::GetControl(device, c.control, &value, &flags), 0) << label;
            EXPECT_EQ(value, c.value) << label;
            EXPECT_EQ(flags, kControlManual) << label;
            SCOPED_TRACE(label);
            c.check(device, c.value);
        }
        Close(device);
    }
}

TEST_F(VideoControlsTest, RefusedValuesChangeNothing) {
    struct Case {
        VideoControl control;
        i32 value;
        u32 flags;
    };
    const Case cases[] = {
        {VideoControl::Exposure, 15, kControlManual},       // below the range
        {VideoControl::Exposure, 60001, kControlManual},    // above it
        {VideoControl::Exposure, 1000, 0x4},                // an unknown flag
        {VideoControl::Brightness, 39, kControlManual},     //
        {VideoControl::Brightness, 201, 0},                 // no flag is a manual value too
        {VideoControl::Brightness, 80, kControlAuto},       // no automatic mode
        {VideoControl::Contrast, -128, kControlManual},     //
        {VideoControl::Contrast, 128, kControlManual},      //
        {VideoControl::Saturation, 256, kControlManual},    //
        {VideoControl::Saturation, -1, kControlManual},     //
        {VideoControl::Gamma, 101, kControlManual},         // off the step
        {VideoControl::Gamma, -2, kControlManual},          //
        {VideoControl::Gamma, 1002, kControlManual},        //
        {VideoControl::ColorEnable, 2, kControlManual},     //
        {VideoControl::Gain, 7, kControlManual},            //
        {VideoControl::Gain, 64, kControlManual},           //
        {VideoControl::Gain, 20, 0x80000000u},              //
        {VideoControl::WhiteBalance, 56, kControlManual},   //
        {VideoControl::WhiteBalance, -56, kControlManual},  //
    };
    IDevice* device = OpenKind("500D-C");
    ASSERT_NE(device, nullptr);
    const Settings live = Live(device);
    const Settings stored = Stored(device);
    for (const Case& c : cases) {
        const std::string label = "control " + std::to_string(static_cast<int>(c.control)) + " = " +
                                  std::to_string(c.value);
        EXPECT_EQ(qz::SetControl(device, c.control, c.value, c.flags, nullptr),
                  kResultInvalidArgument)
            << label;
        EXPECT_EQ(Live(device), live) << label;
        EXPECT_EQ(Stored(device), stored) << label;
    }
    EXPECT_TRUE(Camera(0)->RequestLog().empty());
    // On a monochrome camera the colour-only controls are not there at all.
    Close(device);
    device = OpenKind("36D-M");
    ASSERT_NE(device, nullptr);
    const Settings monoLive = Live(device);
    for (VideoControl c :
         {VideoControl::Saturation, VideoControl::ColorEnable, VideoControl::WhiteBalance})
        EXPECT_EQ(qz::SetControl(device, c, 1, kControlManual, nullptr), kResultNotSupported);
    EXPECT_EQ(qz::SetControl(device, VideoControl::WhiteBalance, 0, kControlAuto, nullptr),
              kResultNotSupported);
    EXPECT_EQ(Live(device), monoLive);
    EXPECT_TRUE(Camera(0)->RequestLog().empty());
}

TEST_F(VideoControlsTest, NullArgumentsAndNoDevice) {
    IDevice* device = OpenKind("500D-C");
    ASSERT_NE(device, nullptr);
    i32 value = 0;
    u32 flags = 0;
    EXPECT_EQ(qz::GetControlRange(device, VideoControl::Gain, nullptr), kResultInvalidArgument);
    EXPECT_EQ(qz::GetControl(device, VideoControl::Gain, nullptr, &flags), kResultInvalidArgument);
    EXPECT_EQ(qz::GetControl(device, VideoControl::Gain, &value, nullptr), kResultInvalidArgument);
    ControlRange range;
    EXPECT_EQ(qz::GetControlRange(nullptr, VideoControl::Gain, &range), kResultNoChannel);
    EXPECT_EQ(qz::GetControl(nullptr, VideoControl::Gain, &value, &flags), kResultNoChannel);
    EXPECT_EQ(qz::SetControl(nullptr, VideoControl::Gain, 16, kControlManual, nullptr),
              kResultNoChannel);
}

TEST_F(VideoControlsTest, ExposureModes) {
    IDevice* device = OpenKind("500D-M");
    ASSERT_NE(device, nullptr);
    // Automatic: the value does not matter and is not set.
    const u16 before = Live(device).exposure;
    ASSERT_EQ(qz::SetControl(device, VideoControl::Exposure, 0, kControlAuto, nullptr), 0);
    EXPECT_TRUE(Flag(device, EFFECT_AUTO_EXPOSURE));
    EXPECT_EQ(Live(device).exposure, before);
    i32 value = 0;
    u32 flags = 0;
    ASSERT_EQ(qz::GetControl(device, VideoControl::Exposure, &value, &flags), 0);
    EXPECT_EQ(flags, kControlAuto);
    EXPECT_EQ(value, before);
    // Auto and manual together, as some hosts pass them: automatic.
    ASSERT_EQ(qz::SetControl(device, VideoControl::Exposure, 500, kBoth, nullptr), 0);
    EXPECT_TRUE(Flag(device, EFFECT_AUTO_EXPOSURE));

    // A manual value the camera refuses leaves the automatic exposure on.
    Camera(0)->FailControlRequests(1, qz::kRequestWriteRegister);
    EXPECT_LT(qz::SetControl(device, VideoControl::Exposure, 700, kControlManual, nullptr), 0);
    EXPECT_TRUE(Flag(device, EFFECT_AUTO_EXPOSURE));
    EXPECT_EQ(Live(device).exposure, before);

    ASSERT_EQ(qz::SetControl(device, VideoControl::Exposure, 700, kControlManual, nullptr), 0);
    EXPECT_FALSE(Flag(device, EFFECT_AUTO_EXPOSURE));
    EXPECT_EQ(Live(device).exposure, 700);
    EXPECT_EQ(Stored(device).exposure, 700);
    EXPECT_EQ(Stored(device).effects & EFFECT_AUTO_EXPOSURE, 0u);
}

TEST_F(VideoControlsTest, ColourGainKeepsTheRatioOfRedAndBlue) {
    IDevice* device = OpenKind("500D-C");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->SetColorGains(21, 16, 22), 0);
    qz::GainRatio ratio;
    struct Step {
        i32 green;
        u8 red, blue;
    };
    // Up to where red and blue are clamped at 63, and back: the balance
    // comes back with the green gain.
    const Step sweep[] = {{32, 42, 44}, {8, 11, 11}, {63, 63, 63}, {48, 63, 63}, {16, 21, 22}};
    for (const Step& s : sweep) {
        ASSERT_EQ(qz::SetControl(device, VideoControl::Gain, s.green, kControlManual, &ratio), 0);
        const Settings live = Live(device);
        EXPECT_EQ(live.green, s.green);
        EXPECT_EQ(live.red, s.red) << s.green;
        EXPECT_EQ(live.blue, s.blue) << s.green;
    }
    // Gains changed by someone else give a new ratio.
    ASSERT_EQ(device->SetColorGains(30, 16, 20), 0);
    ASSERT_EQ(qz::SetControl(device, VideoControl::Gain, 32, kControlManual, &ratio), 0);
    EXPECT_EQ(Live(device).red, 60);
    EXPECT_EQ(Live(device).blue, 40);
    // Without a green gain there is no ratio: red and blue stay.
    ASSERT_EQ(device->SetColorGains(20, 0, 30), 0);
    ASSERT_EQ(qz::SetControl(device, VideoControl::Gain, 40, kControlManual, &ratio), 0);
    EXPECT_EQ(Live(device).red, 20);
    EXPECT_EQ(Live(device).blue, 30);
    // Without a memory the ratio of the gains in force.
    ASSERT_EQ(device->SetColorGains(20, 10, 30), 0);
    ASSERT_EQ(qz::SetControl(device, VideoControl::Gain, 20, kControlManual, nullptr), 0);
    EXPECT_EQ(Live(device).red, 40);
    EXPECT_EQ(Live(device).blue, 60);
}

TEST_F(VideoControlsTest, WhiteBalanceValueAndOneShot) {
    IDevice* device = OpenKind("500D-C");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->SetColorGains(21, 16, 22), 0);
    struct Step {
        i32 value;
        u8 red, blue;
    };
    // Blue moves; red moves only where blue would leave 8 ... 63.
    const Step steps[] = {{10, 21, 31}, {50, 13, 63}, {-55, 63, 8}, {0, 63, 63}, {-3, 63, 60}};
    for (const Step& s : steps) {
        ASSERT_EQ(qz::SetControl(device, VideoControl::WhiteBalance, s.value, 0, nullptr), 0);
        const Settings live = Live(device);
        EXPECT_EQ(live.red, s.red) << s.value;
        EXPECT_EQ(live.blue, s.blue) << s.value;
        EXPECT_EQ(live.green, 16) << s.value;
    }
    // Automatic starts the one-shot balance, which reads as automatic until
    // it settles; a manual value ends it.
    ASSERT_EQ(qz::SetControl(device, VideoControl::WhiteBalance, 0, kControlAuto, nullptr), 0);
    EXPECT_TRUE(Flag(device, EFFECT_WHITE_BALANCE));
    i32 value = 0;
    u32 flags = 0;
    ASSERT_EQ(qz::GetControl(device, VideoControl::WhiteBalance, &value, &flags), 0);
    EXPECT_EQ(flags, kControlAuto);
    ASSERT_EQ(qz::SetControl(device, VideoControl::WhiteBalance, 2, kControlManual, nullptr), 0);
    EXPECT_FALSE(Flag(device, EFFECT_WHITE_BALANCE));
    ASSERT_EQ(qz::GetControl(device, VideoControl::WhiteBalance, &value, &flags), 0);
    EXPECT_EQ(flags, kControlManual);
    EXPECT_EQ(value, 2);
}

// ---- frame rates ---------------------------------------------------------------------

TEST(FrameRateMeter, MeanIntervalOfTheLastFrames) {
    qz::FrameRateMeter meter;
    EXPECT_EQ(meter.Interval(), 0);
    meter.Add(1000);
    EXPECT_EQ(meter.Interval(), 0);  // one frame is no interval
    meter.Add(1000);
    EXPECT_EQ(meter.Interval(), 0);  // nor a clock that stood still
    for (int i = 1; i < 20; ++i) meter.Add(1000 + i * 500000);
    EXPECT_EQ(meter.Interval(), 500000);
    // Only the last frames count: the rate moves to the new interval.
    i64 t = 1000 + 19 * 500000;
    for (int i = 0; i < qz::FrameRateMeter::kFrames - 1; ++i) meter.Add(t += 333333);
    EXPECT_EQ(meter.Interval(), 333333);
    meter.Reset();
    EXPECT_EQ(meter.Interval(), 0);
    meter.Add(0);
    meter.Add(3);
    meter.Add(4);
    EXPECT_EQ(meter.Interval(), 2);
}

TEST(FrameIntervalList, CommonRatesBetweenTheBounds) {
    using List = std::vector<i64>;
    EXPECT_EQ(qz::FrameIntervalList(333333, 10000000),
              (List{333333, 400000, 416666, 500000, 666666, 1000000, 1333333, 2000000, 5000000,
                    10000000}));
    EXPECT_EQ(qz::FrameIntervalList(450000, 700000), (List{450000, 500000, 666666, 700000}));
    EXPECT_EQ(qz::FrameIntervalList(500000, 500000), (List{500000}));
    EXPECT_TRUE(qz::FrameIntervalList(0, 500000).empty());
    EXPECT_TRUE(qz::FrameIntervalList(600000, 500000).empty());
}

}  // namespace
