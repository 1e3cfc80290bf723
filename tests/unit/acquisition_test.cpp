// Frame acquisition of both USB families over the emulated cameras: the
// family sizes and time-outs, the assembly rules, the continuous, triggered
// and on-demand loops, the processing loop, and recovery from the faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/acquisition/acquisition_loops.h"
#include "device/channel/camera_channel.h"
#include "device/usb2_device.h"
#include "device/usb3_device.h"
#include "emulator/emulated_camera.h"

using namespace std::chrono_literals;
using qz::UsbFamily;
using qz::emu::EmulatedBus;
using qz::emu::EmulatedCamera;

namespace {

constexpr auto kLimit = 20s;  // bound of every wait for something that must happen

// Waits until `done` holds, checking often; false when the bound passed.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits until `value` has not changed for `quiet`; returns it.
size_t Settled(const std::function<size_t()>& value, std::chrono::milliseconds quiet = 300ms) {
    size_t last = value();
    auto since = std::chrono::steady_clock::now();
    const auto end = since + kLimit;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
        const size_t now = value();
        if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= quiet) {
            break;
        }
    }
    return last;
}

// Waits until the triggered loop has made its start-up reset and waits for a
// trigger (it clears the trigger event right after that reset).
void WaitForTriggerLoop(EmulatedCamera& cam, size_t resetsBefore) {
    ASSERT_TRUE(Eventually([&] { return cam.CountResets() > resetsBefore; }));
    std::this_thread::sleep_for(200ms);
}

// A model-less camera of a family, with its sensor geometry.
template <class Family>
class TestDevice final : public Family {
  public:
    TestDevice(CCameraChannel* channel, u32 width, u32 height)
        : Family(channel), width_(width), height_(height) {}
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

// Counts the converted frames the processing loop hands out.
struct FrameSink {
    std::mutex m;
    std::condition_variable cv;
    int frames = 0;
    bool hold = false;  // the callback blocks while set
    static int Callback(const u8*, void* context) {
        auto* s = static_cast<FrameSink*>(context);
        std::unique_lock<std::mutex> g(s->m);
        ++s->frames;
        s->cv.notify_all();
        s->cv.wait(g, [s] { return !s->hold; });
        return 0;
    }
    int Count() {
        std::lock_guard<std::mutex> g(m);
        return frames;
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kLimit, [&] { return frames >= n; });
    }
    void Hold(bool on) {
        std::lock_guard<std::mutex> g(m);
        hold = on;
        cv.notify_all();
    }
};

// One emulated camera, its device object and the two worker threads.
class Rig {
  public:
    Rig(const char* camera, u32 fps) {
        bus.SetFramesPerSecond(fps);
        EXPECT_TRUE(bus.Configure(camera));
        cam = bus.Camera(0);
        channel = new CCameraChannel(bus.CreateBackend());
        EXPECT_TRUE(channel->Open(0));
        channel->UpdateMonochrome();
        const auto& t = cam->Traits();
        if (t.usb3Family) {
            device = new TestDevice<CUSB3Device>(channel, t.sensorWidth, t.sensorHeight);
            family = UsbFamily::Usb3;
        } else {
            device = new TestDevice<CUSB2Device>(channel, t.sensorWidth, t.sensorHeight);
            family = UsbFamily::Usb2;
        }
        EXPECT_EQ(channel->SetAcquisitionMode(0), 0);  // what bringing it into service does
    }
    ~Rig() {
        Stop();
        device->Release();
    }
    void Window(i32 x, i32 y, i32 w, i32 h) {
        ASSERT_EQ(channel->SelectWindow(CameraWindow{x, y, w, h}, true, false), 0);
        device->SetOutputGeometry(x, y, w, h, 0);
        device->UpdateTransferTimeout();
    }
    void Triggered(int framesPerTrigger) {
        ASSERT_EQ(channel->SetAcquisitionMode(1), 0);
        ASSERT_EQ(device->SetFramesPerTrigger(framesPerTrigger), 0);
    }
    // Both threads: acquisition and processing.
    void Start() {
        device->BeginAcquisition();
        acquisition = std::thread([this] { device->RunAcquisition(); });
        processing = std::thread([this] { device->RunProcessing(&FrameSink::Callback, &sink); });
    }
    // The acquisition thread with a consumer that checks every raw frame.
    void StartRaw() {
        device->BeginAcquisition();
        expected = cam->ExpectedFrame();
        acquisition = std::thread([this] { device->RunAcquisition(); });
        StartRawConsumer();
    }
    void StartRawConsumer() {
        processing = std::thread([this] {
            FrameBuffer raw = device->frameQueue.NewBuffer();
            while (device->IsStopRequested() == 0) {
                if (!device->frameQueue.Take(raw) || device->IsStopRequested() != 0) break;
                if (std::memcmp(raw.get(), expected.data(), expected.size()) == 0)
                    ++good;
                else
                    ++bad;
            }
        });
    }
    void Stop() {
        device->StopAcquisition();
        if (acquisition.joinable()) acquisition.join();
        if (processing.joinable()) processing.join();
    }
    size_t Count(u8 code) { return cam->CountRequests(code); }

