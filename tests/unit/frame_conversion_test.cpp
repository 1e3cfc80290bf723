// The conversion on a device object over an emulated camera: frame means, the
// due counters, the auto-exposure and white-balance steps through the
// device's setters, StartWhiteBalance, and the defect list.
#include "device/acquisition/frame_conversion.h"

#include <gtest/gtest.h>

#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "device/channel/camera_channel.h"
#include "device/device_base.h"
#include "device/result_codes.h"
#include "emulator/emulated_camera.h"
#include "device/acquisition/automatic_steps.h"
#include "imaging/conversion_kernels.h"
#include "settings/parameter_records.h"
#include "conversion_device.h"

namespace {

using qz::emu::CameraKind;


// One emulated camera, a device on it with a store-like mirror attached.
class ConversionFixture : public ::testing::Test {
  protected:
    void Open(CameraKind kind, int width, int height) {
        qz::emu::CameraConfig config;
        config.kind = kind;
        bus_.Configure({config});
        camera_ = bus_.Camera(0);
        auto channel = std::make_unique<CCameraChannel>(bus_.CreateBackend());
        ASSERT_TRUE(channel->Open(0));
        channel->UpdateMonochrome();
        channel->mirror = &mirror_;
        channel->mirrorEffects = &mirrorEffects_;
        device_.reset(new ConversionDevice(channel.release()));
        device_->SetOutputGeometry(0, 0, width, height, 0);
        width_ = width;
        height_ = height;
        out_.assign(static_cast<std::size_t>(qz::OutputStride(width)) * height, 0);
    }
    ImageParameters& Params() { return device_->channel->params; }
    DeviceInfo Live() { return device_->channel->LiveValues(); }
    void SetContinuous(bool on) {
        std::lock_guard<std::mutex> guard(Params().Lock());
        Params().continuousStream = on ? 1 : 0;
    }
    int Color(const std::vector<u8>& raw) {
        return ConvertColorFrame(device_.get(), out_.data(), qz::OutputStride(width_), raw.data());
    }
    int Mono(const std::vector<u8>& raw) {
        return ConvertMonoFrame(device_.get(), out_.data(), qz::OutputStride(width_), raw.data());
    }
    std::vector<u8> Uniform(u8 v) const {
        return std::vector<u8>(static_cast<std::size_t>(width_) * height_, v);
    }
    // Even rows G g / R r, odd rows B b / G g; red and blue sites alternate
    // between r0/r1 and b0/b1 along their rows.
    std::vector<u8> Mosaic(u8 g, u8 r0, u8 r1, u8 b0, u8 b1) const {
        std::vector<u8> raw(static_cast<std::size_t>(width_) * height_);
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                const bool alt = (x / 2) % 2 == 1;
                raw[y * width_ + x] = (y % 2 == 0) ? (x % 2 == 0 ? g : (alt ? r1 : r0))
                                                   : (x % 2 == 0 ? (alt ? b1 : b0) : g);
            }
        return raw;
    }
    bool Flag(u32 flag) {
        std::lock_guard<std::mutex> guard(Params().Lock());
        return (Params().effectFlags & flag) != 0;
    }

    qz::emu::EmulatedBus bus_;
    std::shared_ptr<qz::emu::EmulatedCamera> camera_;
    DeviceInfo mirror_{};
    EffectInfo mirrorEffects_{};
    std::unique_ptr<CDeviceBase, ReleaseDevice> device_;
    int width_ = 0, height_ = 0;
    std::vector<u8> out_;
};

TEST_F(ConversionFixture, UniformFiveMegapixelFrameMeans) {
    // Float running sums lose units here; the means must stay exact.
    Open(CameraKind::k500DColor, 2592, 1944);
    EXPECT_EQ(Color(Uniform(100)), 1);
    EXPECT_EQ(device_->frameMeans.load(), 0x646464u);
    EXPECT_EQ(out_[0], 100);
    EXPECT_EQ(out_[out_.size() - 1], 100);
}

