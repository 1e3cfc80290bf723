#pragma once
// The clock of frame capture times: monotonic, in 100-ns units (the unit of
// DirectShow stream times), so that the pin can place the moment a raw frame
// was complete on the graph's clock.
#include <chrono>

#include "settings/qz_types.h"

namespace qz {

inline i64 CaptureClockNow() {
    using Ticks = std::chrono::duration<i64, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace qz
