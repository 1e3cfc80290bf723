#include "device/acquisition/frame_rates.h"

namespace qz {

void FrameRateMeter::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    count_ = 0;
    next_ = 0;
}

void FrameRateMeter::Add(i64 time) {
    std::lock_guard<std::mutex> guard(lock_);
    times_[next_] = time;
    next_ = (next_ + 1) % kFrames;
    if (count_ < kFrames) ++count_;
}

i64 FrameRateMeter::Interval() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ < 2) return 0;
    const int newest = (next_ + kFrames - 1) % kFrames;
    const int oldest = (next_ + kFrames - count_) % kFrames;
    const i64 span = times_[newest] - times_[oldest];
    // A clock that stood still measures nothing.
    if (span <= 0) return 0;
    const i64 interval = span / (count_ - 1);
    return interval > 0 ? interval : 1;
}

std::vector<i64> FrameIntervalList(i64 shortest, i64 longest) {
    std::vector<i64> list;
    if (shortest <= 0 || longest < shortest) return list;
    // 120, 60, 50, 30, 25, 24, 20, 15, 10, 7.5, 5, 2 and 1 frames per second.
    constexpr i64 kCommon[] = {83333,  166666,  200000,  333333,  400000,  416666,  500000,
                               666666, 1000000, 1333333, 2000000, 5000000, 10000000};
    list.push_back(shortest);
    for (i64 interval : kCommon)
        if (interval > shortest && interval < longest) list.push_back(interval);
    if (longest != shortest) list.push_back(longest);
    return list;
}

}  // namespace qz