TEST_F(ConversionFixture, UnusableFramesAreHandedOnUnconverted) {
    Open(CameraKind::k500DColor, 0, 0);  // no geometry yet
    std::vector<u8> raw(16, 7);
    EXPECT_EQ(Color(raw), 1);
    EXPECT_EQ(Mono(raw), 1);
    EXPECT_EQ(device_->frameMeans.load(), 0u);
    u8 out[48];
    EXPECT_EQ(ConvertColorFrame(nullptr, out, 12, raw.data()), 1);
    EXPECT_EQ(ConvertMonoFrame(nullptr, out, 12, raw.data()), 1);
}

TEST_F(ConversionFixture, TablesAreRebuiltBeforeTheFrameThatNeedsThem) {
    Open(CameraKind::k500DColor, 4, 4);
    ASSERT_EQ(device_->SetGamma(2.0f), 0);
    EXPECT_EQ(Params().tableDirty, kGammaTableDirty);
    Color(Uniform(100));  // no table effect on: nothing rebuilt
    EXPECT_EQ(Params().tableDirty, kGammaTableDirty);
    EXPECT_EQ(out_[0], 100);
    ASSERT_EQ(device_->EnableGamma(1), 0);
    Color(Uniform(128));
    EXPECT_EQ(Params().tableDirty, 0u);
    EXPECT_EQ(out_[0], 64);
}

TEST_F(ConversionFixture, AutoExposureRunsEveryFourthFlowingFrame) {
    Open(CameraKind::k500DColor, 8, 4);
    ASSERT_EQ(device_->SetExposureTime(1000), 0);
    ASSERT_EQ(device_->SetAutoExposureTarget(80), 0);
    ASSERT_EQ(device_->EnableAutoExposure(1), 0);
    const auto frame = Uniform(40);  // L = 39
    const int counts[] = {1, 2, 3, 0};
    for (int i = 0; i < 3; ++i) {
        Color(frame);
        EXPECT_EQ(Params().aeFrameCount, counts[i]);
        EXPECT_EQ(Live().exposureTime, 1000);
    }
    Color(frame);
    EXPECT_EQ(Params().aeFrameCount, 0);
    EXPECT_EQ(Live().exposureTime, 2051);  // 80 * 1000 / 39
    EXPECT_EQ(mirror_.exposureTime, 2051);

    // A triggered stream with a frame limit: the counter stands still.
    SetContinuous(false);
    for (int i = 0; i < 5; ++i) Color(frame);
    EXPECT_EQ(Params().aeFrameCount, 0);
    EXPECT_EQ(Live().exposureTime, 2051);
    SetContinuous(true);

    // Inside the band (L = 75 for a level of 76): no request.
    camera_->ClearRequestLog();
    for (int i = 0; i < 4; ++i) Color(Uniform(76));
    EXPECT_EQ(camera_->CountRequests(qz::kRequestWriteRegister), 0u);
    // Off: the counter does not move.
    ASSERT_EQ(device_->EnableAutoExposure(0), 0);
    for (int i = 0; i < 3; ++i) Color(frame);
    EXPECT_EQ(Params().aeFrameCount, 0);
}

TEST_F(ConversionFixture, AutoExposureLimit) {
    Open(CameraKind::k500DColor, 4, 4);
    ASSERT_EQ(device_->SetExposureTime(3000), 0);
    ASSERT_EQ(device_->SetAutoExposureTarget(200), 0);
    ASSERT_EQ(device_->EnableAutoExposure(1), 0);
    for (int i = 0; i < 4; ++i) Color(Uniform(10));  // L = 9: 66666.7
    EXPECT_EQ(Live().exposureTime, 6000);
}

TEST_F(ConversionFixture, MonoAutoExposure) {
    Open(CameraKind::k500DMono, 6, 4);
    ASSERT_EQ(device_->IsMonochrome(), 1);
    ASSERT_EQ(device_->SetExposureTime(100), 0);
    ASSERT_EQ(device_->SetAutoExposureTarget(80), 0);
    ASSERT_EQ(device_->EnableAutoExposure(1), 0);
    for (int i = 0; i < 4; ++i) Mono(Uniform(0));  // black: no change
    EXPECT_EQ(Live().exposureTime, 100);
    for (int i = 0; i < 3; ++i) Mono(Uniform(2));
    EXPECT_EQ(Live().exposureTime, 100);
    Mono(Uniform(2));  // mean 2.0: 80 / 2 * 100
    EXPECT_EQ(Live().exposureTime, 4000);
    EXPECT_EQ(device_->frameMeans.load(), 0u);  // mono frames leave the means alone
}