    EmulatedBus bus;
    std::shared_ptr<EmulatedCamera> cam;
    CCameraChannel* channel = nullptr;  // owned by the device
    CDeviceBase* device = nullptr;
    UsbFamily family = UsbFamily::Usb2;
    FrameSink sink;
    std::vector<u8> expected;
    std::atomic<int> good{0}, bad{0};
    std::thread acquisition, processing;
};

// ------------------------------------------------------- sizes and time-outs

struct SizeCase {
    UsbFamily family;
    u64 F;
    u32 T, N;
    u64 rawTriggered;
    bool pad;
    u32 L0;
};

TEST(AcquisitionSizesTest, FamilyConstants) {
    const SizeCase cases[] = {
        {UsbFamily::Usb2, 752 * 480, 131072, 3, 3 * 131072, false, 0},
        {UsbFamily::Usb2, 1024 * 512, 130048, 5, 5 * 130048, false, 0},
        {UsbFamily::Usb2, 320 * 240, 131072, 1, 131072, false, 0},
        {UsbFamily::Usb3, 2592 * 1944, 16384, 308, 5041360, false, 16380},
        {UsbFamily::Usb3, 640 * 480, 16384, 19, 18 * 16368 + 16384, false, 16380},
        {UsbFamily::Usb3, 506 * 2, 16384, 1, 16384, true, 1025},
        {UsbFamily::Usb3, 2174 * 8, 16384, 2, 16368 + 16384, true, 16380},
        {UsbFamily::Usb3, 1000, 16384, 1, 16384, false, 1012},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.F);
        const qz::StreamGeometry g = qz::GeometryOf(c.family, c.F);
        EXPECT_EQ(g.readLength, c.T);
        EXPECT_EQ(qz::TransferSizeOf(c.family, c.F), c.T);
        EXPECT_EQ(g.reads, c.N);
        EXPECT_EQ(g.padByte, c.pad);
        if (c.family == UsbFamily::Usb3) {
            EXPECT_EQ(g.firstChunkLength, c.L0);
        }
        EXPECT_EQ(qz::RawFrameSizeOf(c.family, c.F, 0), c.F);
        EXPECT_EQ(qz::RawFrameSizeOf(c.family, c.F, 1), c.rawTriggered);
    }
    EXPECT_EQ(qz::GeometryOf(UsbFamily::Usb3, 2592 * 1944).frameBytes % 16368, 13872u);
}

struct TimeoutCase {
    UsbFamily family;
    u64 width;
    u32 level, exposure;
    i32 ms;
};

