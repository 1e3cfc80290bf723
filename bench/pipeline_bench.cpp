// Frames per second of the whole capture road at 2592 x 1944 with the
// emulated camera streaming as fast as it is read: emulator -> USB 3.0
// acquisition loop -> frame queue -> processing loop (defects, conversion) ->
// callback (or a consumer's buffers, as the pin's samples); and the processing
// loop's per-frame work alone on the same frame.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <ctime>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "aligned_image.h"
#include "device/channel/camera_channel.h"
#include "device/result_codes.h"
#include "device/usb3_device.h"
#include "emulator/emulated_camera.h"
#include "imaging/conversion_kernels.h"
#include "device/acquisition/frame_conversion.h"

namespace {

constexpr i32 kWidth = 2592;
constexpr i32 kHeight = 1944;

class PipelineDevice final : public CUSB3Device {
  public:
    using CUSB3Device::CUSB3Device;
    int GetCapability(CameraCapability*) override { return kResultNotSupported; }
    int GetResolutionPresets(ResolutionPreset*) override { return 0; }
    const ModelEntry* GetModelEntry() override { return nullptr; }
    int ApplyStoredParameters() override { return 0; }
    int GetSensorGeometry(u32 g[kSensorGeometryFields]) override {
        const u32 values[kSensorGeometryFields] = {kHeight, 2, kHeight, kWidth, 2, kWidth, 1};
        std::memcpy(g, values, sizeof values);
        return 1;
    }
};

struct Counter {
    std::mutex m;
    std::condition_variable cv;
    long frames = 0;
    static int Callback(const u8*, void* context) {
        auto* c = static_cast<Counter*>(context);
        {
            std::lock_guard<std::mutex> g(c->m);
            ++c->frames;
        }
        c->cv.notify_all();
        return 0;
    }
    void WaitFor(long n) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return frames >= n; });
    }
};

// A colour 5-megapixel camera at full size, on a bus of its own.
struct Setup {
    qz::emu::EmulatedBus bus;
    PipelineDevice* device = nullptr;
    Setup() {
        bus.SetFramesPerSecond(0);
        bus.Configure("500D-C");
        auto* channel = new CCameraChannel(bus.CreateBackend());
        channel->Open(0);
        channel->UpdateMonochrome();
        device = new PipelineDevice(channel);
        channel->SetAcquisitionMode(0);
        channel->SelectWindow(CameraWindow{0, 0, kWidth, kHeight}, true, false);
        device->SetOutputGeometry(0, 0, kWidth, kHeight, 0);
        LoadDefectList(device);
        device->UpdateTransferTimeout();
    }
    ~Setup() { device->Release(); }
};

// The image rows as the pin delivers them, and the whole image.
const int kStride = qz::OutputStride(kWidth);
const std::size_t kImageBytes = static_cast<std::size_t>(kStride) * kHeight;

// A consumer with three buffers of its own, as an allocator's samples: the
// loop converts into them. In turn, as when the downstream holds samples for
// a while; or always the same one, as an allocator hands back the sample
// released last to a renderer that releases each at once.
struct TargetSink final : IFrameSink {
    explicit TargetSink(bool inTurn) : inTurn(inTurn) {}
    bool BeginFrame(i64, FrameTarget* target) override {
        if (inTurn) next = (next + 1) % 3;
        target->data = buffers[next].data();
        target->bytes = static_cast<i64>(buffers[next].size());
        target->buffers = 3;
        return true;
    }
    void EndFrame(bool) override { Counter::Callback(buffers[next].data(), &counter); }
    AlignedImage buffers[3] = {AlignedImage(kImageBytes), AlignedImage(kImageBytes),
                               AlignedImage(kImageBytes)};
    bool inTurn;
    int next = 0;
    Counter counter;
};