TEST_F(ConversionFixture, WhiteBalanceStepsEverySecondFrameUntilBalanced) {
    Open(CameraKind::k500DColor, 8, 4);
    ASSERT_EQ(device_->SetColorGains(21, 16, 22), 0);
    ASSERT_EQ(device_->SetWhiteBalanceActive(1), 0);
    const auto offBalance = Mosaic(100, 50, 50, 80, 80);
    Color(offBalance);
    EXPECT_EQ(Params().wbFrameCount, 1);
    EXPECT_EQ(Live().redGain, 21);
    Color(offBalance);
    EXPECT_EQ(Params().wbFrameCount, 0);
    EXPECT_EQ(Live().redGain, 42);  // 21 * 100 / 50 + 0.5
    EXPECT_EQ(Live().greenGain, 16);
    EXPECT_EQ(Live().blueGain, 28);  // 22 * 100 / 80 + 0.5
    EXPECT_TRUE(Flag(EFFECT_WHITE_BALANCE));

    // Means 99.5 / 100 / 100.5 are balanced: the flag clears (live and
    // mirror) and the gains are set once more, green back to 16.
    ASSERT_EQ(device_->SetColorGains(21, 20, 22), 0);
    mirrorEffects_.effectFlags |= EFFECT_WHITE_BALANCE;
    const auto balanced = Mosaic(100, 99, 100, 100, 101);
    Color(balanced);
    EXPECT_TRUE(Flag(EFFECT_WHITE_BALANCE));
    Color(balanced);
    EXPECT_FALSE(Flag(EFFECT_WHITE_BALANCE));
    EXPECT_EQ(mirrorEffects_.effectFlags & EFFECT_WHITE_BALANCE, 0u);
    EXPECT_EQ(Live().redGain, 17);  // 21 * 100 * 0.8 / 99.5 + 0.5
    EXPECT_EQ(Live().greenGain, 16);
    EXPECT_EQ(Live().blueGain, 18);  // 22 * 100 * 0.8 / 100.5 + 0.5
    EXPECT_EQ(mirror_.redGain, 17);
    // Once off, no more steps.
    camera_->ClearRequestLog();
    for (int i = 0; i < 4; ++i) Color(offBalance);
    EXPECT_EQ(camera_->CountRequests(qz::kRequestGains), 0u);
}

TEST_F(ConversionFixture, StartWhiteBalance) {
    Open(CameraKind::k500DColor, 4, 4);
    ASSERT_EQ(device_->SetColorGains(40, 16, 40), 0);
    // Means 30, 100, 90: (100 - 30) / 220 > 0.3, so the start gains first.
    device_->frameMeans.store(30u | (100u << 8) | (90u << 16));
    EXPECT_EQ(device_->StartWhiteBalance(), 0);
    EXPECT_TRUE(Flag(EFFECT_WHITE_BALANCE));
    EXPECT_EQ(Live().redGain, 21);
    EXPECT_EQ(Live().greenGain, 16);
    EXPECT_EQ(Live().blueGain, 22);

    // Near balance: the gains stay.
    ASSERT_EQ(device_->SetWhiteBalanceActive(0), 0);
    ASSERT_EQ(device_->SetColorGains(40, 16, 40), 0);
    device_->frameMeans.store(90u | (100u << 8) | (95u << 16));
    EXPECT_EQ(device_->StartWhiteBalance(), 0);
    EXPECT_EQ(Live().redGain, 40);
    EXPECT_TRUE(Flag(EFFECT_WHITE_BALANCE));

    // Not flowing: no gain reset, the flag is set all the same.
    ASSERT_EQ(device_->SetWhiteBalanceActive(0), 0);
    SetContinuous(false);
    device_->frameMeans.store(30u | (100u << 8) | (90u << 16));
    EXPECT_EQ(device_->StartWhiteBalance(), 0);
    EXPECT_EQ(Live().redGain, 40);
    EXPECT_TRUE(Flag(EFFECT_WHITE_BALANCE));
}

