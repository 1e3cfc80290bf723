#pragma once
// Thins a stream of frames to a requested frame interval: at most one frame
// goes out per interval, the one nearest to each slot, and the slots follow
// one another by the interval so that the long-run rate is the requested one.
// A camera that already runs at the requested rate or slower is never
// thinned, however its frames jitter: the pacer measures the camera's own
// interval and lets every frame through while that is not shorter than the
// requested one (within 1 %). A stream that falls more than an interval
// behind (a stall, a slower camera) moves the slots on instead of catching up
// with a burst.
#include "settings/qz_types.h"

class CFramePacer {
  public:
    // Forgets the stream: the next frame starts it again.
    void Reset();
    // True when the frame captured at `time` is to be delivered at the
    // requested `interval` (both in the same units; an interval of 0 or less
    // lets every frame through). Call once per frame, in capture order.
    bool Admit(i64 time, i64 interval);
    // The camera's own frame interval: the median of the last eight
    // intervals between frames offered to Admit, 0 until two are known.
    i64 CameraInterval() const;

  private:
    static constexpr int kTimes = 9;
    i64 times_[kTimes] = {};
    int timeCount_ = 0;
    int nextTime_ = 0;
    bool started_ = false;
    i64 due_ = 0;  // the next slot
};
