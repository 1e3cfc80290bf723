#include "device/acquisition/frame_queue.h"

#include "device/acquisition/link_monitor.h"

#include <utility>

namespace qz {

void CountingSemaphore::Acquire() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return count_ > 0; });
    --count_;
}

bool CountingSemaphore::TryAcquire() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (count_ == 0) return false;
    --count_;
    return true;
}

bool CountingSemaphore::Release(i32 n) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (n <= 0 || count_ > maximum_ - n) return false;
        count_ += n;
    }
    changed_.notify_all();
    return true;
}

i32 CountingSemaphore::Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
}

}  // namespace qz

void CFrameQueue::Prepare(i32 size, i32 capacity) {
    if (capacity < size) capacity = size;
    if (capacity < 1) capacity = 1;
    if (count != 1 || bufferSize != size || capacity_ != capacity) {
        buffers.reset();
        buffers = std::make_unique<FrameBuffer[]>(1);
        buffers[0] = std::make_unique_for_overwrite<u8[]>(static_cast<size_t>(capacity));
        captureTimes = std::make_unique<i64[]>(1);
        settingsStamps = std::make_unique<qz::SettingsStamp[]>(1);
        count = 1;
        bufferSize = size;
        capacity_ = capacity;
    }
    freeSlots = std::make_unique<qz::CountingSemaphore>(1, 1);
    filledSlots = std::make_unique<qz::CountingSemaphore>(0, 1);
}

FrameBuffer CFrameQueue::NewBuffer() const {
    return std::make_unique_for_overwrite<u8[]>(static_cast<size_t>(capacity_ < 1 ? 1 : capacity_));
}

void CFrameQueue::Publish(FrameBuffer& buffer, i64 captureTime, qz::SettingsStamp settings) {
    if (!freeSlots || count < 1) return;
    // Before the hand-over, so that whoever the monitor tells hears of the
    // camera's return before its frame arrives.
    if (monitor) monitor->FramePublished();
    if (freeSlots->TryAcquire()) {
        {
            std::lock_guard<std::mutex> guard(lock);
            std::swap(buffer, buffers[writeIndex]);
            captureTimes[writeIndex] = captureTime;
            settingsStamps[writeIndex] = settings;
            writeIndex = (writeIndex + 1) % count;
        }
        filledSlots->Release(1);
    } else {
        // The consumer has not taken the previous frame: it is dropped and the
        // new one takes its place; the filled count stays at one.
        std::lock_guard<std::mutex> guard(lock);
        readIndex = (readIndex + 1) % count;
        std::swap(buffer, buffers[writeIndex]);
        captureTimes[writeIndex] = captureTime;
        settingsStamps[writeIndex] = settings;
        writeIndex = (writeIndex + 1) % count;
    }
}

bool CFrameQueue::Take(FrameBuffer& buffer, i64* captureTime, qz::SettingsStamp* settings) {
    if (!filledSlots || count < 1) return false;
    filledSlots->Acquire();
    {
        std::lock_guard<std::mutex> guard(lock);
        std::swap(buffer, buffers[readIndex]);
        if (captureTime) *captureTime = captureTimes[readIndex];
        if (settings) *settings = settingsStamps[readIndex];
        readIndex = (readIndex + 1) % count;
    }
    freeSlots->Release(1);
    return true;
}

void CFrameQueue::ReleaseAll() {
    if (!freeSlots || !filledSlots) return;
    freeSlots->Release(count);
    filledSlots->Release(count);
}
