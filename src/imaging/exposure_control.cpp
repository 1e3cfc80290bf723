#include "imaging/exposure_control.h"

#include <algorithm>
#include <cmath>

namespace qz {

namespace {

// Truncation toward zero of a non-negative float limited to [floor, limit];
// a NaN counts as below the floor.
int TruncateLimited(float v, int floor, int limit) {
    if (!(v >= static_cast<float>(floor))) return floor;
    if (v > static_cast<float>(limit)) return limit;
    return static_cast<int>(v);
}

}  // namespace

int ColorAutoExposure(u32 frameMeans, u8 aeTarget, u16 exposureTime, u16 minimumExposure) {
    const int r = static_cast<int>(frameMeans & 0xFF);
    const int g = static_cast<int>((frameMeans >> 8) & 0xFF);
    const int b = static_cast<int>((frameMeans >> 16) & 0xFF);
    const int luminance = (2404 * g + 1224 * r + 467 * b) >> 12;
    if (luminance >= aeTarget - 5 && luminance <= aeTarget + 5) return -1;
    if (luminance == 0) return -1;
    const float e = static_cast<float>(aeTarget) * static_cast<float>(exposureTime) /
                    static_cast<float>(luminance);
    // The whole value is compared with the limit, not a 16-bit remainder.
    const int floor = std::clamp<int>(minimumExposure, 1, kAutoExposureLimit);
    return TruncateLimited(e, floor, kAutoExposureLimit);
}

int MonoAutoExposure(float mean, u8 aeTarget, u16 exposureTime, u16 minimumExposure) {
    const float target = static_cast<float>(aeTarget);
    if (!(std::fabs(mean - target) > 5.0f) || !(mean > 0.0f)) return -1;
    const float e = (target / mean) * static_cast<float>(exposureTime);
    const int floor = std::clamp<int>(std::max<int>(minimumExposure, kMonoAutoExposureFloor), 1,
                                      kAutoExposureLimit);
    return TruncateLimited(e, floor, kAutoExposureLimit);
}

WhiteBalanceStep ComputeWhiteBalance(float red, float green, float blue, u8 redGain, u8 greenGain,
                                     u8 blueGain) {
    const float f = 16.0f / static_cast<float>(greenGain);
    const float newRed = static_cast<float>(redGain) * green * f / red + 0.5f;
    const float newBlue = static_cast<float>(blueGain) * green * f / blue + 0.5f;
    const float sum = red + green + blue;
    WhiteBalanceStep step;
    step.balanced =
        std::fabs((green - red) / sum) < 0.01f && std::fabs((green - blue) / sum) < 0.01f;
    step.redGain = static_cast<u8>(TruncateLimited(newRed, 0, kWhiteBalanceGainLimit));
    step.blueGain = static_cast<u8>(TruncateLimited(newBlue, 0, kWhiteBalanceGainLimit));
    return step;
}

bool WhiteBalanceFarOff(u32 frameMeans) {
    const int r = static_cast<int>(frameMeans & 0xFF);
    const int g = static_cast<int>((frameMeans >> 8) & 0xFF);
    const int b = static_cast<int>((frameMeans >> 16) & 0xFF);
    const float s = static_cast<float>(r + g + b);
    return std::fabs(static_cast<float>(g - r) / s) > 0.3f ||
           std::fabs(static_cast<float>(g - b) / s) > 0.3f;
}

float MeanOf(u64 sum, u64 count) {
    if (count == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(sum) / static_cast<double>(count));
}

}  // namespace qz