TEST(AcquisitionSizesTest, TransferTimeouts) {
    const TimeoutCase cases[] = {
        {UsbFamily::Usb2, 752, 3, 60000, 10828},
        {UsbFamily::Usb2, 752, 0, 60, 300},
        {UsbFamily::Usb2, 752, 1, 32765, 2956},    // 752*2*32765*60/1e6
        {UsbFamily::Usb3, 2592, 1, 60000, 15552},  // k = 100
        {UsbFamily::Usb3, 2592, 2, 60000, 24883},  // k = 160
        {UsbFamily::Usb3, 2592, 1, 16, 300},
        {UsbFamily::Usb2, 1000000000, 3, 65535, 2147483647},  // no wrap: capped
    };
    for (const TimeoutCase& c : cases) {
        EXPECT_EQ(qz::TransferTimeoutOf(c.family, c.width, c.level, c.exposure), c.ms)
            << c.width << " " << c.level << " " << c.exposure;
    }
}

TEST(AcquisitionSizesTest, DeviceReportsItsFamilysSizes) {
    Rig usb2("36D-C", 0);
    usb2.Window(0, 0, 752, 480);
    EXPECT_EQ(usb2.device->GetTransferSize(), 131072);
    EXPECT_EQ(usb2.device->GetRawFrameSize(), 360960);
    EXPECT_EQ(usb2.device->transferTimeoutMs.load(), 300);
    ASSERT_EQ(usb2.device->SetSpeedLevel(3), 0);
    ASSERT_EQ(usb2.device->SetExposureTime(60000), 0);
    EXPECT_EQ(usb2.device->transferTimeoutMs.load(), 10828);
    usb2.Triggered(1);
    EXPECT_EQ(usb2.device->GetRawFrameSize(), 3 * 131072);

    Rig usb3("500D-C", 0);
    usb3.Window(0, 0, 2592, 1944);
    EXPECT_EQ(usb3.device->GetTransferSize(), 16384);
    EXPECT_EQ(usb3.device->GetRawFrameSize(), 5038848);
    EXPECT_EQ(usb3.device->SetSpeedLevel(3), kResultNotSupported);
    EXPECT_EQ(usb3.device->SetSpeedLevel(0), kResultNotSupported);
    EXPECT_EQ(usb3.Count(0xB5), 0u);
    ASSERT_EQ(usb3.device->SetSpeedLevel(2), 0);
    ASSERT_EQ(usb3.device->SetExposureTime(60000), 0);
    EXPECT_EQ(usb3.device->transferTimeoutMs.load(), 24883);
    usb3.Triggered(1);
    EXPECT_EQ(usb3.device->GetRawFrameSize(), 5041360);
}

// ------------------------------------------------------------------ assembly

struct AssemblyCase {
    const char* what;
    UsbFamily family;
    u64 F;
    std::vector<u32> reads;           // lengths in arrival order
    std::vector<int> publishedAfter;  // read indexes after which a frame is out
};

TEST(FrameAssemblerTest, LengthRules) {
    const AssemblyCase cases[] = {
        {"752x480",
         UsbFamily::Usb2,
         360960,
         {131072, 131072, 98816, 131072, 131072, 98816},
         {2, 5}},
        {"stray 50000 in between",
         UsbFamily::Usb2,
         360960,
         {131072, 50000, 131072, 98816, 131072, 131072, 98816},
         {6}},
        {"one read too many",
         UsbFamily::Usb2,
         360960,
         {131072, 131072, 131072, 98816, 131072, 131072, 98816},
         {6}},
        {"1024x512 with T 130048",
         UsbFamily::Usb2,
         524288,
         {130048, 130048, 130048, 130048, 4096},
         {4}},
        {"640x480 chunks",
         UsbFamily::Usb3,
         307200,
         [] {
             std::vector<u32> v{16380};
             v.insert(v.end(), 17, 16368);
             v.push_back(12576);
             return v;
         }(),
         {18}},
        {"506x2 with pad", UsbFamily::Usb3, 1012, {1025, 1025}, {0, 1}},
        {"2174x8 last chunk 1025", UsbFamily::Usb3, 17392, {16380, 1025, 16380, 1025}, {1, 3}},
        {"lost chunk 0", UsbFamily::Usb3, 17392, {1025, 16380, 1025}, {2}},
        {"lost last chunk, pad frame", UsbFamily::Usb3, 17392, {16380, 16380, 1025}, {2}},
        {"wrong first chunk", UsbFamily::Usb3, 307200, {16368, 16380}, {}},
    };
    for (const AssemblyCase& c : cases) {
        SCOPED_TRACE(c.what);
        CFrameQueue q;
        q.Prepare(static_cast<i32>(c.F), static_cast<i32>(c.F + 16384));
        FrameBuffer frame = q.NewBuffer();
        const qz::StreamGeometry g = qz::GeometryOf(c.family, c.F);
        qz::FrameAssembler a(q, c.family, g, frame);
        std::vector<u8> data(131072, 0x11);
        std::vector<int> published;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            a.Add(data.data(), c.reads[i]);
            if (q.filledSlots->TryAcquire()) {
                published.push_back(static_cast<int>(i));
                FrameBuffer taken = q.NewBuffer();
                q.freeSlots->Release(1);  // as a Take would, without waiting
                (void)taken;
            }
        }
        EXPECT_EQ(published, c.publishedAfter);
    }
}

