#include "device/acquisition/frame_intervals.h"

namespace qz {

namespace {
constexpr i64 kFastestFps = 30;
constexpr i64 kSlowestFps = 1;
constexpr i64 kStandardFps[] = {30, 25, 20, 15, 10, 5, 1};
}  // namespace

FrameIntervalRange FrameIntervalsFor(i32, i32) {
    return {kIntervalUnitsPerSecond / kFastestFps, kIntervalUnitsPerSecond / kSlowestFps};
}

i64 NominalFrameInterval(i32 width, i32 height) { return FrameIntervalsFor(width, height).fastest; }

bool IsHonouredInterval(i64 interval, i32 width, i32 height) {
    const FrameIntervalRange range = FrameIntervalsFor(width, height);
    return interval >= range.fastest && interval <= range.slowest;
}

int StandardFrameIntervals(i32 width, i32 height, i64* intervals, int capacity) {
    int n = 0;
    for (i64 fps : kStandardFps) {
        const i64 interval = kIntervalUnitsPerSecond / fps;
        if (!IsHonouredInterval(interval, width, height)) continue;
        if (intervals && n < capacity) intervals[n] = interval;
        ++n;
    }
    return n;
}

}  // namespace qz
