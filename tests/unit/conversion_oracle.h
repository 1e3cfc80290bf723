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

// The RGB24 image 'rgb' (bottom-up, rows of rgbStride) in another layout,
// pixel by pixel: RGB32 its bytes and 0xFF; Grey8 its blue byte; YUY2 and
// NV12 by BT.601 in limited range, Y = (66 R + 129 G + 25 B + 128) / 256 + 16
// rounded down, and U, V the exact mean of the chroma of the 2 x 1 or 2 x 2
// pixels, 128 + (sum of (112 B - 74 G - 38 R) / 256, or of (112 R - 94 G -
// 18 B) / 256) / n rounded half up; cells past an odd edge repeat its last
// column or row. Top-down rows reverse the image's. Bytes past each row's
// data are left as they are.
void ExpandRgb24(const u8* rgb, int width, int height, int rgbStride, qz::OutputFormat format,
                 qz::RowOrder rows, u8* out, int stride);

}  // namespace oracle
