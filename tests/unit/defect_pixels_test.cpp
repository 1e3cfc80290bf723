#include "imaging/defect_pixels.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

u32 Entry(u32 column, u32 row) { return (row << 16) | column; }

TEST(SelectDefects, KeepsEntriesInsideTheWindowRelativeToIt) {
    const u32 table[] = {
        Entry(10, 20),                      // window origin
        Entry(109, 69),                     // last pixel inside
        Entry(110, 20),                     // right of the window
        Entry(10, 70),                      // below
        Entry(9, 25),                       // left of it
        Entry(50, 19),                      // above it
        Entry(60, 30),                      // inside
        qz::kDefectListEnd, Entry(11, 21),  // after the end marker
    };
    u32 kept[9];
    const int n = qz::SelectDefects(table, 9, 10, 20, 100, 50, kept);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(kept[0], Entry(0, 0));
    EXPECT_EQ(kept[1], Entry(99, 49));
    EXPECT_EQ(kept[2], Entry(50, 10));
}

TEST(SelectDefects, StopsAfterCount) {
    const u32 table[] = {Entry(1, 1), Entry(2, 2), Entry(3, 3)};
    u32 kept[3];
    EXPECT_EQ(qz::SelectDefects(table, 2, 0, 0, 10, 10, kept), 2);
    EXPECT_EQ(qz::SelectDefects(nullptr, 2, 0, 0, 10, 10, kept), 0);
    EXPECT_EQ(qz::SelectDefects(table, 3, 0, 0, 0, 0, kept), 0);
}

TEST(ReplaceDefects, SameColourNeighbourInTheRow) {
    const int w = 8, h = 3;
    std::vector<u8> raw(w * h);
    std::iota(raw.begin(), raw.end(), 0);  // value = index
    const u32 list[] = {Entry(0, 1), Entry(5, 1), Entry(1, 2),
                        Entry(7, 0), Entry(8, 0), Entry(0, 3)};  // the last two lie outside
    qz::ReplaceDefects(raw.data(), w, h, list, 6);
    EXPECT_EQ(raw[1 * w + 0], 1 * w + 2);  // column 0 takes column 2
    EXPECT_EQ(raw[1 * w + 5], 1 * w + 3);  // column 5 takes column 3
    EXPECT_EQ(raw[2 * w + 1], 2 * w + 3);
    EXPECT_EQ(raw[0 * w + 7], 0 * w + 5);
    // Nothing else changed.
    int changed = 0;
    for (int i = 0; i < w * h; ++i) changed += raw[i] != i;
    EXPECT_EQ(changed, 4);
}

}  // namespace
