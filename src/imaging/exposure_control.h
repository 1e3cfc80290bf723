#pragma once
// Auto exposure and one-shot white balance: the arithmetic of one step, apart
// from the device. Single precision where the camera's control loops have
// always used it.
#include "settings/qz_types.h"

namespace qz {

// Exposure times the automatic step never goes past.
inline constexpr int kAutoExposureLimit = 6000;
inline constexpr int kMonoAutoExposureFloor = 16;
// The gains the white balance works against and starts from.
inline constexpr u8 kWhiteBalanceGreenGain = 16;
inline constexpr u8 kWhiteBalanceStartRed = 21;
inline constexpr u8 kWhiteBalanceStartBlue = 22;
inline constexpr int kWhiteBalanceGainLimit = 63;

// Colour auto exposure from the packed frame means (red bits 0-7, green
// 8-15, blue 16-23): the new exposure time (minimumExposure .. 6000), or -1
// when the luminance is within 5 of the target or 0. The floor is the model's
// shortest exposure and never below 1: a step that reached 0 would compute 0
// for every scene after it.
int ColorAutoExposure(u32 frameMeans, u8 aeTarget, u16 exposureTime, u16 minimumExposure);

// Monochrome auto exposure from the frame's mean level: the new exposure time
// (16, or the model's shortest exposure when that is longer, .. 6000), or -1
// when the mean is within 5.0 of the target or not above 0.
int MonoAutoExposure(float mean, u8 aeTarget, u16 exposureTime, u16 minimumExposure);

// One white-balance step from the single-precision means and the gains of the
// frame: the red and blue gains to set (green is set to 16), and whether the
// red and blue means are within 1 % of the sum of the means of green.
struct WhiteBalanceStep {
    u8 redGain;
    u8 blueGain;
    bool balanced;
};
WhiteBalanceStep ComputeWhiteBalance(float red, float green, float blue, u8 redGain, u8 greenGain,
                                     u8 blueGain);

// True when a white balance starting from these packed means should first
// go back to the start gains: red or blue more than 30 % of the sum away
// from green.
bool WhiteBalanceFarOff(u32 frameMeans);

// Mean of 'count' samples summing to 'sum', in single precision (rounded once
// from the exact quotient).
float MeanOf(u64 sum, u64 count);

}  // namespace qz
