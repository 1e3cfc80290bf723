// The table bytes must be the same in every build (native, 64-bit and 32-bit
// Windows): float evaluation order, excess precision or a C runtime's powf
// would show up here as a different digest.
#include <gtest/gtest.h>

#include <vector>

#include "imaging/image_parameters.h"

namespace {

struct Fnv1a {
    u64 h = 0xcbf29ce484222325ull;
    void Add(const u8* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    }
};

TEST(TableDigest, GammaOverThePageRange) {
    // Every exponent the image page offers (position / 10) plus finer steps.
    Fnv1a pageSteps, fineSteps;
    u8 t[256];
    for (int pos = 0; pos <= 100; ++pos) {
        qz::BuildGammaTable(static_cast<float>(pos) / 10.0f, t);
        pageSteps.Add(t, sizeof(t));
    }
    for (int pos = 1; pos <= 1000; ++pos) {
        qz::BuildGammaTable(static_cast<float>(pos) * 0.01f, t);
        fineSteps.Add(t, sizeof(t));
    }
    EXPECT_EQ(pageSteps.h, 0xfd087eb8de69bfa9ull);
    EXPECT_EQ(fineSteps.h, 0xa93cfccb09e7223full);
}

TEST(TableDigest, ToneOverBrightnessAndContrast) {
    Fnv1a d;
    u8 t[256];
    const u32 flags[] = {EFFECT_CONTRAST, EFFECT_BRIGHTNESS | EFFECT_CONTRAST};
    for (u32 f : flags)
        for (int c = -130; c <= 130; ++c)
            for (int b = -255; b <= 255; b += 17) {
                qz::BuildToneTable(static_cast<i16>(b), static_cast<i16>(c), f, t);
                d.Add(t, sizeof(t));
            }
    EXPECT_EQ(d.h, 0xbe8e8e9c32ff60a7ull);
}

TEST(TableDigest, SaturationOverAllValues) {
    Fnv1a d;
    std::vector<u8> t(kSaturationTableSize);
    for (int s = 0; s < 256; ++s) {
        qz::BuildSaturationTable(static_cast<u8>(s), t.data());
        d.Add(t.data(), t.size());
    }
    EXPECT_EQ(d.h, 0xc32f56ff52e01a34ull);
}

}  // namespace