TEST(FrameAssemblerTest, Usb3FrameIsTheImageBytesOnly) {
    // Chunk 0 of a 2174 x 8 frame: 16368 image bytes then 12 others; chunk 1:
    // 1024 image bytes and the pad.
    CFrameQueue q;
    q.Prepare(17392, 40000);
    FrameBuffer frame = q.NewBuffer();
    const qz::StreamGeometry g = qz::GeometryOf(UsbFamily::Usb3, 17392);
    qz::FrameAssembler a(q, UsbFamily::Usb3, g, frame);
    std::vector<u8> c0(16380), c1(1025);
    for (u32 i = 0; i < 16368; ++i) c0[i] = static_cast<u8>(i * 7);
    std::memset(c0.data() + 16368, 0xEE, 12);
    for (u32 i = 0; i < 1024; ++i) c1[i] = static_cast<u8>((16368 + i) * 7);
    c1[1024] = 0;
    a.Add(c0.data(), 16380);
    a.Add(c1.data(), 1025);
    FrameBuffer out = q.NewBuffer();
    ASSERT_TRUE(q.Take(out));
    size_t wrong = 0;
    for (u32 i = 0; i < 17392; ++i) wrong += out[i] != static_cast<u8>(i * 7);
    EXPECT_EQ(wrong, 0u);
}

// ---------------------------------------------------------- continuous loops

struct StreamCase {
    const char* camera;
    i32 x, y, w, h;
};

TEST(ContinuousAcquisitionTest, RawFramesArriveWhole) {
    const StreamCase cases[] = {
        {"36D-C", 0, 0, 752, 480},      {"36D-M", 56, 0, 640, 480},
        {"36D-C", 0, 0, 512, 256},      {"500D-C", 0, 0, 2592, 1944},
        {"500D-M", 970, 732, 640, 480}, {"500D-C", 100, 100, 506, 2},
        {"500D-C@usb2", 0, 0, 2174, 8},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.camera << " " << c.w << "x" << c.h);
        Rig rig(c.camera, 0);
        rig.Window(c.x, c.y, c.w, c.h);
        rig.StartRaw();
        EXPECT_TRUE(Eventually([&] { return rig.good >= 5; }));
        rig.Stop();
        EXPECT_EQ(rig.bad, 0);
        EXPECT_EQ(rig.cam->BulkTransferSize(), 524288u);
        EXPECT_EQ(rig.cam->CountResets(), 1u);  // only the window's
    }
}

TEST(ContinuousAcquisitionTest, StrayReadAndLostChunkDropOnlyTheirFrame) {
    struct Case {
        const char* camera;
        i32 w, h;
        bool stray;
    };
    for (const Case& c : {Case{"36D-C", 752, 480, true}, Case{"36D-C", 752, 480, false},
                          Case{"500D-C", 640, 480, false}, Case{"500D-C", 2174, 8, false},
                          Case{"500D-C", 640, 480, true}}) {
        SCOPED_TRACE(testing::Message()
                     << c.camera << " " << c.w << (c.stray ? " stray" : " lost"));
        Rig rig(c.camera, 0);
        rig.Window(0, 0, c.w, c.h);
        rig.StartRaw();
        ASSERT_TRUE(Eventually([&] { return rig.good >= 2; }));
        for (int i = 0; i < 3; ++i) {
            const int before = rig.good;
            if (c.stray)
                rig.cam->InjectStrayRead(50000);
            else
                rig.cam->DropNextRead();
            EXPECT_TRUE(Eventually([&] { return rig.good >= before + 2; }));
        }
        rig.Stop();
        EXPECT_EQ(rig.bad, 0);                  // no damaged frame got through
        EXPECT_EQ(rig.cam->CountResets(), 1u);  // a length mismatch is no error
    }
}

