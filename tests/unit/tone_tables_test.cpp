#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imaging/image_parameters.h"

namespace {

int S(const ImageParameters& p, int r, int c) { return p.saturationTable[r * 256 + c]; }

TEST(ImageParameters, ConstructionValues) {
    ImageParameters p;
    EXPECT_EQ(p.current.frameRateValue, 0);
    EXPECT_EQ(p.current.acquisitionMode, 3u);
    EXPECT_EQ(p.current.pixelType, -1);
    EXPECT_EQ(p.current.framesPerTrigger, 1u);
    EXPECT_EQ(p.current.exposureTime, 60);
    EXPECT_EQ(p.current.aeTarget, 80);
    EXPECT_EQ(p.current.gamma, 1.0f);
    EXPECT_EQ(p.current.saturation, 128);
    EXPECT_EQ(p.current.brightness, 0);
    EXPECT_EQ(p.current.contrast, 0);
    EXPECT_EQ(p.effectFlags, 0u);
    EXPECT_EQ(p.aeFrameCount, 0);
    EXPECT_EQ(p.wbFrameCount, 0);
    EXPECT_EQ(p.tableDirty, 0u);  // all three built
    EXPECT_EQ(p.parameterSetIndex, 0);
    EXPECT_EQ(p.continuousStream, 1);
    EXPECT_EQ(p.gammaTable, p.gammaStorage);
    EXPECT_EQ(p.toneTable, p.toneStorage);
    EXPECT_EQ(p.saturationTable, p.saturationStorage);
    // Storage order: gamma, tone, saturation.
    EXPECT_LT(static_cast<void*>(p.gammaStorage), static_cast<void*>(p.toneStorage));
    EXPECT_LT(static_cast<void*>(p.toneStorage), static_cast<void*>(p.saturationStorage));
}

TEST(ImageParameters, TablesAtConstruction) {
    ImageParameters p;
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(p.gammaTable[i], i) << i;
        EXPECT_EQ(p.toneTable[i], i) << i;
    }
    EXPECT_EQ(S(p, 100, 200), 220);
    EXPECT_EQ(S(p, 200, 100), 79);  // 200 - 120.0000048, truncated
    EXPECT_EQ(S(p, 0, 255), 255);
    EXPECT_EQ(S(p, 255, 0), 0);
    EXPECT_EQ(S(p, 50, 50), 50);
    // S[r][c] = clamp(r + 1.2 (c - r)) away from the rounding edge.
    EXPECT_EQ(S(p, 100, 110), 112);
    EXPECT_EQ(S(p, 100, 90), 88);
    for (int g = 0; g < 256; ++g) EXPECT_EQ(S(p, g, g), g) << g;
}

TEST(ImageParameters, GammaTable) {
    ImageParameters p;
    EXPECT_TRUE(p.StoreGamma(2.0f));
    EXPECT_EQ(p.tableDirty, kGammaTableDirty);
    p.UpdateGammaTable();
    EXPECT_EQ(p.tableDirty, 0u);
    EXPECT_EQ(p.gammaTable[128], 64);
    EXPECT_EQ(p.gammaTable[0], 0);
    EXPECT_EQ(p.gammaTable[255], 254);  // (255.5/256)^2 * 256 - 0.5 = 254.5

    u8 g[256];
    qz::BuildGammaTable(0.0f, g);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(g[i], 255) << i;
    qz::BuildGammaTable(10.0f, g);
    EXPECT_EQ(g[0], 0);
    EXPECT_EQ(g[255], 250);  // (255.5/256)^10 * 256 - 0.5 = 250.54
    for (int i = 1; i < 256; ++i) EXPECT_LE(g[i - 1], g[i]) << i;
}

TEST(ImageParameters, SmallGammaChangeMarksNothing) {
    ImageParameters p;
    EXPECT_FALSE(p.StoreGamma(1.005f));
    EXPECT_EQ(p.current.gamma, 1.0f);
    EXPECT_EQ(p.tableDirty, 0u);
    p.UpdateGammaTable();
    for (int i = 0; i < 256; ++i) EXPECT_EQ(p.gammaTable[i], i);
    EXPECT_TRUE(p.StoreGamma(1.02f));
    EXPECT_EQ(p.tableDirty, kGammaTableDirty);
}

// A table is rebuilt only when marked: a value written past the setters
// does not reach the table until its bit is set.
TEST(ImageParameters, UpdateOnlyRebuildsMarkedTables) {
    ImageParameters p;
    p.current.gamma = 2.0f;
    p.current.saturation = 0;
    p.UpdateGammaTable();
    p.UpdateSaturationTable();
    EXPECT_EQ(p.gammaTable[128], 128);
    EXPECT_EQ(S(p, 100, 200), 220);
    p.tableDirty = kAllTablesDirty;
    p.UpdateGammaTable();
    EXPECT_EQ(p.tableDirty, kToneTableDirty | kSaturationTableDirty);
    p.UpdateToneTable();
    p.UpdateSaturationTable();
    EXPECT_EQ(p.tableDirty, 0u);
    EXPECT_EQ(p.gammaTable[128], 64);
    EXPECT_EQ(S(p, 100, 200), 100);
}

