// Streaming allocates nothing per frame: counted with a replaced global
// allocation function (native builds without sanitizers, which bring their own).
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "device/channel/camera_channel.h"
#include "device/usb2_device.h"
#include "device/usb3_device.h"
#include "emulator/emulated_camera.h"

namespace {
std::atomic<unsigned long long> gAllocations{0};
}

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

template <class Family>
class Camera final : public Family {
  public:
    using Family::Family;
    int GetCapability(CameraCapability*) override { return kResultNotSupported; }
    int GetResolutionPresets(ResolutionPreset*) override { return 0; }
    const ModelEntry* GetModelEntry() override { return nullptr; }
    int ApplyStoredParameters() override { return 0; }
};

struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int frames = 0;
    static int Callback(const u8*, void* context) {
        auto* c = static_cast<Counter*>(context);
        {
            std::lock_guard<std::mutex> g(c->m);
            ++c->frames;
        }
        c->cv.notify_all();
        return 0;
    }
    int Count() {
        std::lock_guard<std::mutex> g(m);
        return frames;
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return frames >= n; });
    }
};

// A consumer with buffers of its own, as the pin's samples: every third
// frame is left out (paced) and only measured.
struct Sink final : IFrameSink {
    explicit Sink(size_t bytes) : buffer(bytes) {}
    bool BeginFrame(i64, FrameTarget* target) override {
        if (++offered % 3 == 0) {
            Counter::Callback(nullptr, &counter);
            return false;
        }
        target->data = buffer.data();
        target->bytes = static_cast<i64>(buffer.size());
        return true;
    }
    void EndFrame(bool) override { Counter::Callback(buffer.data(), &counter); }
    std::vector<u8> buffer;
    int offered = 0;
    Counter counter;
};

struct Case {
    const char* camera;
    i32 w, h;
};

TEST(AcquisitionAllocationTest, NoAllocationPerFrame) {
    for (const bool intoSink : {false, true})
    for (const Case& c :
         {Case{"36D-C", 752, 480}, Case{"500D-C", 2592, 1944}, Case{"500D-M", 640, 480}}) {
        SCOPED_TRACE(c.camera);
        SCOPED_TRACE(intoSink ? "into a sink" : "callback");
        qz::emu::EmulatedBus bus;
        bus.SetFramesPerSecond(0);
        ASSERT_TRUE(bus.Configure(c.camera));
        auto* channel = new CCameraChannel(bus.CreateBackend());
        ASSERT_TRUE(channel->Open(0));
        channel->UpdateMonochrome();
        CDeviceBase* device;
        if (bus.Camera(0)->Traits().usb3Family)
            device = new Camera<CUSB3Device>(channel);
        else
            device = new Camera<CUSB2Device>(channel);
        ASSERT_EQ(channel->SetAcquisitionMode(0), 0);
        ASSERT_EQ(channel->SelectWindow(CameraWindow{0, 0, c.w, c.h}, true, false), 0);
        device->SetOutputGeometry(0, 0, c.w, c.h, 0);
        Sink sink(static_cast<size_t>(((c.w * 24 + 31) / 8) & ~3) * static_cast<size_t>(c.h));
        Counter& counter = sink.counter;
        device->BeginAcquisition();
        std::thread acquisition([&] { device->RunAcquisition(); });
        std::thread processing([&] {
            if (intoSink)
                device->RunProcessingInto(&sink);
            else
                device->RunProcessing(&Counter::Callback, &counter);
        });
        EXPECT_TRUE(counter.WaitFor(3));
        const unsigned long long before = gAllocations.load();
        const u64 sentBefore = bus.Camera(0)->FramesCompleted();
        EXPECT_TRUE(counter.WaitFor(counter.Count() + 20));
        const unsigned long long after = gAllocations.load();
        const u64 sentAfter = bus.Camera(0)->FramesCompleted();
        device->StopAcquisition();
        acquisition.join();
        processing.join();
        // Twenty frames converted; up to two of them were sent before the count was taken.
        EXPECT_GE(sentAfter, sentBefore + 18);
        EXPECT_EQ(after, before);
        device->Release();
    }
}

}  // namespace
#endif