TEST_F(ConversionFixture, WhiteBalanceOnAMonoCameraStaysSet) {
    Open(CameraKind::k500DMono, 4, 4);
    device_->frameMeans.store(30u | (100u << 8) | (90u << 16));
    EXPECT_EQ(device_->StartWhiteBalance(), 0);
    EXPECT_TRUE(Flag(EFFECT_WHITE_BALANCE));
    camera_->ClearRequestLog();
    for (int i = 0; i < 6; ++i) Mono(Uniform(50));
    EXPECT_TRUE(Flag(EFFECT_WHITE_BALANCE));
    EXPECT_EQ(camera_->CountRequests(qz::kRequestGains), 0u);
    // The mono conversion advances the white-balance counter all the same.
    Mono(Uniform(50));
    EXPECT_EQ(Params().wbFrameCount, 1);
}

// A host that switches a step off while its frame is converted and then
// sets its own exposure or gains keeps them: the step found due at the
// start of the frame does not act at its end.
TEST_F(ConversionFixture, StepsSwitchedOffDuringTheFrameDoNotAct) {
    Open(CameraKind::k500DColor, 4, 4);
    ASSERT_EQ(device_->SetExposureTime(1000), 0);
    ASSERT_EQ(device_->SetColorGains(21, 16, 22), 0);
    ASSERT_EQ(device_->EnableAutoExposure(1), 0);
    ASSERT_EQ(device_->SetWhiteBalanceActive(1), 0);
    ParameterSnapshot snap{};
    Params().TakeSnapshot(snap);
    ASSERT_EQ(device_->EnableAutoExposure(0), 0);
    ASSERT_EQ(device_->SetWhiteBalanceActive(0), 0);
    camera_->ClearRequestLog();
    qz::RunColorAutoExposureStep(device_.get(), 40u | (40u << 8) | (40u << 16), snap);
    qz::RunMonoAutoExposureStep(device_.get(), 40 * 16, 16, snap);
    const qz::ColorSums sums = {50 * 4, 100 * 8, 80 * 4, 4, 8, 4};
    qz::RunWhiteBalanceStep(device_.get(), sums, snap);
    EXPECT_TRUE(camera_->RequestLog().empty());
    EXPECT_EQ(Live().exposureTime, 1000);
    EXPECT_EQ(Live().redGain, 21);
    // Still on, the same steps act.
    ASSERT_EQ(device_->EnableAutoExposure(1), 0);
    ASSERT_EQ(device_->SetWhiteBalanceActive(1), 0);
    qz::RunColorAutoExposureStep(device_.get(), 40u | (40u << 8) | (40u << 16), snap);
    qz::RunWhiteBalanceStep(device_.get(), sums, snap);
    EXPECT_EQ(Live().exposureTime, 2051);
    EXPECT_EQ(Live().redGain, 42);
}

TEST(StartWhiteBalanceWithoutChannel, ReportsNoChannel) {
    std::unique_ptr<CDeviceBase, ReleaseDevice> device(new ConversionDevice(nullptr));
    EXPECT_EQ(device->StartWhiteBalance(), kResultNoChannel);
    EXPECT_EQ(LoadDefectList(device.get()), kResultNoChannel);
    EXPECT_EQ(LoadDefectList(nullptr), kResultInvalidArgument);
    u8 raw[16] = {};
    CorrectDefects(device.get(), raw);  // nothing listed, nothing happens
}

