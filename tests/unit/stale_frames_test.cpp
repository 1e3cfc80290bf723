// The automatic exposure and the white balance only act on frames the camera
// made after the exposure time and the gains they compute from had reached
// it: frames stamped before a change, or while one was under way, neither
// count for the steps nor let them act.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conversion_device.h"
#include "device/acquisition/acquisition_loops.h"
#include "device/acquisition/frame_conversion.h"
#include "device/channel/camera_channel.h"
#include "device/device_base.h"
#include "device/usb3_device.h"
#include "emulator/emulated_camera.h"
#include "imaging/conversion_kernels.h"
#include "imaging/settings_generation.h"

using namespace std::chrono_literals;
using qz::emu::CameraKind;

namespace {

constexpr auto kLimit = 20s;

// ---- the stamps ----------------------------------------------------------------

TEST(SettingsGeneration, AStampShowsTheSettingsOnlyWhenNothingChangedSinceOrWasUnderWay) {
    // S: a frame's stamp is read; B / E: a change begins / ends.
    const struct {
        const char* events;
        bool shows;
    } cases[] = {
        {"S", true},       // nothing changed
        {"BES", true},     // the change was complete before the frame
        {"SBE", false},    // changed after the frame
        {"SB", false},     // a change under way when the frame is looked at
        {"BSE", false},    // the frame issued while the change was under way
        {"BS", false},     //   ... and looked at before it ended
        {"BBESE", false},  // two changes, one still under way at the stamp
        {"BBEES", true},   // two changes, both complete
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        qz::SettingsGeneration generation;
        qz::SettingsStamp stamp = 0;
        for (const char* e = c.events; *e; ++e) {
            if (*e == 'S') stamp = generation.Stamp();
            if (*e == 'B') generation.BeginChange();
            if (*e == 'E') generation.EndChange();
        }
        EXPECT_EQ(generation.ShowsCurrent(stamp), c.shows);
        EXPECT_TRUE(generation.ShowsCurrent(qz::kCurrentSettingsStamp));
    }
}

// The channel counts a change only when a request goes to the camera.
TEST(SettingsGeneration, TheChannelCountsEachChangeOfTheExposureTimeAndTheGains) {
    for (CameraKind kind : {CameraKind::k500DColor, CameraKind::k500DMono}) {
        qz::emu::EmulatedBus bus;
        qz::emu::CameraConfig config;
        config.kind = kind;
        bus.Configure({config});
        CCameraChannel channel(bus.CreateBackend());
        ASSERT_TRUE(channel.Open(0));
        channel.UpdateMonochrome();
        const bool mono = kind == CameraKind::k500DMono;
        const qz::SettingsGeneration& generation = channel.params.settingsGeneration;
        auto changes = [&](auto set) {
            const qz::SettingsStamp before = generation.Stamp();
            EXPECT_EQ(set(), 0);
            return !generation.ShowsCurrent(before);
        };
        EXPECT_TRUE(changes([&] { return channel.SetExposureTime(1234); }));
        EXPECT_FALSE(changes([&] { return channel.SetExposureTime(1234); }));
        if (mono) {
            EXPECT_TRUE(changes([&] { return channel.SetMonoGain(40); }));
            EXPECT_FALSE(changes([&] { return channel.SetMonoGain(40); }));
        } else {
            EXPECT_TRUE(changes([&] { return channel.SetColorGains(30, 16, 40); }));
            EXPECT_FALSE(changes([&] { return channel.SetColorGains(30, 16, 40); }));
        }
        // A refused request ends its change as well: later frames count again.
        bus.Camera(0)->FailControlRequests(1);
        const qz::SettingsStamp before = generation.Stamp();
        EXPECT_NE(channel.SetExposureTime(999), 0);
        EXPECT_FALSE(generation.ShowsCurrent(before));
        EXPECT_TRUE(generation.ShowsCurrent(generation.Stamp()));
    }
}

// A frame goes out with the stamp of the read that brought its first bytes,
// also when that read began a new frame after a broken one.
TEST(FrameAssemblerStamps, AFrameCarriesTheStampOfItsFirstRead) {
    CFrameQueue queue;
    // USB 2.0: two full reads and the short one that ends the frame.
    {
        const u64 F = 2 * qz::kUsb2ReadLength + 1000;
        queue.Prepare(static_cast<i32>(F), static_cast<i32>(F));
        const qz::StreamGeometry g = qz::GeometryOf(qz::UsbFamily::Usb2, F);
        FrameBuffer frame = queue.NewBuffer();
        qz::FrameAssembler assembler(queue, qz::UsbFamily::Usb2, g, frame);
        std::vector<u8> read(g.readLength, 7);
        assembler.Add(read.data(), g.readLength, 11);
        assembler.Add(read.data(), g.readLength, 12);
        assembler.Add(read.data(), 1000, 13);
        FrameBuffer taken = queue.NewBuffer();
        qz::SettingsStamp stamp = 0;
        ASSERT_TRUE(queue.Take(taken, nullptr, &stamp));
        EXPECT_EQ(stamp, 11u);
    }
    // USB 3.0: chunk 0, a chunk that does not continue the frame but starts
    // the next one, and that frame's last chunk.
    {
        const u64 F = qz::kUsb3ChunkImageBytes + 500;
        queue.Prepare(static_cast<i32>(F), static_cast<i32>(F + qz::kUsb3ReadLength));
        const qz::StreamGeometry g = qz::GeometryOf(qz::UsbFamily::Usb3, F);
        FrameBuffer frame = queue.NewBuffer();
        qz::FrameAssembler assembler(queue, qz::UsbFamily::Usb3, g, frame);
        std::vector<u8> read(qz::kUsb3ReadLength, 7);
        assembler.Add(read.data(), g.firstChunkLength, 21);
        assembler.Add(read.data(), g.firstChunkLength, 22);  // restarts the frame
        assembler.Add(read.data(), 500, 23);
        FrameBuffer taken = queue.NewBuffer();
        qz::SettingsStamp stamp = 0;
        ASSERT_TRUE(queue.Take(taken, nullptr, &stamp));
        EXPECT_EQ(stamp, 22u);
    }
}

// ---- the processing loop on frames of the queue ------------------------------

// Counts the frames the processing loop finished.
class CountingSink final : public IFrameSink {
  public:
    explicit CountingSink(size_t bytes) : target_(bytes) {}
    bool BeginFrame(i64, FrameTarget* target) override {
        target->data = target_.data();
        target->bytes = static_cast<i64>(target_.size());
        return true;
    }
    void EndFrame(bool) override {
        std::lock_guard<std::mutex> g(m_);
        ++ended_;
        cv_.notify_all();
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kLimit, [&] { return ended_ >= n; });
    }

