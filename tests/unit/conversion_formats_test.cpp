// The conversion's other layouts (RGB32, NV12, YUY2, 8-bit grey) against the
// oracle's RGB24 frame expanded pixel by pixel: every effect mix, odd and even
// sizes, strides with padding, both row orders, every code path the
// processor runs, streamed stores, and the sums.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "conversion_oracle.h"
#include "conversion_test_support.h"
#include "imaging/conversion_kernels.h"

namespace {

using namespace conversion_test;
using qz::OutputFormat;
using qz::RowOrder;

const char* FormatName(OutputFormat f) {
    switch (f) {
        case OutputFormat::Rgb24:
            return "rgb24";
        case OutputFormat::Rgb32:
            return "rgb32";
        case OutputFormat::Nv12:
            return "nv12";
        case OutputFormat::Yuy2:
            return "yuy2";
        case OutputFormat::Grey8:
            return "grey8";
    }
    return "?";
}

constexpr OutputFormat kColorFormats[] = {OutputFormat::Rgb32, OutputFormat::Nv12,
                                          OutputFormat::Yuy2};
constexpr OutputFormat kMonoFormats[] = {OutputFormat::Rgb24, OutputFormat::Rgb32,
                                         OutputFormat::Nv12, OutputFormat::Yuy2,
                                         OutputFormat::Grey8};

struct Case {
    int w, h;
    u32 flags;
    OutputFormat format;
    RowOrder rows;
    int padding;  // bytes past the format's minimum stride
    qz::SimdLevel level;
    qz::StoreMode stores = qz::StoreMode::Auto;
    int shift = 0;  // the image's offset past a 32-byte boundary
};

std::string Describe(const Case& c) {
    std::ostringstream s;
    s << c.w << "x" << c.h << " " << FormatName(c.format)
      << (c.rows == RowOrder::TopDown ? " top-down" : " bottom-up") << " flags 0x" << std::hex
      << c.flags << std::dec << " " << Name(c.level) << " padding " << c.padding << " shift "
      << c.shift << (c.stores == qz::StoreMode::Streamed ? " streamed" : "");
    return s.str();
}

// The oracle's RGB24 frame of one raw frame and effect mix, with its sums.
struct Reference {
    std::vector<u8> rgb;
    qz::ColorSums sums{};
    u64 sum = 0;
    bool mono = false;
};

Reference MakeReference(const std::vector<u8>& raw, int w, int h, u32 flags, const Tables& t,
                        bool mono) {
    Reference r;
    r.mono = mono;
    r.rgb.resize(static_cast<std::size_t>(qz::OutputStride(w)) * h);
    if (mono)
        r.sum = oracle::ConvertMono(raw.data(), w, h, r.rgb.data(), qz::OutputStride(w), flags,
                                    t.View());
    else
        r.sums = oracle::ConvertColor(raw.data(), w, h, r.rgb.data(), qz::OutputStride(w), flags,
                                      t.View())
                     .sums;
    return r;
}

// The expected image and the one converted, both in canary-filled buffers of
// the case's stride: padding bytes must stay canaries.
void ExpectMatches(const std::vector<u8>& raw, const Reference& ref, const Case& c,
                   const Tables& t) {
    const bool mono = ref.mono;
    const int stride = qz::MinimumStride(c.format, c.w) + c.padding;
    const std::size_t bytes = qz::ImageBytes(c.format, c.h, stride);
    std::vector<u8> want(bytes, kCanary);
    oracle::ExpandRgb24(ref.rgb.data(), c.w, c.h, qz::OutputStride(c.w), c.format, c.rows,
                        want.data(), stride);
    const qz::ColorSums& wantSums = ref.sums;
    const u64 wantSum = ref.sum;

    Target target(bytes, c.shift);
    const qz::OutputImage out{target.image, stride, c.format, c.rows};
    qz::ColorSums sums{};
    u64 sum = 0;
    if (mono)
        ASSERT_TRUE(qz::ConvertMonoImage(raw.data(), c.w, c.h, out, c.flags, t.View(), &sum,
                                         c.level, c.stores))
            << Describe(c);
    else
        ASSERT_TRUE(qz::ConvertColorImage(raw.data(), c.w, c.h, out, c.flags, t.View(), &sums,
                                          c.level, c.stores))
            << Describe(c);
    ASSERT_TRUE(target.GuardsIntact()) << Describe(c);
    for (std::size_t i = 0; i < bytes; ++i)
        if (want[i] != target.image[i]) {
            const std::size_t row = i / static_cast<std::size_t>(stride);
            FAIL() << Describe(c) << ": row " << row
                   << (row >= static_cast<std::size_t>(c.h) ? " (chroma)" : "") << " byte "
                   << i % static_cast<std::size_t>(stride) << " want " << int(want[i]) << " got "
                   << int(target.image[i]);
        }
    if (mono) {
        EXPECT_EQ(sum, wantSum) << Describe(c);
    } else {
        EXPECT_EQ(sums.red, wantSums.red) << Describe(c);
        EXPECT_EQ(sums.green, wantSums.green) << Describe(c);
        EXPECT_EQ(sums.blue, wantSums.blue) << Describe(c);
        EXPECT_EQ(sums.redCount, wantSums.redCount) << Describe(c);
        EXPECT_EQ(sums.greenCount, wantSums.greenCount) << Describe(c);
        EXPECT_EQ(sums.blueCount, wantSums.blueCount) << Describe(c);
    }
}

// Every effect mix of the RGB24 case table at every size, level and format,
// the stride padded by 0 to 2 bytes.
template <std::size_t N>
void ExpectEveryEffectMix(const OutputFormat (&formats)[N], bool mono, u32 seed) {
    const Tables t(seed);
    for (const Size s : kSizes) {
        const auto raw = RandomFrame(s.w, s.h, seed++);
        for (int combination = 0; combination < 256; ++combination) {
            const auto ref = MakeReference(raw, s.w, s.h, FlagsOf(combination), t, mono);
            for (const OutputFormat f : formats)
                for (const auto level : Levels()) {
                    ExpectMatches(raw, ref,
                                  {s.w, s.h, FlagsOf(combination), f, qz::NaturalRowOrder(f),
                                   combination % 3, level},
                                  t);
                    if (::testing::Test::HasFatalFailure()) return;
                }
        }
    }
}

TEST(ConversionFormats, ColorMatchesTheOracleForEveryEffectMix) {
    RecordProperty("simdLevel", Name(qz::SupportedSimdLevel()));
    ExpectEveryEffectMix(kColorFormats, false, 7);
}

TEST(ConversionFormats, MonoMatchesTheOracleForEveryEffectMix) {
    ExpectEveryEffectMix(kMonoFormats, true, 105);
}

// Frames of the cameras' sizes (and one off by one each way), both row
// orders: the wide paths, and the odd layouts whose 2 x 2 cells straddle
// the demosaic's blocks once mirrored or flipped.
TEST(ConversionFormats, FullFramesInBothRowOrders) {
    const Tables t(11);
    const Size sizes[] = {{752, 480}, {751, 479}};
    for (const Size s : sizes) {
        const auto raw = RandomFrame(s.w, s.h, 99);
        for (const u32 flags : kFullFrameEffects) {
            const auto color = MakeReference(raw, s.w, s.h, flags, t, false);
            const auto mono = MakeReference(raw, s.w, s.h, flags, t, true);
            for (const OutputFormat f : kMonoFormats)
                for (const RowOrder rows : {RowOrder::BottomUp, RowOrder::TopDown})
                    for (const auto level : Levels()) {
                        if (f != OutputFormat::Grey8) {
                            ExpectMatches(raw, color, {s.w, s.h, flags, f, rows, 1, level}, t);
                            if (HasFatalFailure()) return;
                        }
                        ExpectMatches(raw, mono, {s.w, s.h, flags, f, rows, 0, level}, t);
                        if (HasFatalFailure()) return;
                    }
        }
    }
}

// Streamed stores on rows on and off the alignment, mirrored and not, with
// the overlapping last group: the same bytes as the cached ones.
TEST(ConversionFormats, StreamedStoresGiveTheSameBytes) {
    const Tables t(13);
    const Size sizes[] = {{64, 6}, {128, 5}, {97, 7}, {161, 4}};
    const u32 combos[] = {0, EFFECT_MIRROR, EFFECT_FLIP | EFFECT_NEGATIVE,
                          EFFECT_GREY | EFFECT_MIRROR, EFFECT_GAMMA | EFFECT_SATURATION};
    u32 seed = 500;
    for (const Size s : sizes) {
        const auto raw = RandomFrame(s.w, s.h, seed++);
        for (const u32 flags : combos) {
            const auto color = MakeReference(raw, s.w, s.h, flags, t, false);
            const auto mono = MakeReference(raw, s.w, s.h, flags, t, true);
            for (const int shift : {0, 16, 4})
                for (const OutputFormat f : kMonoFormats)
                    for (const auto level : Levels())
                        for (const auto mode : {qz::StoreMode::Streamed, qz::StoreMode::Cached}) {
                            const Case c{s.w, s.h,   flags, f,    qz::NaturalRowOrder(f),
                                         0,   level, mode,  shift};
                            if (f != OutputFormat::Grey8) ExpectMatches(raw, color, c, t);
                            if (HasFatalFailure()) return;
                            ExpectMatches(raw, mono, c, t);
                            if (HasFatalFailure()) return;
                        }
        }
    }
}

TEST(ConversionFormats, StrideAndSizeRules) {
    const struct {
        OutputFormat format;
        int width, minimum, preferred;
    } cases[] = {
        {OutputFormat::Rgb24, 2592, 7776, 7776}, {OutputFormat::Rgb24, 5, 15, 16},
        {OutputFormat::Rgb32, 5, 20, 20},        {OutputFormat::Nv12, 752, 752, 752},
        {OutputFormat::Nv12, 5, 6, 6},           {OutputFormat::Yuy2, 752, 1504, 1504},
        {OutputFormat::Yuy2, 5, 12, 12},         {OutputFormat::Grey8, 5, 5, 5},
        {OutputFormat::Rgb32, 0, 0, 0},          {OutputFormat::Grey8, -3, 0, 0},
        {OutputFormat::Rgb32, 0x7FFFFFFF, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << FormatName(c.format) << " " << c.width);
        EXPECT_EQ(qz::MinimumStride(c.format, c.width), c.minimum);
        EXPECT_EQ(qz::DefaultStride(c.format, c.width), c.preferred);
    }
    EXPECT_EQ(qz::ImageBytes(OutputFormat::Nv12, 480, 752), 752u * 720);
    EXPECT_EQ(qz::ImageBytes(OutputFormat::Nv12, 5, 6), 6u * 8);
    EXPECT_EQ(qz::ImageBytes(OutputFormat::Rgb32, 3, 20), 60u);
    EXPECT_EQ(qz::ImageBytes(OutputFormat::Yuy2, 0, 20), 0u);
    EXPECT_EQ(qz::ImageBytes(OutputFormat::Yuy2, 3, -1), 0u);
    EXPECT_EQ(qz::NaturalRowOrder(OutputFormat::Rgb32), RowOrder::BottomUp);
    EXPECT_EQ(qz::NaturalRowOrder(OutputFormat::Nv12), RowOrder::TopDown);
    EXPECT_EQ(qz::NaturalRowOrder(OutputFormat::Grey8), RowOrder::TopDown);
}

// A stride below the format's row, and grey from a colour frame, are
// refused with nothing written.
TEST(ConversionFormats, RefusesWhatDoesNotFit) {
    const Tables t(1);
    const auto raw = RandomFrame(6, 4, 3);
    std::vector<u8> out(512, kCanary);
    qz::ColorSums sums{};
    u64 sum = 0;
    for (const OutputFormat f : kMonoFormats) {
        SCOPED_TRACE(FormatName(f));
        const qz::OutputImage narrow{out.data(), qz::MinimumStride(f, 6) - 1, f};
        EXPECT_FALSE(qz::ConvertColorImage(raw.data(), 6, 4, narrow, 0, t.View(), &sums));
        EXPECT_FALSE(qz::ConvertMonoImage(raw.data(), 6, 4, narrow, 0, t.View(), &sum));
    }
    const qz::OutputImage grey{out.data(), 6, OutputFormat::Grey8};
    EXPECT_FALSE(qz::ConvertColorImage(raw.data(), 6, 4, grey, 0, t.View(), &sums));
    for (const u8 v : out) EXPECT_EQ(v, kCanary);
}

}  // namespace