TEST(ContinuousAcquisitionTest, BulkTimeoutsResetAndStreamingResumes) {
    for (const char* camera : {"36D-C", "500D-M"}) {
        SCOPED_TRACE(camera);
        Rig rig(camera, 0);
        rig.Window(0, 0, 640, 480);
        rig.StartRaw();
        ASSERT_TRUE(Eventually([&] { return rig.good >= 2; }));
        const size_t restarts = rig.Count(0xA4);
        rig.cam->SetBulkTimeouts(1);
        EXPECT_TRUE(Eventually([&] { return rig.cam->CountResets() >= 2; }));
        int after = rig.good;
        EXPECT_TRUE(Eventually([&] { return rig.good >= after + 3; }));
        // Reads that time out until the fault is cleared: the loop keeps recovering.
        rig.cam->SetBulkTimeouts(EmulatedCamera::kForever);
        EXPECT_TRUE(Eventually([&] { return rig.cam->CountResets() >= 4; }));
        rig.cam->ClearBulkTimeouts();
        after = rig.good;
        EXPECT_TRUE(Eventually([&] { return rig.good >= after + 3; }));
        rig.Stop();
        EXPECT_EQ(rig.bad, 0);
        if (rig.family == UsbFamily::Usb2) {
            EXPECT_GE(rig.Count(0xA4), restarts + 3);
        } else {
            EXPECT_EQ(rig.Count(0xA4), 0u);
        }
    }
}

TEST(ContinuousAcquisitionTest, SlowConsumerNeverBlocksTheCamera) {
    Rig rig("36D-C", 0);
    rig.Window(0, 0, 752, 480);
    rig.Start();
    ASSERT_TRUE(rig.sink.WaitFor(1));
    rig.sink.Hold(true);
    // The next callback stays in the sink: the processing thread is stuck.
    ASSERT_TRUE(rig.sink.WaitFor(rig.sink.Count() + 1));
    const int held = rig.sink.Count();
    const u64 sent = rig.cam->FramesCompleted();
    // The acquisition keeps reading and publishing meanwhile.
    EXPECT_TRUE(Eventually([&] { return rig.cam->FramesCompleted() >= sent + 20; }));
    EXPECT_EQ(rig.sink.Count(), held);
    rig.sink.Hold(false);
    const int seen = rig.sink.Count();
    EXPECT_TRUE(rig.sink.WaitFor(seen + 3));
    rig.Stop();
    // Far fewer frames converted than sent: the newest one won each time.
    EXPECT_LT(static_cast<u64>(rig.sink.Count()), rig.cam->FramesCompleted());
}

TEST(ContinuousAcquisitionTest, UnplugAndReplugWhileStreaming) {
    for (const char* camera : {"36D-C", "500D-C"}) {
        SCOPED_TRACE(camera);
        Rig rig(camera, 0);
        rig.Window(0, 0, 640, 480);
        rig.Start();
        ASSERT_TRUE(rig.sink.WaitFor(3));
        rig.cam->Unplug();
        const int atUnplug = Settled([&] { return static_cast<size_t>(rig.sink.Count()); });
        rig.cam->Replug();
        EXPECT_TRUE(rig.sink.WaitFor(atUnplug + 3));
        rig.cam->Unplug();
        rig.Stop();  // both threads end although every read fails
    }
}

