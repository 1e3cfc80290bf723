#include "imaging/exposure_control.h"

#include <gtest/gtest.h>

namespace {

u32 Means(u32 r, u32 g, u32 b) { return r | (g << 8) | (b << 16); }
u32 Uniform(u32 v) { return Means(v, v, v); }

TEST(ColorAutoExposure, Steps) {
    // A uniform level v has luminance (4095 v) >> 12 = v - 1.
    const struct {
        u32 means;
        u8 target;
        u16 exposure;
        int want;
    } cases[] = {
        {Uniform(40), 80, 1000, 2051},   // L = 39: 80 * 1000 / 39
        {Uniform(76), 80, 1000, -1},     // L = 75: inside the band
        {Uniform(86), 80, 1000, -1},     // L = 85: inside the band
        {Uniform(75), 80, 1000, 1081},   // L = 74: 80000 / 74
        {Uniform(87), 80, 1000, 930},    // L = 86
        {Uniform(10), 200, 3000, 6000},  // L = 9: 66666.7 limited
        {Uniform(1), 80, 1000, -1},      // L = 0
        {Uniform(0), 80, 1000, -1},
        // A saturated scene stops at the model's shortest exposure (16 here).
        {Uniform(255), 80, 40, 16},     // 80 * 40 / 254 = 12.6
        {Uniform(255), 80, 16, 16},     // 5.0: the floor again, never 0
        {Uniform(255), 40, 100, 16},    // 15.7
        {Uniform(200), 80, 1000, 402},  // above the floor: unchanged rule
        // The channel weights: red 1224, green 2404, blue 467 (/ 4096).
        {Means(255, 0, 0), 100, 1000, 1315},  // L = 76
        {Means(0, 255, 0), 80, 1000, 536},    // L = 149
        {Means(0, 0, 255), 80, 1000, 2758},   // L = 29
    };
    for (const auto& c : cases)
        EXPECT_EQ(qz::ColorAutoExposure(c.means, c.target, c.exposure, 16), c.want)
            << std::hex << c.means;
}

TEST(ColorAutoExposure, FloorIsTheModelsMinimumAndNeverZero) {
    EXPECT_EQ(qz::ColorAutoExposure(Uniform(255), 80, 3, 3), 3);  // 0.9 raised to 3
    EXPECT_EQ(qz::ColorAutoExposure(Uniform(255), 80, 3, 0), 1);  // no minimum known
    EXPECT_EQ(qz::ColorAutoExposure(Uniform(20), 80, 3, 3), 12);  // dark: up again
}

TEST(MonoAutoExposure, Steps) {
    EXPECT_EQ(qz::MonoAutoExposure(0.0f, 80, 100, 3), -1);  // black frame
    EXPECT_EQ(qz::MonoAutoExposure(2.0f, 80, 100, 3), 4000);
    EXPECT_EQ(qz::MonoAutoExposure(75.0f, 80, 100, 3), -1);      // exactly 5 away
    EXPECT_EQ(qz::MonoAutoExposure(74.5f, 80, 1000, 3), 1073);   // 80 / 74.5 * 1000
    EXPECT_EQ(qz::MonoAutoExposure(250.0f, 10, 100, 3), 16);     // 4, raised to 16
    EXPECT_EQ(qz::MonoAutoExposure(250.0f, 10, 100, 40), 40);    // a longer model minimum
    EXPECT_EQ(qz::MonoAutoExposure(1.0f, 200, 3000, 16), 6000);  // 600000 limited
}

TEST(WhiteBalance, Steps) {
    auto s = qz::ComputeWhiteBalance(50, 100, 80, 21, 16, 22);
    EXPECT_EQ(s.redGain, 42);   // 42.5
    EXPECT_EQ(s.blueGain, 28);  // 28.0
    EXPECT_FALSE(s.balanced);

    s = qz::ComputeWhiteBalance(99.5f, 100, 100.5f, 21, 16, 22);
    EXPECT_TRUE(s.balanced);
    EXPECT_EQ(s.redGain, 21);
    EXPECT_EQ(s.blueGain, 22);

    // Green gain 32 halves the step; far-off means hit the 63 limit.
    s = qz::ComputeWhiteBalance(100, 100, 100, 20, 32, 30);
    EXPECT_EQ(s.redGain, 10);
    EXPECT_EQ(s.blueGain, 15);
    EXPECT_TRUE(s.balanced);
    s = qz::ComputeWhiteBalance(1, 200, 2, 21, 16, 22);
    EXPECT_EQ(s.redGain, 63);
    EXPECT_EQ(s.blueGain, 63);
    // 1 % of the sum is the edge: 3 / 300 is not below 0.01.
    EXPECT_FALSE(qz::ComputeWhiteBalance(97, 100, 103, 16, 16, 16).balanced);
    // Nothing measured (black frame): not balanced, gains stay in range.
    s = qz::ComputeWhiteBalance(0, 0, 0, 21, 16, 22);
    EXPECT_FALSE(s.balanced);
    EXPECT_LE(s.redGain, 63);
}

TEST(WhiteBalance, FarOffStart) {
    EXPECT_TRUE(qz::WhiteBalanceFarOff(Means(30, 100, 90)));   // 70 / 220 > 0.3
    EXPECT_TRUE(qz::WhiteBalanceFarOff(Means(100, 100, 20)));  // 80 / 220
    EXPECT_FALSE(qz::WhiteBalanceFarOff(Means(90, 100, 95)));
    EXPECT_FALSE(qz::WhiteBalanceFarOff(0));  // no frame yet
}

TEST(FrameMeans, MeanOfLargeSums) {
    // 2592 x 1944 samples of 100: a float running sum would have lost units.
    const u64 count = 2592ull * 1944ull;
    EXPECT_EQ(qz::MeanOf(100 * count, count), 100.0f);
    EXPECT_EQ(qz::MeanOf(199, 2), 99.5f);
    EXPECT_EQ(qz::MeanOf(5, 0), 0.0f);
}

}  // namespace
