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

// The layouts the conversion writes, each with every effect applied as for
// RGB24:
// - Rgb24: blue, green, red; rows padded as the stride says (DIB rows: 3W
//   rounded up to 4).
// - Rgb32: the RGB24 bytes of each pixel, then 0xFF.
// - Nv12: height rows of luma, then (height + 1) / 2 rows of U V pairs, one
//   pair for each 2 x 2 pixels, both planes with the stride; a row needs
//   W rounded up to even bytes.
// - Yuy2: Y0 U Y1 V for each 2 x 1 pixels; a row needs 4 x ((W + 1) / 2).
// - Grey8: one byte a pixel, the value RGB24 repeats three times; for
//   monochrome cameras only (a colour frame is refused).
// YUV is BT.601 in limited range, Y 16-235 and U, V 16-240, in integers:
//   Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16
//   U = ((112 B - 74 G - 38 R) summed over the n pixels of the pair or the
//        2 x 2 + 128 n) >> (8 + log2 n), + 128
//   V = ((112 R - 94 G - 18 B) summed likewise + 128 n) >> (8 + log2 n), + 128
// that is, the mean of the pixels' exact chroma, rounded half up (shifts of
// negative numbers round down). An odd width or height repeats the last
// column or row: its chroma is that of the last column or row alone, and the
// second Y of an odd width's last YUY2 pair is the last pixel's.
enum class OutputFormat { Rgb24, Rgb32, Nv12, Yuy2, Grey8 };

// Which picture row comes first in memory. BottomUp is the bitmap order of
// RGB24: the first row in memory is the sensor's first row (shown at the
// bottom), unless the image is flipped; TopDown reverses the rows, so that a
// top-down consumer shows the same picture as a bottom-up one.
enum class RowOrder { BottomUp, TopDown };

// The order each format's consumers expect: bottom-up for the bitmap formats
// (Rgb24, Rgb32), top-down for the YUV ones (Nv12, Yuy2, Grey8 as Y800).
RowOrder NaturalRowOrder(OutputFormat format);

// The fewest bytes a row of `width` pixels takes in the format (0 for a width
// below 1 or one whose row would not fit an int).
int MinimumStride(OutputFormat format, int width);
// The row length hosts expect: Rgb24 padded to 4 bytes (OutputStride), the
// others their minimum stride.
int DefaultStride(OutputFormat format, int width);
// Bytes of an image of `height` rows at `stride` (with NV12's chroma rows);
// 0 when either is not positive.
std::size_t ImageBytes(OutputFormat format, int height, int stride);

// Where and how a conversion writes its image.
struct OutputImage {
    u8* data = nullptr;
    int stride = 0;  // at least MinimumStride(format, width)
    OutputFormat format = OutputFormat::Rgb24;
    RowOrder rows = RowOrder::BottomUp;
};

// Converts a colour frame. 'sums' (not null) receives the raw sums by colour.
// Returns false (and writes nothing) for an unusable geometry, a stride below
// the format's minimum, null buffers or Grey8.
bool ConvertColorImage(const u8* raw, int width, int height, const OutputImage& out,
                       u32 effectFlags, const ConversionTables& tables, ColorSums* sums,
                       SimdLevel level = SimdLevel::Best, StoreMode stores = StoreMode::Auto);
// The same into a bottom-up RGB24 image.
bool ConvertColorImage(const u8* raw, int width, int height, u8* out, int stride, u32 effectFlags,
                       const ConversionTables& tables, ColorSums* sums,
                       SimdLevel level = SimdLevel::Best, StoreMode stores = StoreMode::Auto);

// Converts a monochrome frame; when 'sum' is not null it receives the sum of
// all raw values. Every format: YUV with its chroma 128 throughout.
bool ConvertMonoImage(const u8* raw, int width, int height, const OutputImage& out, u32 effectFlags,
                      const ConversionTables& tables, u64* sum, SimdLevel level = SimdLevel::Best,
                      StoreMode stores = StoreMode::Auto);
// The same into a bottom-up RGB24 image.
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
