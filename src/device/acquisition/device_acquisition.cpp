// The frame queue's preparation and release and the two thread bodies that
// every device object shares; the family classes supply the loops.
#include <algorithm>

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

int CDeviceBase::RunProcessing(FrameCallback callback, void* context) {
    // The geometry this stream was started with; frames of another size are
    // skipped until the threads are started again.
    const i32 width = outputWidth.load();
    const i32 height = outputHeight.load();
    const int stride = ((width * 24 + 31) / 8) & ~3;
    u32 geometry[kSensorGeometryFields] = {};
    i32 rows = height;
    if (GetSensorGeometry(geometry) != 0) rows = std::max<i32>(rows, static_cast<i32>(geometry[0]));
    if (width <= 0 || height <= 0 || frameQueue.Capacity() < width * height) {
        // Nothing to convert: wait for the stop so the thread ends with the other.
        FrameBuffer raw = frameQueue.NewBuffer();
        while (stopRequested.load() == 0 && frameQueue.Take(raw)) {
        }
        return 0;
    }
    FrameBuffer raw = frameQueue.NewBuffer();
    const auto out = std::make_unique_for_overwrite<u8[]>(static_cast<size_t>(rows) * stride);
    const bool mono = channel ? channel->isMonochrome != 0 : false;
    auto convert = mono ? ConvertMonoFrame : ConvertColorFrame;

    while (stopRequested.load() == 0) {
        i64 captured = 0;
        if (!frameQueue.Take(raw, &captured)) break;
        if (stopRequested.load() != 0) break;
        if (outputWidth.load() != width || outputHeight.load() != height) continue;
        if (binMode.load() == 0) CorrectDefects(this, raw.get());
        if (convert(this, out.get(), stride, raw.get()) != 0 && callback) {
            frameCaptureTime.store(captured);
            callback(out.get(), context);
        }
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