// The 5 MP camera's table holds (10, 10), (101, 20), (2000, 1500), (971, 733).
TEST_F(ConversionFixture, DefectListKeepsTheWindowsEntries) {
    Open(CameraKind::k500DColor, 2592, 1944);
    const struct {
        i32 x, y, w, h;
        std::vector<u32> want;  // (row << 16) | column within the window
    } cases[] = {
        {0,
         0,
         2592,
         1944,
         {(10u << 16) | 10, (20u << 16) | 101, (1500u << 16) | 2000, (733u << 16) | 971}},
        {100, 10, 1000, 800, {(10u << 16) | 1, (723u << 16) | 871}},  // left of and past it
        {12, 12, 1980, 1900, {(8u << 16) | 89, (721u << 16) | 959}},  // (10, 10) above and left,
                                                                      // (2000, 1500) just right
        {0, 21, 2592, 1900, {(1479u << 16) | 2000, (712u << 16) | 971}},  // (101, 20) just above
    };
    for (const auto& c : cases) {
        device_->SetOutputGeometry(c.x, c.y, c.w, c.h, 0);
        EXPECT_EQ(LoadDefectList(device_.get()), 0);
        std::vector<u32> got(device_->defectList, device_->defectList + device_->defectCount);
        EXPECT_EQ(got, c.want) << c.x << "," << c.y;
    }
    // A binned preset: the list is emptied.
    device_->SetOutputGeometry(0, 0, 1296, 972, 1);
    EXPECT_EQ(LoadDefectList(device_.get()), kResultNotOpen);
    EXPECT_EQ(device_->defectCount, 0);
    // The camera failing the read empties the list and gives its result.
    device_->SetOutputGeometry(0, 0, 2592, 1944, 0);
    ASSERT_EQ(LoadDefectList(device_.get()), 0);
    camera_->FailControlRequests(1, qz::kRequestReadMemory);
    EXPECT_EQ(LoadDefectList(device_.get()), kResultRequestFailed);
    EXPECT_EQ(device_->defectCount, 0);
    // Closed camera.
    device_->channel->Close();
    EXPECT_EQ(LoadDefectList(device_.get()), kResultNotOpen);
}

TEST_F(ConversionFixture, CorrectDefectsReplacesListedPixels) {
    Open(CameraKind::k500DColor, 8, 2);
    std::vector<u8> raw(16);
    for (int i = 0; i < 16; ++i) raw[i] = static_cast<u8>(10 * i);
    {
        std::lock_guard<std::mutex> guard(device_->defectLock);
        device_->defectList[0] = (1u << 16) | 0;  // column 0 of row 1
        device_->defectList[1] = 5;               // column 5 of row 0
        device_->defectCount = 2;
    }
    CorrectDefects(device_.get(), raw.data());
    EXPECT_EQ(raw[8], 100);  // row 1 column 2
    EXPECT_EQ(raw[5], 30);   // row 0 column 3
    EXPECT_EQ(raw[4], 40);
    // Binned geometry: nothing replaced.
    device_->SetOutputGeometry(0, 0, 8, 2, 2);
    raw[5] = 99;
    CorrectDefects(device_.get(), raw.data());
    EXPECT_EQ(raw[5], 99);
}

// A host thread changing tone values and flags while frames are converted:
// the snapshot, the table updates and the steps take the parameter lock, the
// tables are rebuilt only on the converting thread (checked under TSan).
TEST_F(ConversionFixture, SettersDuringConversion) {
    Open(CameraKind::k500DColor, 64, 16);
    ASSERT_EQ(device_->EnableGamma(1), 0);
    ASSERT_EQ(device_->EnableContrast(1), 0);
    ASSERT_EQ(device_->EnableSaturation(1), 0);
    ASSERT_EQ(device_->EnableAutoExposure(1), 0);
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (int i = 0; !done.load(); ++i) {
            device_->SetGamma(i % 2 ? 2.0f : 0.5f);
            device_->SetContrast(static_cast<i16>(i % 100));
            device_->SetSaturation(static_cast<u8>(i));
            device_->SetWhiteBalanceActive(i % 3 == 0);
            if (i % 7 == 0) device_->StartWhiteBalance();
        }
    });
    const auto frame = Mosaic(90, 60, 70, 100, 110);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Color(frame), 1);
    done.store(true);
    host.join();
    // The last frame's means are those of the mosaic.
    EXPECT_EQ(device_->frameMeans.load(), 65u | (90u << 8) | (105u << 16));
}

}  // namespace
