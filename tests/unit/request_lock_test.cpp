// Several threads programming one camera at once: every request reaches the
// camera whole, each getter sees a consistent value, and (under
// ThreadSanitizer) nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "device/result_codes.h"
#include "device_test_support.h"

namespace qz::test {
namespace {

TEST(RequestLock, ConcurrentRequestsArriveWhole) {
    emu::EmulatedBus bus;
    ASSERT_TRUE(bus.Configure("500D-C"));
    auto camera = bus.Camera(0);
    auto opened = OpenChannel(bus);
    ASSERT_TRUE(opened);
    opened->SetPauseFunction([](int) {});
    CCameraChannel* channel = opened.get();
    auto* device = new TestDevice(opened.release());
    device->store.info = DefaultBlock500D();
    ASSERT_EQ(device->Initialize(), kResultOk);
    camera->ClearRequestLog();

    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Values unique over all threads, so every call sends.
                const u16 exposure = static_cast<u16>(2000 + t * kRounds + i);
                const u8 red = static_cast<u8>(t * kRounds + i);
                if (device->SetExposureTime(exposure) != kResultOk) ++failures;
                if (device->SetColorGains(red, static_cast<u8>(red + 1),
                                          static_cast<u8>(red + 2)) != kResultOk)
                    ++failures;
                u16 readBack = 0;
                if (channel->ReadExposureTime(&readBack) != kResultOk || readBack < 2000 ||
                    readBack >= 2000 + kThreads * kRounds)
                    ++failures;
                if (device->SetFlip(t, i & 1) != kResultOk) ++failures;
            }
        });
    }
    // A reader on the side, as the pages and the processing thread read.
    std::thread reader([&] {
        while (!stop.load()) {
            u8 r = 0, g = 0, b = 0;
            u16 exposure = 0;
            int on = 0;
            device->GetColorGains(&r, &g, &b);
            device->GetExposureTime(&exposure);
            device->GetFlip(0, &on);
            // The live gains move as one: green and blue follow red.
            if (r != 21 && (g != static_cast<u8>(r + 1) || b != static_cast<u8>(r + 2))) ++failures;
        }
    });
    for (auto& th : threads) th.join();
    stop.store(true);
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    const auto log = camera->RequestLog();
    std::size_t exposures = 0, gains = 0, reads = 0;
    for (const auto& r : log) {
        EXPECT_TRUE(r.accepted) << Label(r);
        if (r.request == 0xB7) {
            ++exposures;
            EXPECT_EQ(r.index, 9);
            EXPECT_GE(r.value, 2000);
        } else if (r.request == 0xB0) {
            ++gains;
            ASSERT_EQ(r.length, 3);
            EXPECT_EQ(r.data[1], static_cast<u8>(r.data[0] + 1));
            EXPECT_EQ(r.data[2], static_cast<u8>(r.data[0] + 2));
        } else if (r.request == 0xB6) {
            ++reads;
            EXPECT_EQ(r.length, 10);
        }
    }
    EXPECT_EQ(exposures, static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(gains, static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(reads, static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(log.size(), exposures + gains + reads);
    device->Release();
}

TEST(RequestLock, ModeChangePausesOutsideTheLock) {
    // While one thread sits in the pause of a mode change, another thread's
    // request goes through.
    emu::EmulatedBus bus;
    ASSERT_TRUE(bus.Configure("500D-C"));
    auto camera = bus.Camera(0);
    auto channel = OpenChannel(bus);
    ASSERT_TRUE(channel);
    MirrorRecords store;
    channel->mirror = &store.info;
    channel->mirrorEffects = &store.effects;
    std::mutex m;
    std::condition_variable cv;
    bool inPause = false, released = false;
    channel->SetPauseFunction([&](int ms) {
        if (ms != kModeChangePauseMs) return;
        std::unique_lock<std::mutex> lock(m);
        inPause = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    });
    std::thread modeChange([&] { EXPECT_EQ(channel->SetAcquisitionMode(1), kResultOk); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return inPause; });
    }
    EXPECT_EQ(channel->SetFrameRateValue(321), kResultOk);
    {
        std::lock_guard<std::mutex> lock(m);
        released = true;
    }
    cv.notify_all();
    modeChange.join();
    EXPECT_EQ(Labels(camera->RequestLog()).front(), "B2");
    EXPECT_EQ(Labels(camera->RequestLog())[1], "A5");
}

}  // namespace
}  // namespace qz::test