  private:
    std::vector<u8> target_;
    std::mutex m_;
    std::condition_variable cv_;
    int ended_ = 0;
};

enum class Step { WhiteBalance, ColourExposure, MonoExposure };

TEST(StaleFrames, StepsDoNotActOnFramesMadeBeforeTheLastChange) {
    for (Step step : {Step::WhiteBalance, Step::ColourExposure, Step::MonoExposure}) {
        SCOPED_TRACE(static_cast<int>(step));
        const bool mono = step == Step::MonoExposure;
        qz::emu::EmulatedBus bus;
        qz::emu::CameraConfig config;
        config.kind = mono ? CameraKind::k500DMono : CameraKind::k500DColor;
        bus.Configure({config});
        auto channel = std::make_unique<CCameraChannel>(bus.CreateBackend());
        ASSERT_TRUE(channel->Open(0));
        channel->UpdateMonochrome();
        std::unique_ptr<CDeviceBase, ReleaseDevice> device(new ConversionDevice(channel.release()));
        const int w = 8, h = 4;
        device->SetOutputGeometry(0, 0, w, h, 0);
        device->frameQueue.Prepare(w * h, w * h);
        if (step == Step::WhiteBalance) {
            ASSERT_EQ(device->SetColorGains(21, 16, 22), 0);
            ASSERT_EQ(device->SetWhiteBalanceActive(1), 0);
        } else {
            ASSERT_EQ(device->SetExposureTime(1000), 0);
            ASSERT_EQ(device->SetAutoExposureTarget(80), 0);
            ASSERT_EQ(device->EnableAutoExposure(1), 0);
        }
        // Frames the camera made at these settings ...
        const qz::SettingsStamp before = device->channel->params.settingsGeneration.Stamp();
        // ... and the host changes them.
        if (step == Step::WhiteBalance)
            ASSERT_EQ(device->SetColorGains(30, 16, 40), 0);
        else
            ASSERT_EQ(device->SetExposureTime(1500), 0);
        const DeviceInfo changed = device->channel->LiveValues();

        CountingSink sink(static_cast<size_t>(qz::OutputStride(w)) * h);
        std::thread processing([&] { device->RunProcessingInto(&sink); });
        // A frame off balance and too dark, which every step would act on.
        FrameBuffer raw = device->frameQueue.NewBuffer();
        int published = 0;
        auto publish = [&](qz::SettingsStamp stamp) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    raw[y * w + x] = static_cast<u8>(y % 2 == 0 ? (x % 2 == 0 ? 60 : 30)
                                                                : (x % 2 == 0 ? 45 : 60));
            device->frameQueue.Publish(raw, qz::CaptureClockNow(), stamp);
            return sink.WaitFor(++published);
        };
        // Twice the period of either step, all made before the change.
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(publish(before));
        DeviceInfo now = device->channel->LiveValues();
        EXPECT_EQ(now.exposureTime, changed.exposureTime);
        EXPECT_EQ(now.redGain, changed.redGain);
        EXPECT_EQ(now.blueGain, changed.blueGain);
        {
            // Nor did they count towards the next step.
            std::lock_guard<std::mutex> guard(device->channel->params.Lock());
            EXPECT_EQ(device->channel->params.aeFrameCount, 0);
            EXPECT_EQ(device->channel->params.wbFrameCount, 0);
        }
        // Frames made after the change: the step acts after its period.
        const int period = step == Step::WhiteBalance ? 2 : 4;
        for (int i = 0; i < period; ++i)
            ASSERT_TRUE(publish(device->channel->params.settingsGeneration.Stamp()));
        now = device->channel->LiveValues();
        if (step == Step::WhiteBalance)
            EXPECT_NE(now.blueGain, changed.blueGain);
        else
            EXPECT_NE(now.exposureTime, changed.exposureTime);

        device->stopRequested.store(1);
        device->frameQueue.ReleaseAll();
        processing.join();
    }
}