TEST(ImageParameters, ToneSettersNeedTheirFlag) {
    ImageParameters p;
    EXPECT_FALSE(p.StoreBrightness(50));
    EXPECT_FALSE(p.StoreContrast(10));
    EXPECT_EQ(p.current.brightness, 0);
    EXPECT_EQ(p.current.contrast, 0);
    EXPECT_EQ(p.tableDirty, 0u);
    p.effectFlags = EFFECT_BRIGHTNESS | EFFECT_CONTRAST;
    EXPECT_TRUE(p.StoreBrightness(50));
    EXPECT_FALSE(p.StoreBrightness(50));
    EXPECT_TRUE(p.StoreContrast(10));
    EXPECT_EQ(p.tableDirty, kToneTableDirty);
    EXPECT_FALSE(p.StoreSaturation(128));
    EXPECT_TRUE(p.StoreSaturation(0));
    EXPECT_EQ(p.tableDirty, kToneTableDirty | kSaturationTableDirty);
}

std::vector<u8> Tone(i16 brightness, i16 contrast, u32 flags) {
    std::vector<u8> t(256);
    qz::BuildToneTable(brightness, contrast, flags, t.data());
    return t;
}

TEST(ToneTable, ContrastRows) {
    const u32 on = EFFECT_CONTRAST;
    const auto t64 = Tone(0, 64, on);
    EXPECT_EQ(t64[0], 0);
    EXPECT_EQ(t64[100], 100);
    EXPECT_EQ(t64[150], 201);
    EXPECT_EQ(t64[200], 255);
    EXPECT_EQ(t64[99], 99);  // 99 + truncate(-1.0159 + 0.5), toward zero
    EXPECT_EQ(t64[98], 97);  // 98 + truncate(-2.0317 + 0.5)

    const auto t127 = Tone(0, 127, on);
    for (int j = 0; j < 256; ++j) EXPECT_EQ(t127[j], j < 100 ? 0 : 127) << j;

    const auto tm127 = Tone(0, -127, on);
    for (int j = 0; j < 256; ++j) EXPECT_EQ(tm127[j], 0) << j;

    // Contrast without its flag, or zero contrast: identity whatever brightness is.
    for (const auto& t : {Tone(0, 64, 0), Tone(50, 0, EFFECT_BRIGHTNESS | EFFECT_CONTRAST),
                          Tone(-80, 0, EFFECT_BRIGHTNESS)})
        for (int j = 0; j < 256; ++j) EXPECT_EQ(t[j], j) << j;
}

TEST(ToneTable, BrightnessWithContrast) {
    const u32 both = EFFECT_BRIGHTNESS | EFFECT_CONTRAST;
    // Contrast 10: v = clamp(j + 50), k = 1 / (1 - 10/127) - 1 = 10/117.
    const auto plus = Tone(50, 10, both);
    const auto plusAlone = Tone(0, 10, EFFECT_CONTRAST);
    EXPECT_EQ(plus[50], 100);              // v = 100 at the pivot
    EXPECT_EQ(plus[0], 47);                // v = 50: 50 + truncate(-50 * 0.0855 + 0.5) = 50 - 3
    EXPECT_EQ(plus[150], 209);             // v = 200: 200 + truncate(8.55 + 0.5)
    EXPECT_EQ(plus[255], plusAlone[255]);  // v clamped to 255
    EXPECT_EQ(plusAlone[50], 47);
    for (int j = 0; j + 50 < 256; ++j) EXPECT_EQ(plus[j], plusAlone[j + 50]) << j;
    // Contrast -10: the input is not shifted, the output is shifted by -10.
    const auto minus = Tone(50, -10, both);
    const auto minusAlone = Tone(0, -10, EFFECT_CONTRAST);
    for (int j = 0; j < 256; ++j) EXPECT_EQ(minus[j], minusAlone[j]) << j;
    EXPECT_EQ(minus[100], 90);
    EXPECT_EQ(minus[0], 0);      // 0 + truncate(7.87 + 0.5) - 10 < 0
    EXPECT_EQ(minus[200], 183);  // 200 + truncate(-7.87 + 0.5) - 10 = 200 - 7 - 10
}

TEST(SaturationTable, ZeroGivesGreyRows) {
    std::vector<u8> s(kSaturationTableSize);
    qz::BuildSaturationTable(0, s.data());
    for (int r = 0; r < 256; ++r)
        for (int c = 0; c < 256; ++c) ASSERT_EQ(s[r * 256 + c], r) << r << "," << c;
}

// Saturation near 1 (107 * 1.2 / 128 = 1.003125) changes little.
TEST(SaturationTable, NearOne) {
    std::vector<u8> s(kSaturationTableSize);
    qz::BuildSaturationTable(107, s.data());
    EXPECT_EQ(s[100 * 256 + 200], 200);  // 100 + 100.3125
    EXPECT_EQ(s[200 * 256 + 100], 99);   // 200 - 100.3125
    EXPECT_EQ(s[0 * 256 + 255], 255);
}

}  // namespace
