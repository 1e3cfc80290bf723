// The capture pin's checks of a host's media type, on format blocks of any
// bytes and any length.
//
// Input: byte 0 (bit 0 video, bit 1 RGB24, bit 2 FORMAT_VideoInfo, bit 3 a
// block at all), a claimed block length (u32), then the block's bytes. A
// block is never shorter than its claimed length says (a host's block may
// be longer).
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "imaging/rgb24_format.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    qz::fuzz::Input in(data, size);
    const u8 flags = in.U8();
    const u32 claimed = in.U32();
    std::vector<u8> block(in.Left());
    in.Bytes(block.data(), block.size());
    const std::size_t length = claimed < block.size() ? claimed : block.size();
    // An exact-size copy, so a read past the claimed length is caught.
    std::vector<u8> exact(block.begin(), block.begin() + static_cast<long>(length));
    const bool hasBlock = (flags & 8) != 0;
    const qz::Rgb24Format f =
        qz::ReadRgb24Format((flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0,
                            hasBlock ? exact.data() : nullptr, length);
    if (!qz::IsUsableRgb24Format(f)) return 0;
    // What the pin then relies on: the frame it sizes buffers and copies by.
    const i32 row = qz::Rgb24RowBytes(f.width);
    const i64 frame = qz::Rgb24FrameBytes(f.width, f.height);
    if (f.width <= 0 || f.height <= 0 || row < 3 * static_cast<i64>(f.width) || row % 4 != 0 ||
        row - 3 * static_cast<i64>(f.width) >= 4 || frame != static_cast<i64>(row) * f.height ||
        frame <= 0)
        std::abort();
    return 0;
}
