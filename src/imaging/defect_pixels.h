#pragma once
// The camera's defective pixels: choosing the entries of the camera's table
// that fall in the current window, and replacing them in a raw frame.
#include "settings/qz_types.h"

namespace qz {

inline constexpr u32 kDefectListEnd = 0xFFFFFFFFu;

// From the camera's table (sensor column in the low, row in the high 16 bits;
// ends at kDefectListEnd or after 'count' entries) keeps, in order, the
// entries inside the window (x, y, width, height), stored relative to it.
// Returns the number written to 'kept' (at most 'count').
int SelectDefects(const u32* table, int count, i32 x, i32 y, i32 width, i32 height, u32* kept);

// Gives each listed pixel (column low, row high 16 bits, within the frame)
// the value of the nearest pixel of its Bayer colour in its row: two to the
// left, or two to the right in columns 0 and 1. Entries that do not fit the
// frame are skipped.
void ReplaceDefects(u8* raw, int width, int height, const u32* list, int count);

}  // namespace qz
