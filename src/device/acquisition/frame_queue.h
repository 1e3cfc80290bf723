#pragma once
// The hand-over of raw frames from the acquisition thread to the processing
// thread. One entry; buffers are exchanged, never copied: the producer, the
// entry and the consumer each own one buffer at any time. The newest frame
// wins: a frame published before the previous one was taken replaces it.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "device/acquisition/capture_clock.h"
#include "imaging/settings_generation.h"
#include "settings/qz_types.h"

class CLinkMonitor;

namespace qz {

// A counting semaphore with a maximum count, as the Win32 one: a release
// that would pass the maximum fails and changes nothing.
class CountingSemaphore {
  public:
    CountingSemaphore(i32 initial, i32 maximum) : count_(initial), maximum_(maximum) {}
    CountingSemaphore(const CountingSemaphore&) = delete;
    CountingSemaphore& operator=(const CountingSemaphore&) = delete;

    // Waits without limit and takes one count.
    void Acquire();
    // Takes one count when there is one; never waits.
    bool TryAcquire();
    // Adds n counts; false (nothing added) when that would pass the maximum.
    bool Release(i32 n);
    i32 Count();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    i32 count_;
    i32 maximum_;
};

}  // namespace qz

// One raw frame buffer that moves through the queue.
using FrameBuffer = std::unique_ptr<u8[]>;

class CFrameQueue {
  public:
    CFrameQueue() = default;
    CFrameQueue(const CFrameQueue&) = delete;
    CFrameQueue& operator=(const CFrameQueue&) = delete;

    // Makes the queue ready for a stream of frames of `size` bytes in buffers
    // of `capacity` bytes (at least size): reallocates the entry only when its
    // sizes change, and creates both semaphores anew (free 1 of 1, filled 0 of
    // 1). The indices stay. Not while a producer or consumer uses the queue.
    void Prepare(i32 size, i32 capacity);
    // A buffer of the queue's capacity for a producer or consumer to hold.
    FrameBuffer NewBuffer() const;
    // Producer: hands over the complete frame in `buffer`, captured at
    // `captureTime` (qz::CaptureClockNow units; by default now, the moment the
    // frame is complete) with the camera settings of stamp `settings`, and
    // gets the buffer of the entry back in exchange. Never waits.
    void Publish(FrameBuffer& buffer, i64 captureTime = qz::CaptureClockNow(),
                 qz::SettingsStamp settings = qz::kCurrentSettingsStamp);
    // Consumer: waits for a frame and exchanges `buffer` with it; the frame's
    // capture time into *captureTime and its settings stamp into *settings
    // when asked. False when the queue was never prepared (nothing exchanged).
    bool Take(FrameBuffer& buffer, i64* captureTime = nullptr,
              qz::SettingsStamp* settings = nullptr);
    // Releases both semaphores by `count`, so that neither side stays blocked.
    void ReleaseAll();

    i32 Capacity() const { return capacity_; }

    // The ring (one entry here) and its bookkeeping.
    i32 count = 0;
    i32 writeIndex = 0;
    i32 readIndex = 0;
    i32 bufferSize = 0;
    std::unique_ptr<FrameBuffer[]> buffers;
    std::unique_ptr<i64[]> captureTimes;                  // one per entry, with its buffer
    std::unique_ptr<qz::SettingsStamp[]> settingsStamps;  // likewise
    std::unique_ptr<qz::CountingSemaphore> freeSlots;
    std::unique_ptr<qz::CountingSemaphore> filledSlots;
    std::mutex lock;  // guards the indices and the entry pointers
    // Told of each frame published (set once, before any stream).
    CLinkMonitor* monitor = nullptr;

  private:
    i32 capacity_ = 0;
};