// With both steps due on one frame, the white balance acts first: the
// automatic exposure must not then act on the same frame, which the camera
// made with the gains before it.
TEST(StaleFrames, TheExposureDoesNotActOnAFrameWhoseGainsTheWhiteBalanceJustChanged) {
    qz::emu::EmulatedBus bus;
    bus.Configure({qz::emu::CameraConfig{}});
    auto channel = std::make_unique<CCameraChannel>(bus.CreateBackend());
    ASSERT_TRUE(channel->Open(0));
    channel->UpdateMonochrome();
    std::unique_ptr<CDeviceBase, ReleaseDevice> device(new ConversionDevice(channel.release()));
    const int w = 8, h = 4, stride = qz::OutputStride(w);
    device->SetOutputGeometry(0, 0, w, h, 0);
    ASSERT_EQ(device->SetColorGains(21, 16, 22), 0);
    ASSERT_EQ(device->SetExposureTime(1000), 0);
    ASSERT_EQ(device->SetAutoExposureTarget(80), 0);
    ASSERT_EQ(device->EnableAutoExposure(1), 0);
    ASSERT_EQ(device->SetWhiteBalanceActive(1), 0);
    std::vector<u8> raw(static_cast<size_t>(w) * h), out(static_cast<size_t>(stride) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            raw[y * w + x] =
                static_cast<u8>(y % 2 == 0 ? (x % 2 == 0 ? 60 : 30) : (x % 2 == 0 ? 45 : 60));
    // Four frames made for the settings of their time: the white balance acts
    // on the second and the fourth, the exposure would on the fourth.
    for (int i = 0; i < 4; ++i) {
        const qz::SettingsStamp stamp = device->channel->params.settingsGeneration.Stamp();
        ConvertColorFrame(device.get(), out.data(), stride, raw.data(), out.size(), stamp);
    }
    const DeviceInfo live = device->channel->LiveValues();
    EXPECT_NE(live.blueGain, 22);
    EXPECT_EQ(live.exposureTime, 1000);
    // Balanced, the gains stay: the exposure acts on the next due frame.
    ASSERT_EQ(device->SetWhiteBalanceActive(0), 0);
    for (int i = 0; i < 4; ++i) {
        const qz::SettingsStamp stamp = device->channel->params.settingsGeneration.Stamp();
        ConvertColorFrame(device.get(), out.data(), stride, raw.data(), out.size(), stamp);
    }
    EXPECT_NE(device->channel->LiveValues().exposureTime, 1000);
}

// ---- a streaming camera ------------------------------------------------------------

// A model-less USB 3.0 camera with the emulated sensor's geometry.
class StreamDevice final : public CUSB3Device {
  public:
    StreamDevice(CCameraChannel* channel, u32 width, u32 height)
        : CUSB3Device(channel), width_(width), height_(height) {}
    int GetCapability(CameraCapability*) override { return kResultNotSupported; }
    int GetResolutionPresets(ResolutionPreset*) override { return 0; }
    const ModelEntry* GetModelEntry() override { return nullptr; }
    int ApplyStoredParameters() override { return 0; }
    int GetSensorGeometry(u32 g[kSensorGeometryFields]) override {
        const u32 values[kSensorGeometryFields] = {height_, 2, height_, width_, 2, width_, 1};
        std::memcpy(g, values, sizeof values);
        return 1;
    }

  private:
    u32 width_, height_;
};

// Ends the stream once the white balance has switched itself off: frames
// before it was switched on do not count.
class BalanceSink final : public IFrameSink {
  public:
    BalanceSink(CDeviceBase* device, size_t bytes) : device_(device), target_(bytes) {}
    bool BeginFrame(i64, FrameTarget* target) override {
        target->data = target_.data();
        target->bytes = static_cast<i64>(target_.size());
        return true;
    }
    void EndFrame(bool) override {
        int on = 1;
        device_->IsWhiteBalanceActive(&on);
        std::lock_guard<std::mutex> g(m_);
        seenOn_ = seenOn_ || on != 0;
        done_ = seenOn_ && on == 0;
        cv_.notify_all();
    }
    bool WaitForBalance() {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kLimit, [&] { return done_; });
    }

  private:
    CDeviceBase* device_;
    std::vector<u8> target_;
    std::mutex m_;
    std::condition_variable cv_;
    bool seenOn_ = false;
    bool done_ = false;
};

