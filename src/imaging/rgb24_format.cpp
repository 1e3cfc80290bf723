#include "imaging/rgb24_format.h"

#include <cstring>
#include <limits>

namespace qz {

namespace {

template <typename T>
T ReadAt(const u8* block, std::size_t offset) {
    T value;
    std::memcpy(&value, block + offset, sizeof(T));  // little-endian, as Windows
    return value;
}

}  // namespace

Rgb24Format ReadRgb24Format(bool video, bool rgb24, bool videoInfo, const u8* block,
                            std::size_t length) {
    Rgb24Format f;
    f.video = video;
    f.rgb24 = rgb24;
    f.videoInfo = videoInfo;
    f.hasHeader = videoInfo && block != nullptr && length >= kVideoInfoHeaderBytes;
    if (!f.hasHeader) return f;
    const std::size_t b = kBitmapHeaderOffset;
    f.avgTimePerFrame = ReadAt<i64>(block, kAvgTimePerFrameOffset);
    f.width = ReadAt<i32>(block, b + 4);
    f.height = ReadAt<i32>(block, b + 8);
    f.bitCount = ReadAt<u16>(block, b + 14);
    f.compression = ReadAt<u32>(block, b + 16);
    f.sizeImage = ReadAt<u32>(block, b + 20);
    return f;
}

i32 Rgb24RowBytes(i32 width) {
    // The width in bits and its rounding must fit 32 bits too, as they do in
    // the hosts' own arithmetic (24-bit strides of a LONG width).
    if (width <= 0 || width > (std::numeric_limits<i32>::max() - 31) / 24) return 0;
    const i64 row = (static_cast<i64>(width) * 24 + 31) / 32 * 4;
    return row > std::numeric_limits<i32>::max() ? 0 : static_cast<i32>(row);
}

i32 Rgb24FrameBytes(i32 width, i32 height) {
    const i64 row = Rgb24RowBytes(width);
    if (row == 0 || height <= 0) return 0;
    const i64 bytes = row * height;
    return bytes > std::numeric_limits<i32>::max() ? 0 : static_cast<i32>(bytes);
}

bool IsUsableRgb24Format(const Rgb24Format& f) {
    return f.video && f.rgb24 && f.hasHeader && f.bitCount == 24 && f.compression == kBitmapRgb &&
           Rgb24FrameBytes(f.width, f.height) > 0;
}

}  // namespace qz