// What a link listener is told, in order.
struct LinkLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, u32>> told;
    static void Listener(int present, u32 framesLost, void* context) {
        auto* log = static_cast<LinkLog*>(context);
        std::lock_guard<std::mutex> g(log->m);
        log->told.emplace_back(present, framesLost);
        log->cv.notify_all();
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kLimit, [&] { return told.size() >= n; });
    }
};

TEST(ContinuousAcquisitionTest, TheLinkListenerHearsOfTheCameraGoneAndBack) {
    constexpr u32 kFps = 30, kAwayMs = 600;
    for (const char* camera : {"36D-C", "500D-C"}) {
        SCOPED_TRACE(camera);
        Rig rig(camera, kFps);
        rig.Window(0, 0, 640, 480);
        LinkLog link;
        rig.device->SetLinkListener(&LinkLog::Listener, &link);
        rig.Start();
        ASSERT_TRUE(rig.sink.WaitFor(3));
        rig.cam->ScheduleUnplug(5, kAwayMs);
        ASSERT_TRUE(link.WaitFor(2));
        const int back = rig.sink.Count();
        EXPECT_TRUE(rig.sink.WaitFor(back + 3));  // and the stream goes on
        rig.device->SetLinkListener(nullptr, nullptr);
        std::lock_guard<std::mutex> g(link.m);
        ASSERT_EQ(2u, link.told.size());
        EXPECT_EQ(0, link.told[0].first);
        EXPECT_EQ(1, link.told[1].first);
        // The frames of the time away, give or take the recovery's pauses.
        const double expected = kAwayMs * kFps / 1000.0;
        EXPECT_GE(link.told[1].second, expected * 0.8);
        EXPECT_LE(link.told[1].second, expected * 1.3);
    }
}

TEST(ContinuousAcquisitionTest, ProcessingConvertsEveryTakenFrameOnce) {
    Rig rig("500D-C", 30);
    rig.Window(0, 0, 640, 480);
    rig.Start();
    ASSERT_TRUE(rig.sink.WaitFor(5));
    rig.Stop();
    EXPECT_LE(static_cast<u64>(rig.sink.Count()), rig.cam->FramesCompleted());
}

TEST(ContinuousAcquisitionTest, GeometryChangeSkipsFramesUntilRestart) {
    Rig rig("36D-C", 0);
    rig.Window(0, 0, 320, 240);
    rig.Start();
    ASSERT_TRUE(rig.sink.WaitFor(3));
    // Larger frames from now on; the running threads were set up for 320 x 240.
    ASSERT_EQ(rig.channel->SelectWindow(CameraWindow{0, 0, 752, 480}, true, false), 0);
    rig.device->SetOutputGeometry(0, 0, 752, 480, 0);
    const int atChange = Settled([&] { return static_cast<size_t>(rig.sink.Count()); });
    const u64 sent = rig.cam->FramesCompleted();
    EXPECT_TRUE(Eventually([&] { return rig.cam->FramesCompleted() >= sent + 5; }));
    EXPECT_EQ(rig.sink.Count(), atChange);
    rig.Stop();
    rig.Start();
    EXPECT_TRUE(rig.sink.WaitFor(atChange + 3));
    rig.Stop();
}

TEST(ContinuousAcquisitionTest, StopReleasesAWaitingProcessingThread) {
    Rig rig("36D-C", 0);
    rig.Window(0, 0, 752, 480);
    rig.device->BeginAcquisition();
    rig.processing =
        std::thread([&] { rig.device->RunProcessing(&FrameSink::Callback, &rig.sink); });
    rig.Stop();
    EXPECT_EQ(rig.sink.Count(), 0);
}

// ------------------------------------------------------------ commanded loops

