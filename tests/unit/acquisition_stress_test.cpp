// The camera core under the load the capture pin puts on it: the acquisition
// and processing loops started and stopped many times, the frame size and the
// acquisition mode changed between runs, cameras switched, and host threads
// changing settings while frames flow. The sanitizer builds see every frame
// read whole at the size its run started with; every wait is bounded.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/discovery/model_registry.h"
#include "store_test_support.h"

namespace {

using qz::test::CameraTest;

constexpr auto kFrameWait = std::chrono::seconds(30);

// The pin's side of a run: the two loops on threads of their own, frames
// read in full at the run's frame size.
class Streaming {
  public:
    explicit Streaming(IDevice* device) : device_(device) {
        int w = 0, h = 0;
        started_ = device_->GetFrameSize(&w, &h) == 0 && w > 0 && h > 0;
        width_ = w;
        height_ = h;
        frameBytes_ = static_cast<size_t>((((w * 24 + 31) / 8) & ~3) * h);
        device_->BeginAcquisition();
        acquisition_ = std::thread([this] { device_->RunAcquisition(); });
        processing_ = std::thread([this] { device_->RunProcessing(OnFrame, this); });
    }
    ~Streaming() { Stop(); }
    Streaming(const Streaming&) = delete;
    Streaming& operator=(const Streaming&) = delete;

    bool WaitFrames(int n) {
        std::unique_lock<std::mutex> guard(lock_);
        return arrived_.wait_for(guard, kFrameWait, [&] { return frames_ >= n; });
    }
    void Stop() {
        if (!acquisition_.joinable()) return;
        device_->StopAcquisition();
        acquisition_.join();
        processing_.join();
    }
    int Frames() {
        std::lock_guard<std::mutex> guard(lock_);
        return frames_;
    }
    // Frames whose size was not the run's when they were handed out.
    int Resized() const { return resized_.load(); }
    bool Started() const { return started_; }

  private:
    static int OnFrame(const u8* bgr, void* context) {
        auto* self = static_cast<Streaming*>(context);
        unsigned sum = 0;
        for (size_t i = 0; i < self->frameBytes_; ++i) sum += bgr[i];
        int w = 0, h = 0;
        if (self->device_->GetFrameSize(&w, &h) != 0 || w != self->width_ || h != self->height_)
            self->resized_.fetch_add(1);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->checksum_ += sum;
        ++self->frames_;
        self->arrived_.notify_all();
        return 0;
    }

    IDevice* device_;
    bool started_ = false;
    int width_ = 0, height_ = 0;
    size_t frameBytes_ = 0;
    std::thread acquisition_, processing_;
    std::mutex lock_;
    std::condition_variable arrived_;
    int frames_ = 0;
    unsigned checksum_ = 0;
    std::atomic<int> resized_{0};
};

// Joins the threads it holds whichever way the test leaves.
struct Joined {
    std::vector<std::thread> threads;
    std::atomic<bool>* done;
    ~Joined() {
        done->store(true);
        for (auto& t : threads) t.join();
    }
};

// Frames as fast as the loops read them: the cycles, not the frame rate, set
// the pace.
class AcquisitionStress : public CameraTest {
  protected:
    void SetUp() override {
        CameraTest::SetUp();
        fps_ = qz::emu::DefaultBus().FramesPerSecond();
        qz::emu::DefaultBus().SetFramesPerSecond(0);
    }
    void TearDown() override {
        qz::emu::DefaultBus().SetFramesPerSecond(fps_);
        CameraTest::TearDown();
    }
    u32 fps_ = 0;
};

// Runs stopped at once (the loops anywhere in their first frame) and runs
// stopped after a frame, one after the other.
TEST_F(AcquisitionStress, StartStopCycles) {
    constexpr int kCycles = 200;
    qz::test::UseCameras("36D-M");
    IDevice* device = OpenInitialized(0);
    ASSERT_TRUE(device);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        Streaming run(device);
        ASSERT_TRUE(run.Started());
        if (cycle % 2 == 0) {
            ASSERT_TRUE(run.WaitFrames(1)) << "cycle " << cycle;
        }
        run.Stop();
        EXPECT_EQ(0, run.Resized()) << "cycle " << cycle;
    }
    Streaming last(device);
    EXPECT_TRUE(last.WaitFrames(2));
}

