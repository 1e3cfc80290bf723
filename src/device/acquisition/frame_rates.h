#pragma once
// Frame rates as hosts see them: the rate measured from the frames that were
// delivered, and the list of rates offered between the fastest and the
// slowest frame interval of a format. Intervals are in 100-ns units.
#include <mutex>
#include <vector>

#include "settings/qz_types.h"

namespace qz {

// The mean frame interval over the last frames handed on. One thread adds
// frames while others read the interval.
class FrameRateMeter {
  public:
    static constexpr int kFrames = 16;

    // Forgets the frames seen so far (a new stream begins).
    void Reset();
    // One frame handed on at `time` (100-ns units of a steady clock).
    void Add(i64 time);
    // Mean interval of the frames seen, at most the last kFrames of them;
    // 0 until two frames were seen.
    i64 Interval() const;

  private:
    mutable std::mutex lock_;
    i64 times_[kFrames] = {};
    int count_ = 0;  // frames seen, at most kFrames
    int next_ = 0;   // slot of the next frame
};

// The frame intervals offered for a format whose intervals run from
// `shortest` to `longest`: the shortest first, then the common frame rates
// that lie strictly between, then the longest. Empty when the bounds are not
// positive or out of order.
std::vector<i64> FrameIntervalList(i64 shortest, i64 longest);

}  // namespace qz