TEST(TriggeredAcquisitionTest, FramesPerTriggerThree) {
    for (const char* camera : {"36D-C", "500D-C"}) {
        SCOPED_TRACE(camera);
        Rig rig(camera, 0);
        rig.Window(0, 0, 640, 480);
        rig.Triggered(3);
        rig.StartRaw();
        WaitForTriggerLoop(*rig.cam, 1);
        EXPECT_EQ(rig.device->SoftwareTrigger(), 0);
        EXPECT_TRUE(Eventually([&] { return rig.Count(0xB8) >= 3; }));
        EXPECT_EQ(Settled([&] { return rig.Count(0xB8); }), 3u);
        EXPECT_EQ(rig.cam->FramesCompleted(), 3u);
        // A second trigger while the first one's frames are taken: six more.
        EXPECT_EQ(rig.device->SoftwareTrigger(), 0);
        ASSERT_TRUE(Eventually([&] { return rig.Count(0xB8) >= 4; }));
        EXPECT_EQ(rig.device->SoftwareTrigger(), 0);
        EXPECT_TRUE(Eventually([&] { return rig.Count(0xB8) >= 9; }));
        EXPECT_EQ(Settled([&] { return rig.Count(0xB8); }), 9u);
        EXPECT_EQ(rig.cam->FramesCompleted(), 9u);
        rig.Stop();
        EXPECT_EQ(rig.bad, 0);
        EXPECT_GE(rig.good, 1);
        // Each commanded USB 2.0 frame was preceded by the frame restart.
        EXPECT_EQ(rig.Count(0xA4), rig.family == UsbFamily::Usb2 ? 9u : 0u);
    }
}

TEST(TriggeredAcquisitionTest, FullSizeFramesWithAllTheirReadsStartedAtOnce) {
    struct Case {
        const char* camera;
        i32 w, h;
    };
    // 308 reads for 2592 x 1944; 2048 x 1536 has a pad byte on its last chunk.
    for (const Case& c :
         {Case{"500D-C", 2592, 1944}, Case{"500D-M", 2048, 1536}, Case{"36D-C", 752, 480}}) {
        SCOPED_TRACE(c.w);
        Rig rig(c.camera, 30);
        rig.Window(0, 0, c.w, c.h);
        rig.Triggered(2);
        rig.StartRaw();
        WaitForTriggerLoop(*rig.cam, 1);
        EXPECT_EQ(rig.device->SoftwareTrigger(), 0);
        EXPECT_TRUE(Eventually([&] { return rig.cam->FramesCompleted() >= 2; }));
        EXPECT_EQ(Settled([&] { return rig.Count(0xB8); }), 2u);
        rig.Stop();
        EXPECT_EQ(rig.bad, 0);
        EXPECT_GE(rig.good, 1);
        EXPECT_EQ(rig.cam->CountResets(), 2u);  // the window's and the loop's: no failed frame
    }
}

TEST(TriggeredAcquisitionTest, FramesPerTriggerZeroIsEndlessUntilLimitedAgain) {
    Rig rig("36D-M", 0);
    rig.Window(0, 0, 320, 240);
    rig.Triggered(0);
    rig.Start();
    WaitForTriggerLoop(*rig.cam, 1);
    EXPECT_EQ(rig.device->SoftwareTrigger(), 0);
    EXPECT_TRUE(Eventually([&] { return rig.Count(0xB8) >= 20; }));
    // The frames are counted as the camera sent them: the endless stream
    // fills the request log whenever this thread is held up. The trigger
    // takes effect somewhere inside the call, so the frames are counted from
    // just before it (the two it asks for come after that) and from just
    // after it (the frame in flight, if any, and the two).
    const auto frames = [&] { return static_cast<size_t>(rig.cam->FramesCompleted()); };
    ASSERT_EQ(rig.device->SetFramesPerTrigger(2), 0);
    const size_t beforeTrigger = frames();
    EXPECT_EQ(rig.device->SoftwareTrigger(), 0);
    const size_t afterTrigger = frames();
    ASSERT_TRUE(Eventually([&] { return frames() >= beforeTrigger + 2; }));
    const size_t settled = Settled(frames, 600ms);
    EXPECT_LE(settled, afterTrigger + 3);
    // Now the loop waits: one more trigger gives exactly two frames.
    EXPECT_EQ(rig.device->SoftwareTrigger(), 0);
    EXPECT_TRUE(Eventually([&] { return frames() >= settled + 2; }));
    EXPECT_EQ(Settled(frames), settled + 2);
    rig.Stop();
}

