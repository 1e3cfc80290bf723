#pragma once
// The pixel work of the frame conversion, apart from any device: raw frame in,
// 24-bit blue-green-red image out, with the effects of one frame's flags and
// the frame's sums. ConvertColorFrame / ConvertMonoFrame
// (device/acquisition/frame_conversion.h) wrap these with the snapshot, the
// table updates and the control steps.
//
// Raw frame: width x height bytes, row after row. A colour frame is a Bayer
// mosaic whose first row is G R G R ... and second row B G B G ...
// Image: height rows of 'stride' bytes, pixel (x, y) at y * stride + 3x as
// blue, green, red; row padding is never written. width and height must be
// at least 2 and stride at least 3 * width; otherwise nothing is written.
#include <cstddef>

#include "settings/qz_types.h"

namespace qz {

// The lookup tables as the snapshot points at them; only the ones whose
// effect flag is set are read.
struct ConversionTables {
    const u8* gamma;       // 256 entries
    const u8* tone;        // 256 entries
    const u8* saturation;  // 256 rows (green) of 256 (colour)
};

// Raw-sample sums of one colour frame, by the colour of the site.
struct ColorSums {
    u64 red;
    u64 green;
    u64 blue;
    u64 redCount;
    u64 greenCount;
    u64 blueCount;
};

// Which code path converts. Best picks the widest one the processor runs.
enum class SimdLevel { Scalar = 0, Sse2 = 1, Ssse3 = 2, Avx2 = 3, Best = 4 };

// The widest level the running processor supports (Scalar, Sse2, Ssse3 or Avx2).
SimdLevel SupportedSimdLevel();

// How the image is written: Auto streams it past the caches (AVX2 path only)
// when it is larger than half of the last-level cache and writes it through
// the caches otherwise; Cached and Streamed force one way. Either gives the
// same bytes.
enum class StoreMode { Auto, Cached, Streamed };

// The largest cache the processor reports, in bytes (0: none reported); Auto
// streams images larger than half of it.
std::size_t LastLevelCacheBytes();

// The stores for images written into `buffers` targets in turn, as a
// consumer hands out its samples one after another: Streamed when the targets
// together take more than half of the last-level cache (each image's lines
// would be pushed out before its target comes round again), Cached otherwise.
// With one buffer it is Auto's choice.
StoreMode StoresForTargets(std::size_t imageBytes, int buffers);

// Converts a colour frame. 'sums' (not null) receives the raw sums by colour.
// Returns false (and writes nothing) for an unusable geometry or null buffers.
bool ConvertColorImage(const u8* raw, int width, int height, u8* out, int stride, u32 effectFlags,
                       const ConversionTables& tables, ColorSums* sums,
                       SimdLevel level = SimdLevel::Best, StoreMode stores = StoreMode::Auto);

// Converts a monochrome frame; when 'sum' is not null it receives the sum of
// all raw values.
bool ConvertMonoImage(const u8* raw, int width, int height, u8* out, int stride, u32 effectFlags,
                      const ConversionTables& tables, u64* sum, SimdLevel level = SimdLevel::Best,
                      StoreMode stores = StoreMode::Auto);

// The raw sums of a colour frame alone, without an image: the same sums as
// ConvertColorImage gives. False (nothing written) for an unusable geometry.
bool SumColorSites(const u8* raw, int width, int height, ColorSums* sums);

// The sum of all raw values of a frame (what ConvertMonoImage gives).
u64 SumRawValues(const u8* raw, int width, int height);

// The packed frame means of a colour frame: bits 0-7 red, 8-15 green, 16-23
// blue, each the integer part of sum / count.
u32 PackFrameMeans(const ColorSums& sums);

// Output stride of a W-pixel 24-bit row: W * 3 rounded up to a multiple of 4.
inline int OutputStride(int width) { return ((width * 24 + 31) / 8) & ~3; }

}  // namespace qz
