#pragma once
// The checks of an RGB24 video format as a host hands it to the capture pin:
// a format block laid out as a VIDEOINFOHEADER, read from its bytes, and the
// arithmetic of the frame it describes. Kept apart from the Windows types so
// that the checks run, and are fuzzed, on any input natively.
#include <cstddef>

#include "settings/qz_types.h"

namespace qz {

// Where the fields sit in a VIDEOINFOHEADER (two RECTs, two DWORDs and a
// REFERENCE_TIME, then the BITMAPINFOHEADER), and its size.
inline constexpr std::size_t kVideoInfoHeaderBytes = 88;
inline constexpr std::size_t kAvgTimePerFrameOffset = 40;
inline constexpr std::size_t kBitmapHeaderOffset = 48;
inline constexpr u32 kBitmapRgb = 0;  // BI_RGB

// What the checks look at in a media type.
struct Rgb24Format {
    bool video = false;      // the major type is video
    bool rgb24 = false;      // the subtype is RGB24
    bool videoInfo = false;  // the format type is FORMAT_VideoInfo
    bool hasHeader = false;  // the block is a whole VIDEOINFOHEADER
    i64 avgTimePerFrame = 0;
    i32 width = 0;   // biWidth
    i32 height = 0;  // biHeight: positive for the bottom-up rows the pin sends
    u16 bitCount = 0;
    u32 compression = 0;
    u32 sizeImage = 0;  // biSizeImage as the host filled it in
};

// Reads the fields of a format block of `length` bytes (null: none), never
// past its end.
Rgb24Format ReadRgb24Format(bool video, bool rgb24, bool videoInfo, const u8* block,
                            std::size_t length);

// Bytes of one row of a 24-bit image: three per pixel, padded to 4. 0 when
// the width is not positive or the row would not fit 32 bits.
i32 Rgb24RowBytes(i32 width);
// Bytes of a width x height image with padded rows; 0 when either is not
// positive or the image would not fit 32 bits.
i32 Rgb24FrameBytes(i32 width, i32 height);

// True for a video RGB24 type with a whole header of 24 bits, BI_RGB, a
// positive width and height and a frame that fits 32 bits: one that can
// drive the buffers and the frame copy. Its biSizeImage is not trusted.
bool IsUsableRgb24Format(const Rgb24Format& format);

}  // namespace qz
