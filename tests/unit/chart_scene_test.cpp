// The emulator's test chart: its layout, the image model over it, its frames
// through the conversion against the oracle, and the white balance and
// automatic exposure closing their loops on it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "conversion_device.h"
#include "conversion_oracle.h"
#include "device/channel/camera_channel.h"
#include "emulator/emulated_camera.h"
#include "emulator/test_chart.h"
#include "imaging/conversion_kernels.h"
#include "device/acquisition/frame_conversion.h"
#include "settings/parameter_records.h"

namespace {

using qz::emu::CameraKind;
using qz::emu::ChartColour;
using qz::emu::ChartPatch;
using qz::emu::FrameGeometry;
using qz::emu::ImageModel;
using qz::emu::ImageSettings;
using qz::emu::Scene;

TEST(ChartScene, SceneNames) {
    const struct {
        const char* text;
        Scene scene;
    } cases[] = {
        {nullptr, Scene::kRamp},  {"", Scene::kRamp},
        {"ramp", Scene::kRamp},   {"chart", Scene::kChart},
        {"CHART", Scene::kChart}, {"chart ", Scene::kRamp},
        {"charts", Scene::kRamp}, {"chartchartchart", Scene::kRamp},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qz::emu::ParseScene(c.text), c.scene) << (c.text ? c.text : "(null)");
}

TEST(ChartScene, LayoutFitsEveryFrameAndStepsFromBlackToWhite) {
    for (const auto& size : {std::pair<u32, u32>{2592, 1944}, {752, 480}, {320, 240}, {2, 2}}) {
        const u32 w = size.first, h = size.second;
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const auto grey = qz::emu::ChartGreyPatches(w, h);
        const auto colour = qz::emu::ChartColourPatchList(w, h);
        ASSERT_EQ(grey.size(), qz::emu::kChartGreySteps);
        ASSERT_EQ(colour.size(), qz::emu::kChartColourPatches);
        for (size_t k = 0; k < grey.size(); ++k) {
            const ChartPatch& p = grey[k];
            EXPECT_LE(p.x + p.width, w);
            EXPECT_LE(p.y + p.height, h);
            EXPECT_EQ(p.colour.red, p.colour.green);
            EXPECT_EQ(p.colour.blue, p.colour.green);
            if (k > 0) {
                EXPECT_GT(p.colour.green, grey[k - 1].colour.green);
            }
            // The pixels of a patch have its colour.
            if (p.width > 0 && p.height > 0) {
                const ChartColour c =
                    qz::emu::ChartColourAt(w, h, p.x + p.width / 2, p.y + p.height / 2);
                EXPECT_EQ(c.green, p.colour.green);
            }
        }
        EXPECT_LT(grey.front().colour.green, 16);
        EXPECT_GT(grey.back().colour.green, 240);
    }
    // Colour patches are apart from each other and from the grey steps.
    const auto grey = qz::emu::ChartGreyPatches(2592, 1944);
    const auto colour = qz::emu::ChartColourPatchList(2592, 1944);
    EXPECT_GT(colour[0].y, grey[0].y + grey[0].height);
    for (size_t k = 1; k < colour.size(); ++k)
        EXPECT_GT(colour[k].x, colour[k - 1].x + colour[k - 1].width);
}

// The whole chart holds as much red as green as blue, so a white balance on
// the frame's means makes its greys grey.
TEST(ChartScene, ChartIsNeutralOverTheWholeFrame) {
    for (const auto& size : {std::pair<u32, u32>{2592, 1944}, {752, 480}, {640, 480}}) {
        double sum[3] = {};
        for (u32 j = 0; j < size.second; ++j)
            for (u32 i = 0; i < size.first; ++i) {
                const ChartColour c = qz::emu::ChartColourAt(size.first, size.second, i, j);
                sum[0] += c.red;
                sum[1] += c.green;
                sum[2] += c.blue;
            }
        const double n = static_cast<double>(size.first) * size.second;
        EXPECT_NEAR(sum[0] / n, sum[1] / n, 0.2) << size.first;
        EXPECT_NEAR(sum[2] / n, sum[1] / n, 0.2) << size.first;
    }
}

TEST(ChartScene, RenderMatchesThePixelRuleForEveryGeometry) {
    struct Case {
        CameraKind kind;
        FrameGeometry g;
        ImageSettings s;
    };
    const Case cases[] = {
        {CameraKind::k500DColor, {0, 0, 2592, 1944, false}, {1943, 21, 16, 22, 8}},
        {CameraKind::k500DColor, {0, 0, 1280, 960, true}, {900, 30, 20, 40, 8}},
        {CameraKind::k500DColor, {970, 732, 640, 480, false}, {3886, 21, 16, 22, 8}},
        {CameraKind::k500DMono, {1990, 1490, 20, 20, false}, {3000, 0, 0, 0, 20}},
        {CameraKind::k36DColor, {56, 0, 640, 480, false}, {479, 21, 16, 22, 30}},
        {CameraKind::k36DMono, {0, 0, 320, 240, true}, {100, 0, 0, 0, 64}},
        {CameraKind::k36DColor, {10, 10, 2, 2, false}, {479, 21, 16, 22, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.g.width << "x" << c.g.height);
        const ImageModel model(c.kind, Scene::kChart);
        std::vector<u8> frame(c.g.FrameBytes());
        // Twice, at other settings in between: the laid-out chart is kept
        // per geometry and must not keep the old values.
        for (int round = 0; round < 2; ++round) {
            ImageSettings other = c.s;
            other.exposure = static_cast<u16>(c.s.exposure / 2);
            model.Render(c.g, other, frame.data());
            model.Render(c.g, c.s, frame.data());
            size_t mismatches = 0;
            for (u32 j = 0; j < c.g.height; ++j)
                for (u32 i = 0; i < c.g.width; ++i)
                    mismatches += frame[j * c.g.width + i] != model.FramePixel(c.g, i, j, c.s);
            EXPECT_EQ(mismatches, 0u);
            std::vector<u8> small(64);
            model.Render({0, 0, 8, 8, false}, c.s, small.data());  // another geometry between
        }
    }
}

TEST(ChartScene, PixelsFollowTheColourModel) {
    const ImageModel colour(CameraKind::k500DColor, Scene::kChart);
    const ImageModel mono(CameraKind::k36DMono, Scene::kChart);
    const FrameGeometry full{0, 0, 2592, 1944, false};
    const ImageSettings defaults{1943, 21, 16, 22, 8};
    // A green site (even row, even column) in the middle of each grey step
    // reads the step's level; the white steps clip at 255.
    const auto grey = qz::emu::ChartGreyPatches(2592, 1944);
    for (const ChartPatch& p : grey) {
        const u32 i = (p.x + p.width / 2) & ~1u;
        const u32 row = (1944 - 1 - (p.y + p.height / 2)) & ~1u;  // frame rows are upside down
        const u32 level = qz::emu::ChartLevel(p.colour.green);
        EXPECT_EQ(colour.FramePixel(full, i, row, defaults), level > 255 ? 255 : level);
        // Red: 75 % of the level times 21/16; blue: 50 % times 22/16.
        EXPECT_EQ(colour.FramePixel(full, i + 1, row, defaults),
                  std::min<u32>(level * 75 * 21 / 1600, 255));
        EXPECT_EQ(colour.FramePixel(full, i, row + 1, defaults),
                  std::min<u32>(level * 50 * 22 / 1600, 255));
    }
    EXPECT_EQ(colour.FramePixel(full, 10, 10, defaults), 255);  // a defect of the sensor
    // A monochrome camera sees the luminance of a colour patch.
    const auto patches = qz::emu::ChartColourPatchList(752, 480);
    const ChartPatch& red = patches[0];
    const FrameGeometry m36{0, 0, 752, 480, false};
    const u32 level = qz::emu::ChartLevel(qz::emu::ChartLuminance(red.colour));
    EXPECT_EQ(mono.FramePixel(m36, red.x + red.width / 2, 480 - 1 - (red.y + red.height / 2),
                              ImageSettings{479, 0, 0, 0, 60}),
              std::min<u32>(level * 2, 255));
}

// One emulated camera looking at the chart, a device on it, and frames run
// through the device's conversion by hand: each frame is the camera's image at
// the registers the previous frames' steps left.
class ChartLoop : public ::testing::Test {
  protected:
    void Open(CameraKind kind) {
        qz::emu::CameraConfig config;
        config.kind = kind;
        config.scene = Scene::kChart;
        bus_.Configure({config});
        camera_ = bus_.Camera(0);
        auto channel = std::make_unique<CCameraChannel>(bus_.CreateBackend());
        ASSERT_TRUE(channel->Open(0));
        channel->UpdateMonochrome();
        channel->mirror = &mirror_;
        channel->mirrorEffects = &mirrorEffects_;
        device_.reset(new ConversionDevice(channel.release()));
        const FrameGeometry g = camera_->State().active;
        width_ = static_cast<int>(g.width);
        height_ = static_cast<int>(g.height);
        device_->SetOutputGeometry(0, 0, width_, height_, 0);
        out_.assign(static_cast<size_t>(qz::OutputStride(width_)) * height_, 0);
        // The camera's defaults, as a store would apply them.
        const auto& traits = camera_->Traits();
        ASSERT_EQ(device_->SetExposureTime(traits.defaultExposure), 0);
        if (camera_->IsMonochrome()) {
            ASSERT_EQ(device_->SetMonoGain(traits.defaultMonoGain), 0);
        } else {
            ASSERT_EQ(
                device_->SetColorGains(traits.defaultRed, traits.defaultGreen, traits.defaultBlue),
                0);
        }
        ASSERT_EQ(device_->SetAutoExposureTarget(80), 0);
        std::lock_guard<std::mutex> guard(device_->channel->params.Lock());
        device_->channel->params.continuousStream = 1;
    }
    void Frame() {
        const std::vector<u8> raw = camera_->ExpectedFrame();
        if (camera_->IsMonochrome())
            ConvertMonoFrame(device_.get(), out_.data(), qz::OutputStride(width_), raw.data());
        else
            ConvertColorFrame(device_.get(), out_.data(), qz::OutputStride(width_), raw.data());
    }
    bool WhiteBalancing() {
        std::lock_guard<std::mutex> guard(device_->channel->params.Lock());
        return (device_->channel->params.effectFlags & EFFECT_WHITE_BALANCE) != 0;
    }
    // Runs frames until the exposure and the gains stayed the same for 12
    // frames (three automatic-exposure steps); false after `limit` frames.
    bool RunUntilSettled(int limit) {
        int still = 0;
        DeviceInfo last = device_->channel->LiveValues();
        for (int n = 0; n < limit; ++n) {
            Frame();
            const DeviceInfo now = device_->channel->LiveValues();
            const bool same = now.exposureTime == last.exposureTime &&
                              now.redGain == last.redGain && now.blueGain == last.blueGain &&
                              now.greenGain == last.greenGain;
            still = same && !WhiteBalancing() ? still + 1 : 0;
            last = now;
            if (still == 12) return true;
        }
        return false;
    }
    struct Means {
        double red, green, blue;
    };
    // Means of the middle half of each grey step in the last output frame.
    std::vector<Means> GreyMeans() const {
        std::vector<Means> means;
        const int stride = qz::OutputStride(width_);
        for (const ChartPatch& p :
             qz::emu::ChartGreyPatches(static_cast<u32>(width_), static_cast<u32>(height_))) {
            double sum[3] = {};
            int n = 0;
            for (u32 y = p.y + p.height / 4; y < p.y + p.height * 3 / 4; ++y) {
                const u8* row =
                    out_.data() + static_cast<size_t>(height_ - 1 - static_cast<int>(y)) * stride;
                for (u32 x = p.x + p.width / 4; x < p.x + p.width * 3 / 4; ++x, ++n)
                    for (int c = 0; c < 3; ++c) sum[c] += row[3 * x + c];
            }
            means.push_back({sum[2] / n, sum[1] / n, sum[0] / n});
        }
        return means;
    }

    qz::emu::EmulatedBus bus_;
    std::shared_ptr<qz::emu::EmulatedCamera> camera_;
    DeviceInfo mirror_{};
    EffectInfo mirrorEffects_{};
    std::unique_ptr<CDeviceBase, ReleaseDevice> device_;
    int width_ = 0, height_ = 0;
    std::vector<u8> out_;
};

TEST_F(ChartLoop, FramesEqualTheOraclesConversionForEveryKind) {
    static u8 identity[256], saturation[65536];
    for (int i = 0; i < 256; ++i) identity[i] = static_cast<u8>(i);
    const qz::ConversionTables tables = {identity, identity, saturation};
    for (CameraKind kind : {CameraKind::k500DColor, CameraKind::k500DMono, CameraKind::k36DColor,
                            CameraKind::k36DMono}) {
        SCOPED_TRACE(qz::emu::DriverNameOf(kind));
        Open(kind);
        const std::vector<u8> raw = camera_->ExpectedFrame();
        Frame();
        std::vector<u8> expected(out_.size(), 0);
        const int stride = qz::OutputStride(width_);
        if (camera_->IsMonochrome())
            oracle::ConvertMono(raw.data(), width_, height_, expected.data(), stride, 0, tables);
        else
            oracle::ConvertColor(raw.data(), width_, height_, expected.data(), stride, 0, tables);
        size_t first = 0;
        while (first < expected.size() && expected[first] == out_[first]) ++first;
        EXPECT_EQ(first, expected.size()) << "first differing byte";
        // The default exposure clips the chart's whites.
        size_t clipped = 0;
        for (u8 v : raw) clipped += v == 255;
        EXPECT_GT(clipped, raw.size() / 100);
    }
}

TEST_F(ChartLoop, WhiteBalanceAndAutoExposureMakeTheGreyStepsGrey) {
    for (CameraKind kind : {CameraKind::k500DColor, CameraKind::k36DColor}) {
        SCOPED_TRACE(qz::emu::DriverNameOf(kind));
        Open(kind);
        Frame();
        // Out of balance at the camera's defaults: blue well below green.
        const std::vector<Means> before = GreyMeans();
        EXPECT_LT(before[5].blue, before[5].green * 0.8);

        ASSERT_EQ(device_->EnableAutoExposure(1), 0);
        ASSERT_TRUE(RunUntilSettled(400));
        ASSERT_EQ(device_->StartWhiteBalance(), 0);
        ASSERT_TRUE(WhiteBalancing());
        ASSERT_TRUE(RunUntilSettled(400));

        const DeviceInfo live = device_->channel->LiveValues();
        const std::vector<Means> after = GreyMeans();
        for (size_t k = 0; k < after.size(); ++k) {
            SCOPED_TRACE(testing::Message()
                         << "grey step " << k << ": " << after[k].red << " " << after[k].green
                         << " " << after[k].blue << ", gains " << int(live.redGain) << ","
                         << int(live.greenGain) << "," << int(live.blueGain) << ", exposure "
                         << live.exposureTime);
            EXPECT_NEAR(after[k].red, after[k].green, 3.0);
            EXPECT_NEAR(after[k].blue, after[k].green, 3.0);
            if (k > 0) {
                EXPECT_GT(after[k].green, after[k - 1].green);
            }
        }
        // Nothing clips any more.
        EXPECT_LT(after.back().green, 250.0);
        EXPECT_EQ(live.greenGain, 16);
    }
}

}  // namespace
