#include "device/acquisition/link_monitor.h"

#include <algorithm>

void CLinkMonitor::SetListener(LinkListener listener, void* context) {
    std::lock_guard<std::mutex> g(lock_);
    listener_ = listener;
    context_ = context;
}

void CLinkMonitor::CameraGone() {
    std::lock_guard<std::mutex> g(lock_);
    if (lost_) return;
    lost_ = true;
    if (listener_) listener_(0, 0, context_);
}

void CLinkMonitor::FramePublished(Clock::time_point now) {
    std::lock_guard<std::mutex> g(lock_);
    if (lost_) {
        lost_ = false;
        u32 framesLost = 0;
        if (timed_ >= 2) {
            const auto span = times_[timed_ - 1] - times_[0];
            const auto interval = span / (timed_ - 1);
            const auto gap = now - times_[timed_ - 1];
            if (interval.count() > 0 && gap > interval) {
                // Rounded to whole frames; the frame now is not lost.
                const auto frames = (gap + interval / 2) / interval;
                framesLost = static_cast<u32>(std::max<long long>(frames - 1, 0));
            }
        }
        // The outage says nothing of the rate from here on.
        timed_ = 0;
        if (listener_) listener_(1, framesLost, context_);
    }
    if (timed_ == kTimedFrames) {
        std::move(times_ + 1, times_ + kTimedFrames, times_);
        --timed_;
    }
    times_[timed_++] = now;
}

void CLinkMonitor::Restart() {
    std::lock_guard<std::mutex> g(lock_);
    timed_ = 0;
}

bool CLinkMonitor::IsLost() const {
    std::lock_guard<std::mutex> g(lock_);
    return lost_;
}
