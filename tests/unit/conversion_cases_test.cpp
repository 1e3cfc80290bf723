// Worked cases of the conversion, checked on the product kernels with the
// live parameters' own tables.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imaging/conversion_kernels.h"
#include "imaging/image_parameters.h"
#include "settings/parameter_records.h"

namespace {

struct Image {
    int w, h, stride;
    std::vector<u8> px;
    Image(int w_, int h_) : w(w_), h(h_), stride(qz::OutputStride(w_)), px(stride * h_, 0xA5) {}
    const u8* At(int x, int y) const { return px.data() + y * stride + 3 * x; }
};

qz::ConversionTables TablesOf(const ImageParameters& p) {
    return {p.gammaTable, p.toneTable, p.saturationTable};
}

TEST(ConversionCases, UniformFrameGivesItsLevelAndMeans) {
    ImageParameters params;
    for (const auto& size : {std::pair{752, 480}, std::pair{2592, 1944}, std::pair{5, 3}}) {
        const int w = size.first, h = size.second;
        std::vector<u8> raw(static_cast<std::size_t>(w) * h, 100);
        Image out(w, h);
        qz::ColorSums sums{};
        ASSERT_TRUE(qz::ConvertColorImage(raw.data(), w, h, out.px.data(), out.stride, 0,
                                          TablesOf(params), &sums));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 3 * w; ++x)
                ASSERT_EQ(out.px[y * out.stride + x], 100) << w << "x" << h << " " << x << "," << y;
        // The padding stays untouched.
        if (out.stride > 3 * w) {
            EXPECT_EQ(out.px[3 * w], 0xA5);
        }
        EXPECT_EQ(qz::PackFrameMeans(sums), 0x646464u) << w << "x" << h;
        EXPECT_EQ(sums.redCount + sums.greenCount + sums.blueCount, static_cast<u64>(w) * h);
    }
}

TEST(ConversionCases, MeansOfEachColour) {
    // G 10 / R 200 on even rows, B 50 / G 30 on odd rows.
    const int w = 6, h = 4;
    std::vector<u8> raw(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            raw[y * w + x] = (y % 2 == 0) ? (x % 2 == 0 ? 10 : 200) : (x % 2 == 0 ? 50 : 30);
    ImageParameters params;
    Image out(w, h);
    qz::ColorSums sums{};
    ASSERT_TRUE(qz::ConvertColorImage(raw.data(), w, h, out.px.data(), out.stride, 0,
                                      TablesOf(params), &sums));
    EXPECT_EQ(qz::PackFrameMeans(sums), 200u | (20u << 8) | (50u << 16));
}

TEST(ConversionCases, TwoByTwoWindowMirrorsItsNeighbours) {
    // G 10, R 200 / B 50, G 31: every pixel is (B 50, G (10 + 31) >> 1, R 200).
    const u8 raw[4] = {10, 200, 50, 31};
    ImageParameters params;
    Image out(2, 2);
    qz::ColorSums sums{};
    ASSERT_TRUE(
        qz::ConvertColorImage(raw, 2, 2, out.px.data(), out.stride, 0, TablesOf(params), &sums));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            EXPECT_EQ(out.At(x, y)[0], 50) << x << "," << y;
            EXPECT_EQ(out.At(x, y)[1], 20) << x << "," << y;
            EXPECT_EQ(out.At(x, y)[2], 200) << x << "," << y;
        }
    EXPECT_EQ(out.px[6], 0xA5);  // padding of row 0
    EXPECT_EQ(out.px[7], 0xA5);
}

