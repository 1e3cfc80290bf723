// Cameras of one model and colour variant share one store record: each open
// camera writes its accepted changes into it from the host threads and from
// its own processing thread, a camera being opened takes the active set into
// it, and a closing camera writes it back to the key. Under ThreadSanitizer
// these runs show that the record is never read and written at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "device/discovery/model_registry.h"
#include "store_test_support.h"

namespace {

using namespace qz::test;

class SharedStore : public CameraTest {
  protected:
    void SetUp() override {
        CameraTest::SetUp();
        fps_ = qz::emu::DefaultBus().FramesPerSecond();
        qz::emu::DefaultBus().SetFramesPerSecond(0);
    }
    void TearDown() override {
        CameraTest::TearDown();
        qz::emu::DefaultBus().SetFramesPerSecond(fps_);
    }
    u32 fps_ = 0;
};

TEST_F(SharedStore, TwoStreamingCamerasWithAutoExposureAndHostSetters) {
    UseCameras("36D-C,36D-C");
    ParameterBlock& block = GetParameterStore(StoreId::k36DColor).Block();
    block.sets[0].effectFlags = EFFECT_AUTO_EXPOSURE;
    IDevice* first = OpenInitialized(0);
    IDevice* second = OpenInitialized(1);
    ASSERT_TRUE(first && second);

    CameraStream firstStream(first);
    auto secondStream = std::make_unique<CameraStream>(second);
    std::atomic<bool> stop{false};
    std::atomic<bool> secondOpen{true};
    std::atomic<int> firstChanges{0};  // the first host's rounds done
    std::vector<std::thread> hosts;
    hosts.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            first->SetExposureTime(static_cast<u16>(300 + i % 400));
            first->SetGamma(1.0f + static_cast<float>(i % 4) * 0.5f);
            first->SetColorGains(static_cast<u8>(16 + i % 30), 16, 22);
            ++firstChanges;
        }
    });
    hosts.emplace_back([&] {
        for (int i = 0; secondOpen.load(); ++i) {
            second->SetExposureTime(static_cast<u16>(800 + i % 400));
            second->SetContrast(static_cast<i16>(i % 20));
            second->SetFlip(0, i & 1);
        }
    });

    EXPECT_TRUE(firstStream.AwaitMoreFrames(8));
    EXPECT_TRUE(secondStream->AwaitMoreFrames(8));
    // One camera closes while the other streams and is changed.
    secondOpen.store(false);
    hosts[1].join();
    secondStream.reset();
    Close(second);
    // The first camera is changed after the second closed: the round under
    // way may have set its exposure before, the one after it did not. A
    // loaded machine may not run the host at all while eight frames come.
    const int closedAt = firstChanges.load();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (firstChanges.load() < closedAt + 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(firstChanges.load(), closedAt + 2) << "the first camera's host made no change";
    EXPECT_TRUE(firstStream.AwaitMoreFrames(8));
    stop.store(true);
    hosts[0].join();
    firstStream.Stop();

    // The record shows the camera that was changed last.
    u16 exposure = 0;
    ASSERT_EQ(first->GetExposureTime(&exposure), 0);
    EXPECT_EQ(block.deviceInfo.exposureTime, exposure);
}

TEST_F(SharedStore, SecondCameraOpensAndClosesWhileTheFirstStreams) {
    UseCameras("500D-C,500D-C");
    ParameterBlock& block = GetParameterStore(StoreId::k500DColor).Block();
    block.deviceInfo.SetPresetIndex(6);  // 640 x 480: small frames
    block.sets[0].effectFlags = EFFECT_AUTO_EXPOSURE | EFFECT_GAMMA;
    IDevice* first = OpenInitialized(0);
    ASSERT_NE(first, nullptr);
    CameraStream stream(first);
    // A page moves the exposure against the automatic steps meanwhile.
    std::atomic<bool> stop{false};
    std::thread page([&] {
        for (int i = 0; !stop.load(); ++i) first->SetExposureTime(static_cast<u16>(500 + i % 900));
    });
    ASSERT_TRUE(stream.AwaitMoreFrames(4));
    for (int i = 0; i < 5; ++i) {
        IDevice* second = OpenInitialized(1);
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(stream.AwaitMoreFrames(2)) << i;
        Close(second);
    }
    EXPECT_TRUE(stream.AwaitMoreFrames(2));
    stop.store(true);
    page.join();
    stream.Stop();
    int width = 0, height = 0;
    ASSERT_EQ(first->GetFrameSize(&width, &height), 0);
    EXPECT_EQ(width, 640);
}

}  // namespace
