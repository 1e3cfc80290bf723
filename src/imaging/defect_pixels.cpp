#include "imaging/defect_pixels.h"

#include <cstddef>

namespace qz {

int SelectDefects(const u32* table, int count, i32 x, i32 y, i32 width, i32 height, u32* kept) {
    if (!table || !kept) return 0;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const u32 entry = table[i];
        if (entry == kDefectListEnd) break;
        const u32 column = entry & 0xFFFF;
        const u32 row = entry >> 16;
        // Taken as unsigned 16-bit offsets, so entries left of or above the
        // window wrap to large values and drop out with the rest.
        const u32 dx = static_cast<u16>(column - static_cast<u32>(x));
        const u32 dy = static_cast<u16>(row - static_cast<u32>(y));
        if (static_cast<i64>(dx) < width && static_cast<i64>(dy) < height)
            kept[n++] = (dy << 16) | dx;
    }
    return n;
}

void ReplaceDefects(u8* raw, int width, int height, const u32* list, int count) {
    if (!raw || !list || width < 3 || height < 1) return;
    for (int i = 0; i < count; ++i) {
        const int x = static_cast<int>(list[i] & 0xFFFF);
        const int y = static_cast<int>(list[i] >> 16);
        if (x >= width || y >= height) continue;
        u8* row = raw + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        row[x] = x >= 2 ? row[x - 2] : row[x + 2];
    }
}

}  // namespace qz
