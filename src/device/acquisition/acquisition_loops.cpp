#include "device/acquisition/acquisition_loops.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "device/channel/camera_channel.h"
#include "device/device_base.h"
#include "device/acquisition/frame_queue.h"

namespace qz {
namespace {

constexpr int kTriggerStopCheckMs = 100;

void PauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool Stopping(CDeviceBase& device) { return device.stopRequested.load() != 0; }

u32 ReadTimeout(CDeviceBase& device) {
    const i32 t = device.transferTimeoutMs.load();
    return t < 0 ? 0u : static_cast<u32>(t);
}

u64 CurrentFrameBytes(CDeviceBase& device) {
    const i32 w = device.outputWidth.load();
    const i32 h = device.outputHeight.load();
    if (w <= 0 || h <= 0) return 0;
    return static_cast<u64>(w) * static_cast<u64>(h);
}

void SetDriverTransferSize(CCameraChannel& channel) {
    if (channel.IsOpen() && channel.BulkMaxPacketSize() != 0)
        channel.SetBulkTransferSize(kDriverTransferSize);
}

void SendFrameRestart(CCameraChannel& channel) {
    channel.SendRequest(kRequestFrameRestart, false, 0, 0, nullptr, 0);
}

// Resets the camera after a failed pass; the USB 2.0 family restarts the
// frame. A reset that fails means the camera is gone.
void Recover(CDeviceBase& device, CCameraChannel& channel, UsbFamily family) {
    channel.ResetDevice();
    const bool lost = channel.LastError() != kUsbOk;
    if (family == UsbFamily::Usb2) SendFrameRestart(channel);
    if (lost) {
        device.linkMonitor.CameraGone();
        PauseMs(kLostCameraPauseMs);
    }
}

struct FrameOutcome {
    bool repeat = false;  // not delivered
    bool failed = false;  // a read failed: reset afterwards
};

// Reads one commanded frame into `frame` with its N reads going straight
// into it; checks every read's length.
// The settings stamp of the frame goes into *settings, read before its
// first read is issued.
FrameOutcome ReadOneFrame(CDeviceBase& device, CCameraChannel& channel, UsbFamily family,
                          const StreamGeometry& g, u8* frame, std::vector<u32>& contexts,
                          bool command, bool unlimitedWait, SettingsStamp* settings) {
    *settings = channel.params.settingsGeneration.Stamp();
    if (family == UsbFamily::Usb2) SendFrameRestart(channel);
    const u32 step = g.imageBytesPerRead;
    for (u32 i = 0; i < g.reads; ++i)
        contexts[i] = channel.BeginBulkRead(frame + static_cast<u64>(i) * step, g.readLength);
    if (command) {
        const u32 mode = channel.LiveValues().acquisitionMode;
        channel.SendRequest(mode == 1 ? kRequestTriggeredFrame : kRequestContinuousFrame, false, 0,
                            0, nullptr, 0);
    }
    FrameOutcome out;
    for (u32 i = 0; i < g.reads; ++i) {
        u32 got = 0;
        const bool ok = WaitForRead(channel, contexts[i],
                                    unlimitedWait ? kUsbInfinite : ReadTimeout(device), &got);
        contexts[i] = kNoUsbRead;
        if (!ok) {
            if (!out.failed) {
                PauseMs(kFailedReadPauseMs);
                out.failed = true;
                out.repeat = true;
            }
            continue;
        }
        if (out.failed) continue;
        const u64 left = g.frameBytes - static_cast<u64>(i) * step;
        u64 expected = std::min<u64>(step, left);
        if (family == UsbFamily::Usb3) {
            if (i + 1 == g.reads && g.padByte) expected += 1;
            if (i == 0) expected += kUsb3TrailerBytes;
        }
        if (got != expected) {
            channel.AbortBulk();
            out.repeat = true;
        }
    }
    return out;
}

// Allocation of a commanded loop: the frame buffer, big enough for N reads.
bool PrepareCommanded(CDeviceBase& device, UsbFamily family, StreamGeometry* g, FrameBuffer* frame,
                      std::vector<u32>* contexts) {
    const u64 F = CurrentFrameBytes(device);
    if (F == 0) return false;
    *g = GeometryOf(family, F);
    const u64 needed = RawFrameSizeOf(family, F, 1);
    if (static_cast<u64>(device.frameQueue.Capacity()) < needed) return false;
    *frame = device.frameQueue.NewBuffer();
    contexts->assign(g->reads, kNoUsbRead);
    return true;
}

}  // namespace

StreamGeometry GeometryOf(UsbFamily family, u64 frameBytes) {
    StreamGeometry g;
    g.frameBytes = frameBytes;
    g.readLength = TransferSizeOf(family, frameBytes);
    if (family == UsbFamily::Usb2) {
        g.imageBytesPerRead = g.readLength;
    } else {
        g.imageBytesPerRead = kUsb3ChunkImageBytes;
        const u64 r = frameBytes % kUsb3ChunkImageBytes;
        const u64 extra = frameBytes < kUsb3ChunkImageBytes ? kUsb3TrailerBytes : 0;
        g.padByte = r != 0 && (r + extra) % 1024 == 0;
        if (frameBytes >= kUsb3ChunkImageBytes)
            g.firstChunkLength = kUsb3ChunkImageBytes + kUsb3TrailerBytes;
        else
            g.firstChunkLength =
                static_cast<u32>(frameBytes + kUsb3TrailerBytes + (g.padByte ? 1 : 0));
    }
    g.reads = static_cast<u32>((frameBytes + g.imageBytesPerRead - 1) / g.imageBytesPerRead);
    return g;
}

FrameAssembler::FrameAssembler(CFrameQueue& queue, UsbFamily family, const StreamGeometry& g,
                               FrameBuffer& frame)
    : queue_(queue), family_(family), g_(g), frame_(frame) {}

void FrameAssembler::Add(const u8* data, u32 n, SettingsStamp settings) {
    readStamp_ = settings;
    if (family_ == UsbFamily::Usb2)
        AddUsb2(data, n);
    else
        AddUsb3(data, n);
    if (pos_ == g_.frameBytes) {
        queue_.Publish(frame_, CaptureClockNow(), frameStamp_);
        pos_ = 0;
    }
}

void FrameAssembler::Copy(const u8* data, u64 n) {
    if (pos_ == 0) frameStamp_ = readStamp_;
    std::memcpy(frame_.get() + pos_, data, static_cast<size_t>(n));
    pos_ += n;
}

void FrameAssembler::AddUsb2(const u8* data, u32 n) {
    const u64 F = g_.frameBytes;
    if (n == g_.readLength) {
        // A full read past the frame's end: the frame is lost; it is
        // discarded at the short read that ends it.
        if (pos_ + n > F)
            pos_ = F + 1;
        else
            Copy(data, n);
    } else if (pos_ <= F && n == F - pos_) {
        Copy(data, n);
    } else {
        pos_ = 0;
    }
}

void FrameAssembler::StartUsb3(const u8* data, u32 n) {
    if (n == g_.firstChunkLength) Copy(data, std::min<u64>(g_.frameBytes, kUsb3ChunkImageBytes));
}

void FrameAssembler::AddUsb3(const u8* data, u32 n) {
    if (pos_ == 0) {
        StartUsb3(data, n);
        return;
    }
    const u64 missing = g_.frameBytes - pos_;
    u64 length = n;
    u64 expected;
    if (missing > kUsb3ChunkImageBytes) {
        expected = kUsb3ChunkImageBytes;
    } else {
        expected = missing;
        if (missing < kUsb3ChunkImageBytes && g_.padByte && n > 0) length = n - 1;
    }
    if (length == expected) {
        Copy(data, expected);
    } else {
        // The frame does not continue: drop it. The chunk may start the next
        // frame; that is told by its raw length, L0.
        pos_ = 0;
        StartUsb3(data, n);
    }
}

u32 TransferSizeOf(UsbFamily family, u64 frameBytes) {
    if (family == UsbFamily::Usb3) return kUsb3ReadLength;
    return (frameBytes % kUsb2ReadLength == 0) ? kUsb2AlignedReadLength : kUsb2ReadLength;
}

u64 RawFrameSizeOf(UsbFamily family, u64 frameBytes, u32 acquisitionMode) {
    if (acquisitionMode != 1) return frameBytes;
    const StreamGeometry g = GeometryOf(family, frameBytes);
    if (g.reads == 0) return 0;
    if (family == UsbFamily::Usb2) return static_cast<u64>(g.reads) * g.readLength;
    return static_cast<u64>(g.reads - 1) * kUsb3ChunkImageBytes + kUsb3ReadLength;
}

i32 TransferTimeoutOf(UsbFamily family, u64 width, u32 speedLevel, u32 exposureTime) {
    u64 t;
    if (family == UsbFamily::Usb2) {
        t = width * (static_cast<u64>(speedLevel) + 1) * exposureTime * 60 / 1000000;
    } else {
        const u64 k = static_cast<u64>((speedLevel * 1.5 + 1.0) * 40.0);
        t = k * width * exposureTime / 1000000;
    }
    t = std::max<u64>(t, 300);
    return static_cast<i32>(std::min<u64>(t, std::numeric_limits<i32>::max()));
}

i32 RawBufferCapacity(CDeviceBase& device) {
    u64 largest = CurrentFrameBytes(device);
    u32 geometry[kSensorGeometryFields] = {};
    if (device.GetSensorGeometry(geometry) != 0) {
        // maxHeight is field 0, maxWidth field 3.
        largest = std::max<u64>(largest, static_cast<u64>(geometry[0]) * geometry[3]);
    }
    // A commanded frame's reads may run up to one read length past the frame.
    const u64 capacity = std::max<u64>(static_cast<u64>(std::max(device.GetRawFrameSize(), 0)),
                                       largest + kUsb2ReadLength);
    return static_cast<i32>(std::min<u64>(capacity, std::numeric_limits<i32>::max()));
}

bool WaitForRead(CCameraChannel& channel, u32 context, u32 timeoutMs, u32* bytes) {
    *bytes = 0;
    if (context == kNoUsbRead) return false;
    if (!channel.WaitBulkRead(context, timeoutMs)) {
        channel.AbortBulk();
        if (channel.BulkLastError() == kUsbErrorIoPending)
            channel.WaitBulkRead(context, kAbortedReadWaitMs);
    }
    return channel.FinishBulkRead(context, bytes);
}

int RunContinuousLoop(CDeviceBase& device, UsbFamily family) {
    CCameraChannel* channel = device.channel.get();
    if (!channel) return 0;
    const u64 F = CurrentFrameBytes(device);
    if (F == 0 || static_cast<u64>(device.frameQueue.Capacity()) < F) return 0;
    const StreamGeometry g = GeometryOf(family, F);
    const u32 T = g.readLength;

    FrameBuffer frame = device.frameQueue.NewBuffer();
    const auto transfers =
        std::make_unique_for_overwrite<u8[]>(static_cast<size_t>(T) * kReadsInFlight);
    u32 contexts[kReadsInFlight] = {};
    // Each read's settings stamp, read just before it is issued: the camera
    // cannot have made a frame whose first bytes it brings any earlier.
    SettingsStamp stamps[kReadsInFlight] = {};
    const SettingsGeneration& settings = channel->params.settingsGeneration;
    auto transfer = [&](int i) { return transfers.get() + static_cast<size_t>(i) * T; };
    auto begin = [&](int i) {
        stamps[i] = settings.Stamp();
        contexts[i] = channel->BeginBulkRead(transfer(i), T);
        return !channel->BulkStartFailed();
    };
    SetDriverTransferSize(*channel);
    FrameAssembler assembler(device.frameQueue, family, g, frame);

    while (!Stopping(device)) {
        bool error = false;
        for (int i = 0; i < kReadsInFlight; ++i) {
            if (!begin(i)) error = true;
        }
        int i = 0;
        while (!error && !Stopping(device)) {
            u32 n = 0;
            if (WaitForRead(*channel, contexts[i], ReadTimeout(device), &n))
                assembler.Add(transfer(i), n, stamps[i]);
            else
                error = true;
            if (!begin(i)) error = true;
            i = (i + 1) % kReadsInFlight;
        }
        // Drain, oldest read first; the data is not used.
        for (int k = 0; k < kReadsInFlight; ++k) {
            const int j = (i + k) % kReadsInFlight;
            u32 n = 0;
            WaitForRead(*channel, contexts[j], ReadTimeout(device), &n);
            contexts[j] = kNoUsbRead;
        }
        if (error) Recover(device, *channel, family);
    }
    return 0;
}

int RunCommandedLoop(CDeviceBase& device, UsbFamily family, int frames, u8* buffer) {
    CCameraChannel* channel = device.channel.get();
    if (!channel) return 0;
    StreamGeometry g;
    FrameBuffer frame;
    std::vector<u32> contexts;
    if (!PrepareCommanded(device, family, &g, &frame, &contexts)) return 0;
    SetDriverTransferSize(*channel);

    i64 n = frames < 0 ? 0 : frames;
    bool unlimited = false;
    while (!Stopping(device)) {
        if (n == 0) {
            if (buffer) break;
            // Without limit; the stop flag is looked at now and then as well,
            // so a stop never waits for a trigger even when the stop's own
            // signal was not sent (the mode changed under the loop).
            while (!device.triggerEvent.WaitFor(kTriggerStopCheckMs)) {
                if (Stopping(device)) return 0;
            }
            n = channel->LiveValues().framesPerTrigger;
            if (n == 0) {
                n = 1;
                unlimited = true;
            }
            continue;
        }
        SettingsStamp settings = kCurrentSettingsStamp;
        const FrameOutcome r = ReadOneFrame(device, *channel, family, g, frame.get(), contexts,
                                            true, false, &settings);
        if (!r.repeat) {
            if (buffer) {
                std::memcpy(buffer, frame.get(), static_cast<size_t>(g.frameBytes));
                buffer += g.frameBytes;
            } else {
                device.frameQueue.Publish(frame, CaptureClockNow(), settings);
            }
            if (!unlimited) {
                --n;
            } else if (!buffer && device.triggerEvent.TryWait()) {
                // A new trigger while frames flow without limit: take the
                // count of frames per trigger again.
                n = channel->LiveValues().framesPerTrigger;
                unlimited = n == 0;
                if (unlimited) n = 1;
            }
        }
        if (r.failed) Recover(device, *channel, family);
    }
    return 0;
}

int RunOnDemandLoop(CDeviceBase& device, UsbFamily family) {
    CCameraChannel* channel = device.channel.get();
    if (!channel) return 0;
    StreamGeometry g;
    FrameBuffer frame;
    std::vector<u32> contexts;
    if (!PrepareCommanded(device, family, &g, &frame, &contexts)) return 0;
    SetDriverTransferSize(*channel);
    channel->ResetDevice();
    while (!Stopping(device)) {
        SettingsStamp settings = kCurrentSettingsStamp;
        const FrameOutcome r = ReadOneFrame(device, *channel, family, g, frame.get(), contexts,
                                            false, true, &settings);
        if (!r.repeat) device.frameQueue.Publish(frame, CaptureClockNow(), settings);
        if (r.failed) {
            channel->ResetDevice();
            if (channel->LastError() != kUsbOk) {
                device.linkMonitor.CameraGone();
                PauseMs(kLostCameraPauseMs);
            }
        }
    }
    return 0;
}

}  // namespace qz
