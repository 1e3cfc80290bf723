// Frame intervals the cameras are offered at, in 100-ns units (DirectShow's
// AvgTimePerFrame and VIDEO_STREAM_CONFIG_CAPS, Media Foundation's frame
// rates). Both front ends take their figures from here, so that the capture
// pin's types and stream caps, the media source's types and any frame-rate
// list given to hosts agree: every offered type carries an interval of the
// range of its size, the nominal one unless a host chose another.
#pragma once

#include "settings/qz_types.h"

namespace qz {

constexpr i64 kIntervalUnitsPerSecond = 10000000;

struct FrameIntervalRange {
    i64 fastest;  // the shortest interval: MinFrameInterval
    i64 slowest;  // the longest interval: MaxFrameInterval
};

// The intervals the front ends can honour for a frame size: 30 frames per second
// (the cameras' rate at every size) down to 1.
FrameIntervalRange FrameIntervalsFor(i32 width, i32 height);

// The interval that offered types of that size carry: the fastest.
i64 NominalFrameInterval(i32 width, i32 height);

// True for an interval inside the range of that size.
bool IsHonouredInterval(i64 interval, i32 width, i32 height);

// The usual rates inside the range of that size (30, 25, 20, 15, 10, 5 and 1
// frames per second, as far as the range goes), fastest first, as intervals;
// at most `capacity` are written. Returns how many there are.
int StandardFrameIntervals(i32 width, i32 height, i64* intervals, int capacity);

}  // namespace qz