// Windows, presets and acquisition modes changed between runs, as the pin
// does with its threads stopped; each run's frames are of its size.
TEST_F(AcquisitionStress, ResolutionAndModeChangesBetweenRuns) {
    constexpr int kCycles = 60;
    qz::test::UseCameras("500D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_TRUE(device);
    const ResolutionState windows[] = {
        {0, 0, 640, 480, 1}, {100, 50, 320, 240, 1}, {0, 0, 750, 120, 1}, {8, 8, 1280, 64, 1}};
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle % 5 == 4) {
            ResolutionState preset = {};
            preset.SetPresetIndex(7);
            ASSERT_EQ(0, device->SetResolution(&preset));
        } else {
            ASSERT_EQ(0, device->SetResolution(&windows[cycle % 4]));
        }
        const bool triggered = cycle % 3 == 1;
        ASSERT_EQ(0, device->SetAcquisitionMode(triggered ? 1 : 0));
        Streaming run(device);
        ASSERT_TRUE(run.Started());
        if (triggered) {
            ASSERT_EQ(0, device->SoftwareTrigger());
        }
        ASSERT_TRUE(run.WaitFrames(1));
        run.Stop();
        EXPECT_EQ(0, run.Resized());
    }
    ASSERT_EQ(0, device->SetAcquisitionMode(0));
}

// A host that triggers as soon as the stream has started (the threads may
// not have reached their first wait): every such trigger gives its frame.
TEST_F(AcquisitionStress, TriggerRightAfterTheStart) {
    constexpr int kCycles = 150;
    qz::test::UseCameras("36D-M");
    IDevice* device = OpenInitialized(0);
    ASSERT_TRUE(device);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // Into triggered acquisition from continuous each time, as a host
        // switching modes does.
        ASSERT_EQ(0, device->SetAcquisitionMode(1));
        Streaming run(device);
        ASSERT_EQ(0, device->SoftwareTrigger());
        ASSERT_TRUE(run.WaitFrames(1)) << "cycle " << cycle;
        run.Stop();
        ASSERT_EQ(0, device->SetAcquisitionMode(0));
    }
}

// Two cameras of one model taking turns, as SelectCamera does: the old one
// stopped and closed, the new one opened and started.
TEST_F(AcquisitionStress, CameraSwitches) {
    constexpr int kCycles = 60;
    qz::test::UseCameras("36D-C,36D-M");
    IDevice* device = nullptr;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (device) {
            Close(device);
        }
        device = OpenInitialized(static_cast<u8>(cycle % 2));
        ASSERT_TRUE(device) << "cycle " << cycle;
        Streaming run(device);
        ASSERT_TRUE(run.WaitFrames(1)) << "cycle " << cycle;
        run.Stop();
        EXPECT_EQ(0, run.Resized()) << "cycle " << cycle;
    }
    Close(device);
}

// Host threads setting exposure, gains and effects while frames flow with
// automatic exposure on, across start/stop cycles.
TEST_F(AcquisitionStress, SettersWhileRunsStartAndStop) {
    constexpr int kCycles = 40;
    qz::test::UseCameras("36D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_TRUE(device);
    ASSERT_EQ(0, device->EnableAutoExposure(1));
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    Joined hosts{{}, &done};
    for (int t = 0; t < 2; ++t) {
        hosts.threads.emplace_back([&, t] {
            u16 exposure = 0;
            int k = 0;
            while (!done.load()) {
                device->SetExposureTime(static_cast<u16>(100 + (k++ % 50) * 10));
                device->GetExposureTime(&exposure);
                device->SetColorGains(static_cast<u8>(16 + k % 8), 16, 20);
                device->SetGamma(t == 0 ? 1.0f : 1.5f);
                device->SetFlip(k % 2, k % 3 == 0);
                calls.fetch_add(1);
            }
        });
    }
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        Streaming run(device);
        ASSERT_TRUE(run.WaitFrames(2)) << "cycle " << cycle;
        run.Stop();
    }
    done = true;
    for (auto& h : hosts.threads) h.join();
    hosts.threads.clear();
    EXPECT_GT(calls.load(), 0);
    ASSERT_EQ(0, device->EnableAutoExposure(0));
}

}  // namespace
