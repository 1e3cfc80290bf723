#pragma once
// The frame conversion written pixel by pixel, straight from its rules, as
// the reference the fast kernels must match byte for byte.
#include <vector>

#include "imaging/conversion_kernels.h"
#include "settings/qz_types.h"

namespace oracle {

struct ColorResult {
    qz::ColorSums sums;
};

// Writes the colour image into 'out' (height * stride bytes, padding left as is).
ColorResult ConvertColor(const u8* raw, int width, int height, u8* out, int stride, u32 flags,
                         const qz::ConversionTables& tables);

// Writes the mono image; returns the sum of all raw values.
u64 ConvertMono(const u8* raw, int width, int height, u8* out, int stride, u32 flags,
                const qz::ConversionTables& tables);

}  // namespace oracle
