#include "pin/frame_intervals.h"

namespace qz {

namespace {
constexpr LONGLONG kFastestFps = 30;
constexpr LONGLONG kSlowestFps = 1;
constexpr LONGLONG kStandardFps[] = {30, 25, 20, 15, 10, 5, 1};
}  // namespace

FrameIntervalRange FrameIntervalsFor(LONG, LONG) {
    return {kIntervalUnitsPerSecond / kFastestFps, kIntervalUnitsPerSecond / kSlowestFps};
}

LONGLONG NominalFrameInterval(LONG width, LONG height) {
    return FrameIntervalsFor(width, height).fastest;
}

bool IsHonouredInterval(LONGLONG interval, LONG width, LONG height) {
    const FrameIntervalRange range = FrameIntervalsFor(width, height);
    return interval >= range.fastest && interval <= range.slowest;
}

int StandardFrameIntervals(LONG width, LONG height, LONGLONG* intervals, int capacity) {
    int n = 0;
    for (LONGLONG fps : kStandardFps) {
        const LONGLONG interval = kIntervalUnitsPerSecond / fps;
        if (!IsHonouredInterval(interval, width, height)) continue;
        if (intervals && n < capacity) intervals[n] = interval;
        ++n;
    }
    return n;
}

}  // namespace qz
