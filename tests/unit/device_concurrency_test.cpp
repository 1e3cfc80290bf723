// A streaming camera programmed from several host threads while the
// acquisition thread reads frames and the processing thread converts them
// and runs auto exposure and white balance. Under ThreadSanitizer this shows
// that the request lock, the parameter lock and the atomic words keep every
// shared value race-free; everywhere it shows each request reaching the
// camera whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "device/acquisition/acquisition_loops.h"
#include "device/result_codes.h"
#include "device/usb2_device.h"
#include "device_test_support.h"

namespace qz::test {
namespace {

// The USB 2.0 family with the least of a model: the 752 x 480 sensor.
class StreamingDevice : public CUSB2Device {
  public:
    explicit StreamingDevice(CCameraChannel* channel) : CUSB2Device(channel) {}
    int GetCapability(CameraCapability*) override { return kResultNotSupported; }
    int GetResolutionPresets(ResolutionPreset*) override { return 0; }
    int ApplyStoredParameters() override {
        return channel->ApplyParameterBlock(&store.info, &store.effects, 0);
    }
    int GetSensorGeometry(u32 geometry[kSensorGeometryFields]) override {
        const u32 g[kSensorGeometryFields] = {480, 2, 480, 752, 2, 752, 1};
        for (int i = 0; i < kSensorGeometryFields; ++i) geometry[i] = g[i];
        return 1;
    }
    MirrorRecords store;
};

struct FrameCounter {
    std::mutex lock;
    std::condition_variable arrived;
    int frames = 0;
};

int CountFrame(const u8*, void* context) {
    auto* counter = static_cast<FrameCounter*>(context);
    {
        std::lock_guard<std::mutex> guard(counter->lock);
        ++counter->frames;
    }
    counter->arrived.notify_all();
    return 0;
}

// Waits until the callback has seen `count` frames in all; false when the
// stream stalled for good (a generous bound, not a timing expectation).
bool AwaitFrames(FrameCounter& counter, int count) {
    std::unique_lock<std::mutex> lock(counter.lock);
    return counter.arrived.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return counter.frames >= count; });
}

TEST(DeviceConcurrency, SettersWhileStreamingWithAutomaticSteps) {
    emu::EmulatedBus bus;
    bus.SetFramesPerSecond(0);
    ASSERT_TRUE(bus.Configure("36D-C"));
    auto camera = bus.Camera(0);
    auto opened = OpenChannel(bus);
    ASSERT_TRUE(opened);
    opened->SetPauseFunction([](int) {});
    auto* device = new StreamingDevice(opened.release());
    device->store.info = DefaultBlock36D();
    device->store.info.SetPresetIndex(0);
    device->store.effects.effectFlags = EFFECT_AUTO_EXPOSURE | EFFECT_GAMMA | EFFECT_CONTRAST;
    ASSERT_EQ(device->Initialize(), kResultOk);
    device->SetOutputGeometry(0, 0, 752, 480, 0);
    ASSERT_EQ(device->StartWhiteBalance(), kResultOk);

    FrameCounter counter;
    device->BeginAcquisition();
    std::thread acquisition([&] { device->RunAcquisition(); });
    std::thread processing([&] { device->RunProcessing(CountFrame, &counter); });

    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    // A page changing tone values and flags.
    hosts.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            device->SetGamma(1.0f + static_cast<float>(i % 5) * 0.25f);
            device->SetContrast(static_cast<i16>(i % 40 - 20));
            device->SetSaturation(static_cast<u8>(100 + i % 50));
            device->EnableBrightness(i & 1);
            device->SetBrightness(static_cast<i16>(i % 30));
            device->SetFlip(i % 2, (i >> 1) & 1);
            device->SetNegative((i >> 2) & 1);
        }
    });
    // Another page changing camera values the automatic steps also change.
    hosts.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            device->SetExposureTime(static_cast<u16>(400 + i % 200));
            device->SetColorGains(static_cast<u8>(16 + i % 40), 16, static_cast<u8>(20 + i % 30));
            device->SetFrameRate(0.5f);
            device->SetSpeedLevel(1 + i % 2);
            u16 exposure = 0;
            u8 r = 0, g = 0, b = 0;
            device->GetExposureTime(&exposure);
            device->GetColorGains(&r, &g, &b);
            device->SetWhiteBalanceActive(1);
        }
    });

    EXPECT_TRUE(AwaitFrames(counter, 12));
    stop.store(true);
    for (auto& t : hosts) t.join();
    EXPECT_TRUE(AwaitFrames(counter, 14));  // still streaming after the setters
    device->StopAcquisition();
    acquisition.join();
    processing.join();

    const auto log = camera->RequestLog();
    std::size_t gains = 0;
    for (const auto& r : log) {
        if (r.kind != emu::LoggedRequest::Kind::Control) continue;
        EXPECT_TRUE(r.accepted) << Label(r);
        if (r.request == kRequestGains) {
            ++gains;
            EXPECT_EQ(r.index, kGainIndexColor);
            EXPECT_EQ(r.length, 3);
        }
    }
    EXPECT_GT(gains, 0u);
    device->Release();
}

TEST(DeviceConcurrency, TimeoutOfTheNewestExposureIsStoredLast) {
    // Automatic exposure and a host thread change the exposure at once: one
    // update computes its time-out from the old exposure, the other sets a
    // new exposure and stores that one's time-out before the first stores.
    // The time-out in force must be the one of the exposure in force.
    emu::EmulatedBus bus;
    ASSERT_TRUE(bus.Configure("36D-C"));
    auto opened = OpenChannel(bus);
    ASSERT_TRUE(opened);
    opened->SetPauseFunction([](int) {});
    auto* device = new StreamingDevice(opened.release());
    device->store.info = DefaultBlock36D();
    ASSERT_EQ(device->Initialize(), kResultOk);
    device->SetOutputGeometry(0, 0, 752, 480, 0);

    struct Case {
        u16 first, meanwhile;
    };
    for (const Case c : {Case{60000, 60}, Case{60, 60000}}) {
        bool interleaved = false;
        device->SetTimeoutObserver([&](i32) {
            if (interleaved) return;
            interleaved = true;  // the other update runs between compute and store
            EXPECT_EQ(device->SetExposureTime(c.meanwhile), kResultOk);
        });
        ASSERT_EQ(device->SetExposureTime(c.first), kResultOk);
        device->SetTimeoutObserver(nullptr);
        ASSERT_TRUE(interleaved);
        const DeviceInfo live = device->channel->LiveValues();
        EXPECT_EQ(live.exposureTime, c.meanwhile);
        EXPECT_EQ(device->transferTimeoutMs.load(),
                  qz::TransferTimeoutOf(qz::UsbFamily::Usb2, 752, live.speedLevel, c.meanwhile))
            << c.first << " then " << c.meanwhile;
    }
    device->Release();
}

}  // namespace
}  // namespace qz::test
