// The frame queue's preparation and release and the two thread bodies that
// every device object shares; the family classes supply the loops.
#include <algorithm>
#include <cstring>
#include <memory>

#include "device/acquisition/acquisition_loops.h"
#include "device/device_base.h"
#include "device/acquisition/frame_conversion.h"

int CDeviceBase::BeginAcquisition() {
    const i32 size = std::max(GetRawFrameSize(), 0);
    frameQueue.Prepare(size, qz::RawBufferCapacity(*this));
    // A trigger left from the last stream (the stop's own wake-up) goes now,
    // before the loops start: one the host sends once they have started is
    // kept for the triggered loop, however late its thread gets to its first
    // wait.
    triggerEvent.Reset();
    linkMonitor.Restart();
    return stopRequested.exchange(0);
}

void CDeviceBase::StopAcquisition() {
    // The stop flag goes first, so a loop that the releases wake sees it.
    stopRequested.exchange(1);
    frameQueue.ReleaseAll();
    if (channel && channel->LiveValues().acquisitionMode == 1) triggerEvent.Set();
}

int CDeviceBase::RunAcquisition() {
    if (!channel) return 0;
    switch (channel->LiveValues().acquisitionMode) {
        case 0:
            return AcquireContinuous();
        case 1:
            channel->ResetDevice();
            return AcquireTriggered(0, nullptr);
        default:
            return 0;
    }
}

namespace {

// The callback form's consumer: one buffer of the loop's own, large enough
// for a frame of the sensor's largest height at the stream's stride, so that
// a geometry change racing with a conversion never writes past it.
class CallbackSink final : public IFrameSink {
  public:
    CallbackSink(FrameCallback callback, void* context, std::size_t bytes)
        : callback_(callback),
          context_(context),
          bytes_(bytes),
          buffer_(std::make_unique_for_overwrite<u8[]>(bytes)) {}
    bool BeginFrame(i64, FrameTarget* target) override {
        target->data = buffer_.get();
        target->bytes = static_cast<i64>(bytes_);
        return true;
    }
    void EndFrame(bool converted) override {
        if (converted && callback_) callback_(buffer_.get(), context_);
    }

  private:
    FrameCallback callback_;
    void* context_;
    std::size_t bytes_;
    std::unique_ptr<u8[]> buffer_;
};

// Zeroes the padding at the end of each row, which the conversion never
// writes: a target that held a frame of another width must not show it.
void ClearRowPadding(qz::OutputFormat format, u8* image, int width, int height, int stride) {
    const int row = qz::MinimumStride(format, width);
    // NV12's luma rows use the width alone; its chroma rows the whole pairs.
    const int used = format == qz::OutputFormat::Nv12 ? width : row;
    const int rows = format == qz::OutputFormat::Nv12 ? height + (height + 1) / 2 : height;
    for (int y = 0; y < rows; ++y) {
        const int filled = y < height ? used : row;
        if (stride > filled)
            std::memset(
                image + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + filled, 0,
                static_cast<std::size_t>(stride - filled));
    }
}

}  // namespace

int CDeviceBase::RunProcessing(FrameCallback callback, void* context) {
    const i32 width = outputWidth.load();
    const i32 height = outputHeight.load();
    const int stride = ((width * 24 + 31) / 8) & ~3;
    u32 geometry[kSensorGeometryFields] = {};
    i32 rows = height;
    if (GetSensorGeometry(geometry) != 0) rows = std::max<i32>(rows, static_cast<i32>(geometry[0]));
    if (width <= 0 || height <= 0 || frameQueue.Capacity() < width * height)
        return RunProcessingInto(nullptr);
    CallbackSink sink(callback, context, static_cast<std::size_t>(rows) * stride);
    return RunProcessingInto(&sink);
}

int CDeviceBase::RunProcessingInto(IFrameSink* sink) {
    // The geometry this stream was started with; frames of another size are
    // skipped until the threads are started again.
    const i32 width = outputWidth.load();
    const i32 height = outputHeight.load();
    if (!sink || width <= 0 || height <= 0 || frameQueue.Capacity() < width * height) {
        // Nothing to convert: wait for the stop so the thread ends with the other.
        FrameBuffer raw = frameQueue.NewBuffer();
        while (stopRequested.load() == 0 && frameQueue.Take(raw)) {
        }
        return 0;
    }
    FrameBuffer raw = frameQueue.NewBuffer();
    const bool mono = channel ? channel->isMonochrome != 0 : false;
    auto convert = mono ? ConvertMonoFrameInto : ConvertColorFrameInto;
    auto measure = mono ? MeasureMonoFrame : MeasureColorFrame;
    // The buffer the previous frame went into. An allocator hands back the
    // buffer released last, so behind a consumer that releases each sample
    // before the next frame the same buffer comes every time, still in the
    // caches; another of its buffers is taken as cold.
    const u8* previousTarget = nullptr;

    while (stopRequested.load() == 0) {
        i64 captured = 0;
        qz::SettingsStamp settings = qz::kCurrentSettingsStamp;
        if (!frameQueue.Take(raw, &captured, &settings)) break;
        if (stopRequested.load() != 0) break;
        if (outputWidth.load() != width || outputHeight.load() != height) continue;
        if (binMode.load() == 0) CorrectDefects(this, raw.get());
        frameCaptureTime.store(captured);
        FrameTarget target;
        if (!sink->BeginFrame(captured, &target)) {
            // Left out (paced, or the stream stops): the automatic steps
            // still see the frame.
            measure(this, raw.get(), settings);
            continue;
        }
        const std::size_t bytes = target.bytes > 0 ? static_cast<std::size_t>(target.bytes) : 0;
        const qz::OutputImage image{
            target.data,
            target.stride > 0 ? target.stride : qz::DefaultStride(target.format, width),
            target.format, target.rows};
        const std::size_t imageBytes = qz::ImageBytes(image.format, height, image.stride);
        const qz::StoreMode stores =
            qz::StoresForTargets(imageBytes, target.data == previousTarget ? 1 : target.buffers);
        previousTarget = target.data;
        // A target whose rows are too short for the format gets nothing.
        const bool usable = target.data && image.stride >= qz::MinimumStride(image.format, width);
        const bool converted =
            usable && convert(this, image, raw.get(), bytes, settings, stores) != 0;
        if (!usable) measure(this, raw.get(), settings);
        if (converted && imageBytes <= bytes)
            ClearRowPadding(image.format, target.data, width, height, image.stride);
        sink->EndFrame(converted);
    }
    return 0;
}

void CDeviceBase::SetTimeoutObserver(std::function<void(i32)> observer) {
    timeoutObserver_ = std::move(observer);
}

void CDeviceBase::RefreshTransferTimeout(qz::UsbFamily family) {
    if (!channel) return;
    // The automatic exposure and a host thread may update at once. Each
    // update is announced before it reads the values it computes from; an
    // update that sees another one announced after its own read computes and
    // stores again, so the time-out stored last is that of the newest values.
    u32 seen = timeoutUpdates_.fetch_add(1) + 1;
    for (;;) {
        const DeviceInfo live = channel->LiveValues();
        const i32 w = outputWidth.load();
        const i32 timeout = qz::TransferTimeoutOf(family, w < 0 ? 0 : static_cast<u64>(w),
                                                  live.speedLevel, live.exposureTime);
        if (timeoutObserver_) timeoutObserver_(timeout);
        transferTimeoutMs.exchange(timeout);
        const u32 now = timeoutUpdates_.load();
        if (now == seen) return;
        seen = now;
    }
}
i64 CDeviceBase::GetFrameCaptureTime() { return frameCaptureTime.load(); }
