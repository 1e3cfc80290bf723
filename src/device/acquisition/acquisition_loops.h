#pragma once
// The acquisition loops shared by the two USB families. A family differs in
// its transfer lengths, in how transfers make a frame and in whether it sends
// the frame restart; everything else is common.
#include "device/acquisition/frame_queue.h"
#include "settings/qz_types.h"

class CDeviceBase;
class CCameraChannel;

namespace qz {

inline constexpr int kReadsInFlight = 32;
inline constexpr u32 kDriverTransferSize = 524288;
// Image bytes of one USB 3.0 chunk, its read length and chunk 0's trailer.
inline constexpr u32 kUsb3ChunkImageBytes = 16368;
inline constexpr u32 kUsb3ReadLength = 16384;
inline constexpr u32 kUsb3TrailerBytes = 12;
// USB 2.0 read lengths.
inline constexpr u32 kUsb2ReadLength = 131072;
inline constexpr u32 kUsb2AlignedReadLength = 130048;
// Pause after a failed read of a commanded frame.
inline constexpr int kFailedReadPauseMs = 150;
// Extra wait for a read that was still running after its endpoint was aborted.
inline constexpr u32 kAbortedReadWaitMs = 1000;
// Pause before the next pass when the recovery reset itself failed (the
// camera is gone), so a lost camera does not keep the thread spinning.
inline constexpr int kLostCameraPauseMs = 50;

enum class UsbFamily : u8 { Usb2, Usb3 };

// The sizes of one stream, fixed when a loop starts.
struct StreamGeometry {
    u64 frameBytes = 0;         // F
    u32 readLength = 0;         // T
    u32 imageBytesPerRead = 0;  // C
    u32 reads = 0;              // N, reads per commanded frame
    bool padByte = false;       // USB 3.0: the last chunk carries a pad byte
    u32 firstChunkLength = 0;   // USB 3.0: L0
};

StreamGeometry GeometryOf(UsbFamily family, u64 frameBytes);
// USB 2.0: T. USB 3.0: 16384.
u32 TransferSizeOf(UsbFamily family, u64 frameBytes);
// The raw frame buffer size for the acquisition mode (0 continuous, 1 triggered).
u64 RawFrameSizeOf(UsbFamily family, u64 frameBytes, u32 acquisitionMode);
// The bulk read time-out in ms (300 ms floor) for a frame width, speed level
// and exposure time.
i32 TransferTimeoutOf(UsbFamily family, u64 width, u32 speedLevel, u32 exposureTime);

// Size of every raw frame buffer of a stream: the raw frame size, but at least
// a frame of the sensor's largest geometry, so that a geometry change racing
// with a conversion can never make it read or write past a buffer.
i32 RawBufferCapacity(CDeviceBase& device);

// Waits for one started read as every loop does (abort after the time-out,
// then at most one more second) and finishes it. True with *bytes on success.
bool WaitForRead(CCameraChannel& channel, u32 context, u32 timeoutMs, u32* bytes);

// Builds the frames of the continuous stream from its transfers, in the
// family's format, and publishes each complete frame into the queue. A
// transfer that does not continue the frame drops the frame. A frame goes
// out with the settings stamp of the read that brought its first bytes.
class FrameAssembler {
  public:
    FrameAssembler(CFrameQueue& queue, UsbFamily family, const StreamGeometry& g,
                   FrameBuffer& frame);
    // One finished read of n bytes, issued with the settings stamp `settings`.
    void Add(const u8* data, u32 n, SettingsStamp settings = kCurrentSettingsStamp);
    u64 Position() const { return pos_; }

  private:
    void Copy(const u8* data, u64 n);
    void AddUsb2(const u8* data, u32 n);
    void StartUsb3(const u8* data, u32 n);
    void AddUsb3(const u8* data, u32 n);

    CFrameQueue& queue_;
    UsbFamily family_;
    StreamGeometry g_;
    FrameBuffer& frame_;
    u64 pos_ = 0;
    SettingsStamp readStamp_ = kCurrentSettingsStamp;   // of the read being added
    SettingsStamp frameStamp_ = kCurrentSettingsStamp;  // of the frame's first read
};

// The family loops.
int RunContinuousLoop(CDeviceBase& device, UsbFamily family);
int RunCommandedLoop(CDeviceBase& device, UsbFamily family, int frames, u8* buffer);
int RunOnDemandLoop(CDeviceBase& device, UsbFamily family);

}  // namespace qz
