// The capture pin changes a camera's frame size or the camera itself only
// with the capture threads stopped, and starts them again with buffers for
// the new size. This runs that sequence on the camera core alone, so that the
// sanitizer builds see every frame the processing loop hands out being read
// whole at the size the stream was started with.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "device/discovery/model_registry.h"
#include "store_test_support.h"

namespace {

using qz::test::CameraTest;

// The pin's side of a stream: frames counted and read in full.
struct Stream {
    IDevice* device = nullptr;
    size_t frameBytes = 0;
    std::mutex lock;
    std::condition_variable arrived;
    int frames = 0;
    unsigned checksum = 0;

    static int OnFrame(const u8* bgr, void* context)
    {
        auto* s = static_cast<Stream*>(context);
        unsigned sum = 0;
        for (size_t i = 0; i < s->frameBytes; ++i) sum += bgr[i];
        std::lock_guard<std::mutex> guard(s->lock);
        s->checksum += sum;
        ++s->frames;
        s->arrived.notify_all();
        return 0;
    }

    // Starts both loops as the pin's threads do, waits for n frames, stops.
    bool RunFrames(int n)
    {
        int w = 0, h = 0;
        if (device->GetFrameSize(&w, &h) != 0) return false;
        frameBytes = static_cast<size_t>((((w * 24 + 31) / 8) & ~3) * h);
        frames = 0;
        device->BeginAcquisition();
        std::thread acquisition([this] { device->RunAcquisition(); });
        std::thread processing([this] { device->RunProcessing(OnFrame, this); });
        bool got = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            got = arrived.wait_for(guard, std::chrono::seconds(30), [&] { return frames >= n; });
        }
        device->StopAcquisition();
        acquisition.join();
        processing.join();
        return got;
    }
};

class StreamRestart : public CameraTest {};

TEST_F(StreamRestart, NewWindowsAndPresetsBetweenRuns)
{
    qz::test::UseCameras("500D-C,36D-M");
    Stream s;
    s.device = OpenInitialized(0);
    ASSERT_TRUE(s.device);
    ASSERT_TRUE(s.RunFrames(2));

    // Windows of various shapes, padded rows among them, then a preset.
    const ResolutionState windows[] = {
        {0, 0, 750, 120, 1},
        {100, 50, 320, 240, 1},
        {0, 0, 2592, 1944, 1},
    };
    for (const auto& w : windows) {
        ASSERT_EQ(0, s.device->SetResolution(&w)) << w.width << "x" << w.height;
        int width = 0, height = 0;
        ASSERT_EQ(0, s.device->GetFrameSize(&width, &height));
        EXPECT_EQ(w.width, width);
        EXPECT_EQ(w.height, height);
        ASSERT_TRUE(s.RunFrames(2)) << w.width << "x" << w.height;
    }
    ResolutionState preset = {};
    preset.SetPresetIndex(7);
    ASSERT_EQ(0, s.device->SetResolution(&preset));
    ASSERT_TRUE(s.RunFrames(2));

    // Another camera, of another size, in place of the first.
    Close(s.device);
    s.device = OpenInitialized(1);
    ASSERT_TRUE(s.device);
    ASSERT_TRUE(s.RunFrames(2));
    Close(s.device);
}

}  // namespace
