#pragma once
// The auto-exposure and white-balance steps at the end of a frame, acting on
// the camera through the device's ordinary setters.
#include "imaging/conversion_kernels.h"
#include "imaging/image_parameters.h"
#include "settings/qz_types.h"

class CDeviceBase;

namespace qz {

// Colour auto exposure from the packed means of the frame.
void RunColorAutoExposureStep(CDeviceBase* device, u32 frameMeans, const ParameterSnapshot& snap);

// Monochrome auto exposure from the sum of the frame's 'count' raw values.
void RunMonoAutoExposureStep(CDeviceBase* device, u64 sum, u64 count,
                             const ParameterSnapshot& snap);

// One white-balance step from the frame's sums: new red and blue gains
// against green 16; when balanced, EFFECT_WHITE_BALANCE is cleared first.
void RunWhiteBalanceStep(CDeviceBase* device, const ColorSums& sums, const ParameterSnapshot& snap);

}  // namespace qz