TEST(TriggeredAcquisitionTest, StopWhileWaitingForATriggerEndsTheLoop) {
    Rig rig("500D-C", 0);
    rig.Window(0, 0, 640, 480);
    rig.Triggered(1);
    rig.Start();
    ASSERT_TRUE(Eventually([&] { return rig.cam->CountResets() >= 2; }));  // the loop's reset
    rig.Stop();
    EXPECT_EQ(rig.Count(0xB8), 0u);
    EXPECT_EQ(rig.sink.Count(), 0);
}

TEST(TriggeredAcquisitionTest, StopAfterTheModeChangedUnderTheWaitingLoopStillEndsIt) {
    Rig rig("36D-C", 0);
    rig.Window(0, 0, 640, 480);
    rig.Triggered(1);
    rig.Start();
    WaitForTriggerLoop(*rig.cam, 1);
    ASSERT_EQ(rig.channel->SetAcquisitionMode(0), 0);  // the stop then sends no trigger
    rig.Stop();
    EXPECT_EQ(rig.Count(0xB8), 0u);
}

TEST(TriggeredAcquisitionTest, FailedReadPausesRepeatsTheFrameAndResets) {
    for (const char* camera : {"36D-C", "500D-C"}) {
        SCOPED_TRACE(camera);
        Rig rig(camera, 0);
        rig.Window(0, 0, 640, 480);
        rig.Triggered(1);
        rig.StartRaw();
        WaitForTriggerLoop(*rig.cam, 1);
        rig.cam->SetBulkTimeouts(1);
        EXPECT_EQ(rig.device->SoftwareTrigger(), 0);
        EXPECT_TRUE(Eventually([&] { return rig.Count(0xB8) >= 2; }));
        // The read times out (300 ms), then the 150 ms pause: wait longer than both.
        EXPECT_EQ(Settled([&] { return rig.Count(0xB8); }, 1500ms), 2u);  // the frame was repeated
        EXPECT_TRUE(Eventually([&] { return rig.good >= 1; }));
        rig.Stop();
        EXPECT_EQ(rig.good, 1);
        EXPECT_EQ(rig.bad, 0);
        EXPECT_EQ(rig.cam->CountResets(), 3u);  // window, loop start, after the failed read
        // USB 2.0: a restart before each of the two commands and one after the reset.
        EXPECT_EQ(rig.Count(0xA4), rig.family == UsbFamily::Usb2 ? 3u : 0u);
    }
}

TEST(TriggeredAcquisitionTest, FramesIntoACallersBuffer) {
    for (const char* camera : {"36D-C", "500D-M"}) {
        SCOPED_TRACE(camera);
        Rig rig(camera, 0);
        rig.Window(0, 0, 506, 2);
        rig.Triggered(1);
        rig.device->BeginAcquisition();
        const std::vector<u8> expected = rig.cam->ExpectedFrame();
        std::vector<u8> frames(2 * 1012 + 1, 0x77);
        EXPECT_EQ(rig.device->AcquireTriggered(2, frames.data()), 0);
        EXPECT_EQ(std::memcmp(frames.data(), expected.data(), 1012), 0);
        EXPECT_EQ(std::memcmp(frames.data() + 1012, expected.data(), 1012), 0);
        EXPECT_EQ(frames[2024], 0x77);
        EXPECT_EQ(rig.Count(0xB8), 2u);
    }
}

TEST(OnDemandAcquisitionTest, ReadsWholeFramesWithoutCommands) {
    for (const char* camera : {"36D-C", "500D-C"}) {
        SCOPED_TRACE(camera);
        Rig rig(camera, 0);
        rig.Window(0, 0, 640, 480);
        rig.device->BeginAcquisition();
        rig.expected = rig.cam->ExpectedFrame();
        rig.acquisition = std::thread([&] { rig.device->AcquireOnDemand(); });
        rig.StartRawConsumer();
        EXPECT_TRUE(Eventually([&] { return rig.good >= 3; }));
        rig.Stop();
        EXPECT_EQ(rig.bad, 0);
        EXPECT_EQ(rig.Count(0xB8) + rig.Count(0xB3), 0u);
    }
}

}  // namespace