// CPU time the calling thread has used, in seconds.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Run>
void StreamPipeline(benchmark::State& state, Setup& s, Counter& counter, Run run) {
    s.device->BeginAcquisition();
    std::thread acquisition([&] { s.device->RunAcquisition(); });
    double processingCpu = 0;
    std::thread processing([&] {
        run();
        processingCpu = ThreadCpuSeconds();
    });
    counter.WaitFor(3);  // streaming has settled
    long next = counter.frames;
    const u64 sentBefore = s.bus.Camera(0)->FramesCompleted();
    for (auto _ : state) {
        counter.WaitFor(++next);
    }
    const u64 sent = s.bus.Camera(0)->FramesCompleted() - sentBefore;
    // Frames the camera sent per frame converted: above 1 when the processing
    // side sets the pace (the newest frame wins), 1 when the acquisition does.
    state.counters["sent_per_converted"] =
        static_cast<double>(sent) / static_cast<double>(state.iterations());
    s.device->StopAcquisition();
    acquisition.join();
    processing.join();
    // The processing loop's own cost per frame, whichever side sets the pace:
    // with a fast conversion the emulated acquisition is the slower side.
    state.counters["processing_cpu_ms"] =
        1e3 * processingCpu / static_cast<double>(counter.frames > 0 ? counter.frames : 1);
    state.SetItemsProcessed(state.iterations());
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The callback form: the loop's own buffer, handed to a callback.
void BM_Pipeline5MP(benchmark::State& state) {
    Setup s;
    Counter counter;
    StreamPipeline(state, s, counter,
                   [&] { s.device->RunProcessing(&Counter::Callback, &counter); });
}
BENCHMARK(BM_Pipeline5MP)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Into a consumer's buffers, as the pin's samples: in turn, and the same one.
void StreamIntoTargets(benchmark::State& state, bool inTurn) {
    Setup s;
    TargetSink sink(inTurn);
    StreamPipeline(state, s, sink.counter, [&] { s.device->RunProcessingInto(&sink); });
}

void BM_PipelineIntoTarget5MP(benchmark::State& state) { StreamIntoTargets(state, true); }
BENCHMARK(BM_PipelineIntoTarget5MP)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PipelineIntoReusedTarget5MP(benchmark::State& state) { StreamIntoTargets(state, false); }
BENCHMARK(BM_PipelineIntoReusedTarget5MP)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_ProcessingAlone5MP(benchmark::State& state) {
    Setup s;
    const std::vector<u8> frame = s.bus.Camera(0)->ExpectedFrame();
    std::vector<u8> raw(frame.size());
    AlignedImage out(kImageBytes);
    for (auto _ : state) {
        // The defect correction works in place, as on a frame from the queue.
        std::memcpy(raw.data(), frame.data(), frame.size());
        CorrectDefects(s.device, raw.data());
        ConvertColorFrame(s.device, out.data(), kStride, raw.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessingAlone5MP)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ConversionAlone5MP(benchmark::State& state) {
    Setup s;
    std::vector<u8> raw = s.bus.Camera(0)->ExpectedFrame();
    AlignedImage out(kImageBytes);
    for (auto _ : state) {
        ConvertColorFrame(s.device, out.data(), kStride, raw.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The conversion of frames that are not in the caches, as a frame fresh from
// the camera is not: four raw frames (20 MB, more than the last-level cache)
// in turn.
void BM_ConversionColdFrame5MP(benchmark::State& state) {
    Setup s;
    const std::vector<u8> frame = s.bus.Camera(0)->ExpectedFrame();
    std::vector<std::vector<u8>> raws(4, frame);
    AlignedImage out(kImageBytes);
    std::size_t next = 0;
    for (auto _ : state) {
        ConvertColorFrame(s.device, out.data(), kStride, raws[next].data());
        next = (next + 1) % raws.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConversionColdFrame5MP)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The conversion of a frame in cache while the acquisition streams beside it
// (its frames are taken and dropped): what the acquisition's memory traffic
// alone costs the conversion.
void BM_ConversionBesideAcquisition5MP(benchmark::State& state) {
    Setup s;
    std::vector<u8> raw = s.bus.Camera(0)->ExpectedFrame();
    AlignedImage out(kImageBytes);
    s.device->BeginAcquisition();
    std::thread acquisition([&] { s.device->RunAcquisition(); });
    std::thread drop([&] {
        FrameBuffer taken = s.device->frameQueue.NewBuffer();
        while (s.device->IsStopRequested() == 0 && s.device->frameQueue.Take(taken)) {
        }
    });
    for (auto _ : state) {
        ConvertColorFrame(s.device, out.data(), kStride, raw.data());
        benchmark::DoNotOptimize(out.data());
    }
    s.device->StopAcquisition();
    acquisition.join();
    drop.join();
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConversionBesideAcquisition5MP)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK(BM_ConversionAlone5MP)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
