// The capture pin's checks of a host's RGB24 format, read from the bytes of
// its VIDEOINFOHEADER block.
#include "imaging/rgb24_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Header {
    i32 width = 640;
    i32 height = 480;
    u16 bitCount = 24;
    u32 compression = qz::kBitmapRgb;
    u32 sizeImage = 640 * 480 * 3;
};

std::vector<u8> Block(const Header& h, std::size_t length = qz::kVideoInfoHeaderBytes) {
    std::vector<u8> block(std::max(length, qz::kVideoInfoHeaderBytes), 0);
    const std::size_t b = qz::kBitmapHeaderOffset;
    const u32 headerSize = 40;
    std::memcpy(&block[b], &headerSize, 4);
    std::memcpy(&block[b + 4], &h.width, 4);
    std::memcpy(&block[b + 8], &h.height, 4);
    const u16 planes = 1;
    std::memcpy(&block[b + 12], &planes, 2);
    std::memcpy(&block[b + 14], &h.bitCount, 2);
    std::memcpy(&block[b + 16], &h.compression, 4);
    std::memcpy(&block[b + 20], &h.sizeImage, 4);
    block.resize(length);
    return block;
}

TEST(Rgb24Format, UsableTypes) {
    struct Case {
        const char* name;
        bool video, rgb24, videoInfo;
        Header header;
        std::size_t length;
        bool usable;
    };
    const Case cases[] = {
        {"the pin's own", true, true, true, {}, 88, true},
        {"longer block", true, true, true, {}, 200, true},
        {"stale biSizeImage 0", true, true, true, {640, 480, 24, 0, 0}, 88, true},
        {"huge biSizeImage", true, true, true, {640, 480, 24, 0, 0xFFFFFFFF}, 88, true},
        {"other major type", false, true, true, {}, 88, false},
        {"other subtype", true, false, true, {}, 88, false},
        {"no VideoInfo", true, true, false, {}, 88, false},
        {"block too small", true, true, true, {}, 87, false},
        {"no block", true, true, true, {}, 0, false},
        {"32 bits", true, true, true, {640, 480, 32, 0, 0}, 88, false},
        {"compressed", true, true, true, {640, 480, 24, 3, 0}, 88, false},
        {"top-down", true, true, true, {640, -480, 24, 0, 0}, 88, false},
        {"negative width", true, true, true, {-640, 480, 24, 0, 0}, 88, false},
        {"zero height", true, true, true, {640, 0, 24, 0, 0}, 88, false},
        {"odd size", true, true, true, {641, 479, 24, 0, 0}, 88, true},
        {"frame past 32 bits", true, true, true, {65536, 65536, 24, 0, 0}, 88, false},
        {"row past 32 bits", true, true, true, {0x7FFFFFFF, 1, 24, 0, 0}, 88, false},
    };
    for (const Case& c : cases) {
        const std::vector<u8> block = Block(c.header, c.length);
        const qz::Rgb24Format f = qz::ReadRgb24Format(
            c.video, c.rgb24, c.videoInfo, c.length ? block.data() : nullptr, block.size());
        EXPECT_EQ(qz::IsUsableRgb24Format(f), c.usable) << c.name;
        if (f.hasHeader) {
            EXPECT_EQ(f.width, c.header.width) << c.name;
            EXPECT_EQ(f.sizeImage, c.header.sizeImage) << c.name;
        }
    }
}

TEST(Rgb24Format, FrameArithmetic) {
    EXPECT_EQ(qz::Rgb24RowBytes(640), 1920);
    EXPECT_EQ(qz::Rgb24RowBytes(750), 2252);  // 2250 padded to 4
    EXPECT_EQ(qz::Rgb24RowBytes(1), 4);
    EXPECT_EQ(qz::Rgb24FrameBytes(2592, 1944), 2592 * 3 * 1944);
    EXPECT_EQ(qz::Rgb24FrameBytes(750, 120), 2252 * 120);
    EXPECT_EQ(qz::Rgb24FrameBytes(0, 480), 0);
    EXPECT_EQ(qz::Rgb24FrameBytes(640, -1), 0);
    // The largest width whose bit count fits, and the first that does not.
    EXPECT_GT(qz::Rgb24RowBytes((0x7FFFFFFF - 31) / 24), 0);
    EXPECT_EQ(qz::Rgb24RowBytes((0x7FFFFFFF - 31) / 24 + 1), 0);
    EXPECT_EQ(qz::Rgb24FrameBytes(30000, 30000), 0);  // 2.7 GB
}

}  // namespace