TEST(ConversionCases, MirrorAndFlipRotateByHalfATurn) {
    ImageParameters params;
    std::mt19937 rng(3);
    for (const auto& size : {std::pair{7, 5}, std::pair{8, 6}, std::pair{70, 9}}) {
        const int w = size.first, h = size.second;
        std::vector<u8> raw(w * h);
        for (auto& v : raw) v = static_cast<u8>(rng());
        Image plain(w, h), turned(w, h);
        qz::ColorSums sums{};
        ASSERT_TRUE(qz::ConvertColorImage(raw.data(), w, h, plain.px.data(), plain.stride, 0,
                                          TablesOf(params), &sums));
        ASSERT_TRUE(qz::ConvertColorImage(raw.data(), w, h, turned.px.data(), turned.stride,
                                          EFFECT_MIRROR | EFFECT_FLIP, TablesOf(params), &sums));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(turned.At(x, y)[c], plain.At(w - 1 - x, h - 1 - y)[c])
                        << w << "x" << h << " " << x << "," << y << " channel " << c;
    }
}

TEST(ConversionCases, GreyWithSaturationStaysGrey) {
    ImageParameters params;
    params.StoreSaturation(255);
    params.UpdateSaturationTable();
    std::mt19937 rng(5);
    const int w = 40, h = 6;
    std::vector<u8> raw(w * h);
    for (auto& v : raw) v = static_cast<u8>(rng());
    Image grey(w, h), greySat(w, h);
    qz::ColorSums sums{};
    ASSERT_TRUE(qz::ConvertColorImage(raw.data(), w, h, grey.px.data(), grey.stride, EFFECT_GREY,
                                      TablesOf(params), &sums));
    ASSERT_TRUE(qz::ConvertColorImage(raw.data(), w, h, greySat.px.data(), greySat.stride,
                                      EFFECT_GREY | EFFECT_SATURATION, TablesOf(params), &sums));
    EXPECT_EQ(grey.px, greySat.px);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(grey.At(x, y)[0], grey.At(x, y)[1]);
            EXPECT_EQ(grey.At(x, y)[2], grey.At(x, y)[1]);
        }
}

TEST(ConversionCases, NegativeComesBeforeGamma) {
    ImageParameters params;
    params.StoreGamma(2.0f);
    params.UpdateGammaTable();
    std::vector<u8> raw(4 * 4, 100);
    Image out(4, 4);
    qz::ColorSums sums{};
    ASSERT_TRUE(qz::ConvertColorImage(raw.data(), 4, 4, out.px.data(), out.stride,
                                      EFFECT_NEGATIVE | EFFECT_GAMMA, TablesOf(params), &sums));
    // G[255 - 100] = G[155] = 93; the other order would give 255 - G[100] = 217.
    EXPECT_EQ(out.At(1, 1)[0], 93);
    EXPECT_EQ(out.At(1, 1)[1], 93);
    EXPECT_EQ(out.At(1, 1)[2], 93);
}

TEST(ConversionCases, MonoToneComesBeforeGamma) {
    ImageParameters params;
    params.effectFlags = EFFECT_CONTRAST;
    params.StoreContrast(64);
    params.StoreGamma(2.0f);
    params.UpdateGammaTable();
    params.UpdateToneTable();
    std::vector<u8> raw(4 * 2, 150);
    Image out(4, 2);
    u64 sum = 0;
    ASSERT_TRUE(qz::ConvertMonoImage(raw.data(), 4, 2, out.px.data(), out.stride,
                                     EFFECT_CONTRAST | EFFECT_GAMMA, TablesOf(params), &sum));
    // G[T[150]] = G[201] = 158; gamma first would give T[G[150]] = T[87] = 75.
    EXPECT_EQ(out.At(0, 0)[0], 158);
    EXPECT_EQ(out.At(3, 1)[2], 158);
    EXPECT_EQ(sum, 150u * 8);
    // Brightness plays no part in the mono conversion.
    Image withBrightness(4, 2);
    ASSERT_TRUE(qz::ConvertMonoImage(raw.data(), 4, 2, withBrightness.px.data(), out.stride,
                                     EFFECT_CONTRAST | EFFECT_GAMMA | EFFECT_BRIGHTNESS,
                                     TablesOf(params), &sum));
    EXPECT_EQ(withBrightness.px, out.px);
}

}  // namespace
