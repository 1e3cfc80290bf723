#pragma once
// Follows the camera's presence for the host. The acquisition's recovery
// tells it when the camera is gone (its reset fails); the next frame
// published after that tells it the camera is back. It estimates how many
// frames the camera would have sent meanwhile from the interval of the
// frames published before.
#include <chrono>
#include <mutex>

#include "settings/qz_types.h"

// Called with present 0 once when the camera is found gone, and with present
// 1 and the estimated frames lost when frames come again. Runs on the
// acquisition thread.
using LinkListener = void (*)(int present, u32 framesLost, void* context);

class CLinkMonitor {
  public:
    using Clock = std::chrono::steady_clock;
    // Frames whose times give the interval.
    static constexpr int kTimedFrames = 8;

    // Replaces the listener; returns once no call to the old one runs.
    void SetListener(LinkListener listener, void* context);
    // The recovery could not reach the camera.
    void CameraGone();
    // A complete frame went into the frame queue.
    void FramePublished(Clock::time_point now = Clock::now());
    // A new stream starts: the frames before it tell nothing of its rate.
    void Restart();
    bool IsLost() const;

  private:
    mutable std::mutex lock_;
    LinkListener listener_ = nullptr;
    void* context_ = nullptr;
    bool lost_ = false;
    Clock::time_point times_[kTimedFrames];
    int timed_ = 0;  // frames in times_, oldest first
};
