#include "device/acquisition/frame_pacer.h"

#include <algorithm>
#include <utility>

void CFramePacer::Reset() {
    timeCount_ = 0;
    nextTime_ = 0;
    started_ = false;
    due_ = 0;
}

i64 CFramePacer::CameraInterval() const {
    if (timeCount_ < 3) return 0;
    i64 intervals[kTimes - 1];
    int n = 0;
    // Oldest first: the ring's next slot holds the oldest time once full.
    const int first = timeCount_ < kTimes ? 0 : nextTime_;
    for (int k = 1; k < timeCount_; ++k) {
        const i64 a = times_[(first + k - 1) % kTimes];
        const i64 b = times_[(first + k) % kTimes];
        intervals[n++] = std::max<i64>(b - a, 0);
    }
    // At most eight: an insertion sort.
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && intervals[j] < intervals[j - 1]; --j)
            std::swap(intervals[j], intervals[j - 1]);
    return intervals[n / 2];
}

bool CFramePacer::Admit(i64 time, i64 interval) {
    times_[nextTime_] = time;
    nextTime_ = (nextTime_ + 1) % kTimes;
    if (timeCount_ < kTimes) ++timeCount_;

    if (interval <= 0) {
        started_ = false;
        return true;
    }
    if (!started_) {
        started_ = true;
        due_ = time + interval;
        return true;
    }
    const i64 camera = CameraInterval();
    const i64 spread = interval * 2 / 5;
    if (camera > 0 && camera * 100 >= interval * 99) {
        // Not faster than asked: every frame goes. The slots follow the
        // frames' mean phase (not the last frame's jitter), so that thinning,
        // should the camera speed up, starts with slots centred on them.
        const i64 next = due_ + interval + (time - due_) / 8;
        due_ = std::clamp(next, time + interval - spread, time + interval + spread);
        return true;
    }
    // A frame belongs to the slot it is nearest to: one that comes more than
    // about half a camera interval before its slot leaves it to the next.
    // Until the camera's interval is known, 0.4 of the requested one.
    const i64 early = camera > 0 ? camera * 45 / 100 : spread;
    if (time < due_ - early) return false;
    due_ = time - due_ > interval ? time + interval : due_ + interval;
    return true;
}
