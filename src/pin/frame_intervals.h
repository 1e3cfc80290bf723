// Frame intervals of the capture pin, in 100-ns units (AvgTimePerFrame,
// VIDEO_STREAM_CONFIG_CAPS). Every offered type carries the nominal interval
// of its size; IAMStreamConfig::SetFormat honours any interval of the range
// that the stream caps report. The stream caps, the media types and any
// frame-rate list given to hosts take their figures from here, so that they
// agree.
#pragma once

#include <windows.h>

namespace qz {

constexpr LONGLONG kIntervalUnitsPerSecond = 10000000;

struct FrameIntervalRange {
    LONGLONG fastest;  // the shortest interval: MinFrameInterval
    LONGLONG slowest;  // the longest interval: MaxFrameInterval
};

// The intervals the pin can honour for a frame size: 30 frames per second
// (the cameras' rate at every size) down to 1.
FrameIntervalRange FrameIntervalsFor(LONG width, LONG height);

// The interval that offered types of that size carry: the fastest.
LONGLONG NominalFrameInterval(LONG width, LONG height);

// True for an interval inside the range of that size.
bool IsHonouredInterval(LONGLONG interval, LONG width, LONG height);

// The usual rates inside the range of that size (30, 25, 20, 15, 10, 5 and 1
// frames per second, as far as the range goes), fastest first, as intervals;
// at most `capacity` are written. Returns how many there are.
int StandardFrameIntervals(LONG width, LONG height, LONGLONG* intervals, int capacity);

}  // namespace qz