// The gains the white balance sent to the camera, in order.
std::vector<std::vector<u8>> GainRequests(const qz::emu::EmulatedCamera& camera) {
    std::vector<std::vector<u8>> gains;
    for (const auto& r : camera.RequestsWithCode(qz::kRequestGains)) gains.push_back(r.Payload());
    return gains;
}

// The camera streams as fast as it is read, so that frames are on their way
// whenever a step acts: the white balance must send the same gains, step for
// step, as one that is given each frame for the settings of its time.
TEST(StaleFrames, AStreamingWhiteBalanceTakesTheStepsOfOneThatSeesOnlyFreshFrames) {
    const i32 w = 640, h = 480;
    qz::emu::CameraConfig config;
    config.kind = CameraKind::k500DColor;
    config.scene = qz::emu::Scene::kChart;

    // By hand: each frame is the camera's image at the gains of the moment.
    std::vector<std::vector<u8>> expected;
    {
        qz::emu::EmulatedBus bus;
        bus.Configure({config});
        auto camera = bus.Camera(0);
        auto channel = std::make_unique<CCameraChannel>(bus.CreateBackend());
        ASSERT_TRUE(channel->Open(0));
        channel->UpdateMonochrome();
        ASSERT_EQ(channel->SelectWindow(CameraWindow{0, 0, w, h}, true, false), 0);
        std::unique_ptr<CDeviceBase, ReleaseDevice> device(new ConversionDevice(channel.release()));
        device->SetOutputGeometry(0, 0, w, h, 0);
        ASSERT_EQ(device->SetColorGains(21, 16, 22), 0);
        camera->ClearRequestLog();
        ASSERT_EQ(device->SetWhiteBalanceActive(1), 0);
        std::vector<u8> out(static_cast<size_t>(qz::OutputStride(w)) * h);
        int on = 1;
        for (int n = 0; n < 200 && on; ++n) {
            const std::vector<u8> raw = camera->ExpectedFrame();
            ConvertColorFrame(device.get(), out.data(), qz::OutputStride(w), raw.data());
            device->IsWhiteBalanceActive(&on);
        }
        ASSERT_EQ(on, 0) << "the white balance by hand did not end";
        expected = GainRequests(*camera);
        ASSERT_GE(expected.size(), 2u);
    }

    // Streaming, unpaced.
    qz::emu::EmulatedBus bus;
    bus.SetFramesPerSecond(0);
    bus.Configure({config});
    auto camera = bus.Camera(0);
    auto* channel = new CCameraChannel(bus.CreateBackend());
    ASSERT_TRUE(channel->Open(0));
    channel->UpdateMonochrome();
    const auto& traits = camera->Traits();
    std::unique_ptr<CDeviceBase, ReleaseDevice> device(
        new StreamDevice(channel, traits.sensorWidth, traits.sensorHeight));
    ASSERT_EQ(channel->SetAcquisitionMode(0), 0);
    ASSERT_EQ(channel->SelectWindow(CameraWindow{0, 0, w, h}, true, false), 0);
    device->SetOutputGeometry(0, 0, w, h, 0);
    device->UpdateTransferTimeout();
    ASSERT_EQ(device->SetColorGains(21, 16, 22), 0);
    BalanceSink sink(device.get(), static_cast<size_t>(qz::OutputStride(w)) * h);
    device->BeginAcquisition();
    std::thread acquisition([&] { device->RunAcquisition(); });
    std::thread processing([&] { device->RunProcessingInto(&sink); });
    camera->ClearRequestLog();
    ASSERT_EQ(device->SetWhiteBalanceActive(1), 0);
    const bool balanced = sink.WaitForBalance();
    device->StopAcquisition();
    acquisition.join();
    processing.join();
    ASSERT_TRUE(balanced);
    EXPECT_EQ(GainRequests(*camera), expected);
}

}  // namespace
