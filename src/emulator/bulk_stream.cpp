// The image endpoint's stream: frames start at the camera's rate or on a
// trigger and go out in the family's format, whole frames ending with a
// short read (USB 2.0) or 16368-byte chunks with a trailer after chunk 0
// and a pad byte where needed (USB 3.0).
#include <algorithm>
#include <cstring>

#include "emulator/emulator_internal.h"

namespace qz::emu {

namespace {

constexpr u32 kChunkImageBytes = 16368;  // image bytes per USB 3.0 chunk
constexpr u32 kChunkTrailerBytes = 12;   // non-image bytes after chunk 0's image bytes
constexpr u8 kPadByte = 0x00;
constexpr u8 kStrayByte = 0xC3;

}  // namespace

void EmulatedCamera::Impl::DropFrame() {
    frameActive = false;
    transferLen = transferOff = 0;
}

void EmulatedCamera::Impl::SetupChunk() {
    if (traits.usb3Family) {
        chunkImageStart = chunkIndex * kChunkImageBytes;
        chunkImageLen = std::min(frameBytes, chunkImageStart + kChunkImageBytes) - chunkImageStart;
        transferLen = chunkImageLen;
        if (chunkIndex == 0) transferLen += kChunkTrailerBytes;
        if (chunkIndex + 1 == chunkCount && framePad) transferLen += 1;
    } else {
        chunkImageStart = 0;
        chunkImageLen = frameBytes;
        transferLen = frameBytes;
    }
    transferOff = 0;
}

Clock::duration EmulatedCamera::Impl::StreamPeriod() const {
    if (fps == 0) return Clock::duration::zero();
    // The rate set for the emulator up to the model's power-on register (or
    // its stored default, whichever is larger), then stretched linearly to
    // ten times the period at register 1000.
    const i64 full = traits.fullRateFrameRateValue;
    const i64 reg = st.frameRateValue > 1000 ? 1000 : st.frameRateValue;
    i64 tenths = 10;
    if (reg > full && full < 1000) tenths += (reg - full) * 90 / (1000 - full);
    // Speed codes (wIndex of 0xB5): 0 and 3 the full pixel clock, 1 half
    // of it ("Low"), 2 a quarter.
    if (st.speedCode == 1) tenths *= 2;
    if (st.speedCode == 2) tenths *= 4;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(100000000ll * tenths / fps));
}

// Starts the next frame when the camera would send one now.
bool EmulatedCamera::Impl::StartFrame(Clock::time_point now, Clock::time_point* next) {
    if (!st.enabled) return false;
    if (st.acquisitionMode == 0) {
        const Clock::duration period = StreamPeriod();
        if (period.count() > 0) {
            if (now < streamNext) {
                *next = std::min(*next, streamNext);
                return false;
            }
            const auto base = (now - streamNext < period) ? streamNext : now;
            streamNext = base + period;
        }
    } else {
        if (pendingCommands == 0) return false;
        --pendingCommands;
    }
    frameGeom = st.active;
    const u64 bytes = frameGeom.FrameBytes();
    if (bytes == 0) return false;
    frameBytes = static_cast<u32>(bytes);
    if (!cacheValid || !SameGeometry(cacheGeom, frameGeom) ||
        !SameSettings(cacheSettings, st.image)) {
        if (cache.size() < frameBytes) cache.resize(frameBytes);
        model.Render(frameGeom, st.image, cache.data());
        cacheGeom = frameGeom;
        cacheSettings = st.image;
        cacheValid = true;
        // The frame leaves once its image is there, and the next follows
        // a period after it: a sensor re-armed after a change keeps its
        // rhythm from then on rather than hurrying to catch up.
        if (st.acquisitionMode == 0 && StreamPeriod().count() > 0)
            streamNext = Clock::now() + StreamPeriod();
    }
    if (traits.usb3Family) {
        chunkCount = (frameBytes + kChunkImageBytes - 1) / kChunkImageBytes;
        const u32 r = frameBytes % kChunkImageBytes;
        framePad =
            r != 0 && (r + (frameBytes < kChunkImageBytes ? kChunkTrailerBytes : 0)) % 1024 == 0;
    } else {
        chunkCount = 1;
        framePad = false;
    }
    chunkIndex = 0;
    SetupChunk();
    frameActive = true;
    ++framesStarted;
    return true;
}

void EmulatedCamera::Impl::CopyTransfer(u8* out, u32 n) {
    u32 off = transferOff;
    const u32 end = off + n;
    if (off < chunkImageLen) {
        const u32 k = std::min(end, chunkImageLen) - off;
        std::memcpy(out, cache.data() + chunkImageStart + off, k);
        out += k;
        off += k;
    }
    for (; off < end; ++off) {
        const u32 t = off - chunkImageLen;
        u8 b = kPadByte;
        if (chunkIndex == 0 && t < kChunkTrailerBytes) {
            const u32 serial = static_cast<u32>(framesStarted);
            const u8 trailer[kChunkTrailerBytes] = {'Q',
                                                    'Z',
                                                    static_cast<u8>(serial),
                                                    static_cast<u8>(serial >> 8),
                                                    static_cast<u8>(serial >> 16),
                                                    static_cast<u8>(serial >> 24),
                                                    static_cast<u8>(frameGeom.width),
                                                    static_cast<u8>(frameGeom.width >> 8),
                                                    static_cast<u8>(frameGeom.height),
                                                    static_cast<u8>(frameGeom.height >> 8),
                                                    0xEE,
                                                    0xEE};
            b = trailer[t];
        }
        *out++ = b;
    }
    transferOff = end;
    if (transferOff == transferLen) {
        ++chunkIndex;
        if (chunkIndex == chunkCount) {
            frameActive = false;
            ++framesCompleted;
            FrameSent();
        } else {
            SetupChunk();
        }
    }
}

// Gives one read its data when the camera has some to send by `now`. A
// read ends with the transfer it is in (the camera's short packet) or
// when it is full.
bool EmulatedCamera::Impl::ServeRead(u8* buffer, u32 length, u32* received, Clock::time_point now,
                                     Clock::time_point* next) {
    for (;;) {
        if (strayPending > 0 && strayRemaining == 0) {
            strayRemaining = strayPending;
            strayPending = 0;
        }
        u32 n;
        if (strayRemaining > 0) {
            n = std::min(length, strayRemaining);
            std::memset(buffer, kStrayByte, n);
            strayRemaining -= n;
        } else {
            if (!frameActive && !StartFrame(now, next)) return false;
            n = std::min(length, transferLen - transferOff);
            CopyTransfer(buffer, n);
        }
        if (dropNext) {
            dropNext = false;
            continue;
        }
        *received = n;
        return true;
    }
}

}  // namespace qz::emu
