// The fast conversion against the per-pixel oracle: every combination of the
// effect flags, random frames, odd and even sizes down to 2 x 2, every code
// path the processor runs, and row padding left untouched.
#include "imaging/conversion_kernels.h"

#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "conversion_oracle.h"
#include "conversion_test_support.h"
#include "imaging/image_parameters.h"
#include "settings/parameter_records.h"

namespace {

using namespace conversion_test;

void ExpectColorMatches(const std::vector<u8>& raw, int w, int h, u32 flags, const Tables& t,
                        qz::SimdLevel level, int padding,
                        qz::StoreMode stores = qz::StoreMode::Auto, int shift = 0) {
    const int stride = 3 * w + padding;
    std::vector<u8> want(static_cast<std::size_t>(stride) * h, kCanary);
    Target target(want.size(), shift);
    const u8* got = target.image;
    const auto ref = oracle::ConvertColor(raw.data(), w, h, want.data(), stride, flags, t.View());
    qz::ColorSums sums{};
    ASSERT_TRUE(qz::ConvertColorImage(raw.data(), w, h, target.image, stride, flags, t.View(),
                                      &sums, level, stores));
    ASSERT_TRUE(target.GuardsIntact()) << w << "x" << h << " " << Name(level);
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] != got[i]) {
            const int y = static_cast<int>(i) / stride, x = static_cast<int>(i) % stride;
            FAIL() << w << "x" << h << " flags 0x" << std::hex << flags << std::dec << " "
                   << Name(level) << ": row " << y << " byte " << x << " (pixel " << x / 3
                   << ") want " << int(want[i]) << " got " << int(got[i]);
        }
    }
    EXPECT_EQ(sums.red, ref.sums.red);
    EXPECT_EQ(sums.green, ref.sums.green);
    EXPECT_EQ(sums.blue, ref.sums.blue);
    EXPECT_EQ(sums.redCount, ref.sums.redCount);
    EXPECT_EQ(sums.greenCount, ref.sums.greenCount);
    EXPECT_EQ(sums.blueCount, ref.sums.blueCount);
}

TEST(ConversionKernels, ColorMatchesOracleForEveryFlagCombination) {
    // The widest path this processor runs; the XML report shows which one a tier tested.
    RecordProperty("simdLevel", Name(qz::SupportedSimdLevel()));
    const Tables t(7);
    u32 seed = 1;
    for (const Size s : kSizes) {
        const auto raw = RandomFrame(s.w, s.h, seed++);
        for (int c = 0; c < 256; ++c)
            for (auto level : Levels()) {
                ExpectColorMatches(raw, s.w, s.h, FlagsOf(c), t, level, (4 - (3 * s.w) % 4) % 4);
                if (HasFatalFailure()) return;
            }
    }
}

TEST(ConversionKernels, ColorMatchesOracleOnFullFrames) {
    const Tables t(11);
    const Size sizes[] = {{752, 480}, {751, 479}};
    for (const Size s : sizes) {
        const auto raw = RandomFrame(s.w, s.h, 99);
        for (u32 flags : kFullFrameEffects)
            for (auto level : Levels()) {
                ExpectColorMatches(raw, s.w, s.h, flags, t, level, 1);
                if (HasFatalFailure()) return;
            }
    }
}

void ExpectMonoMatches(const std::vector<u8>& raw, int w, int h, u32 flags, const Tables& t,
                       qz::SimdLevel level, int padding, qz::StoreMode stores = qz::StoreMode::Auto,
                       int shift = 0) {
    const int stride = 3 * w + padding;
    std::vector<u8> want(static_cast<std::size_t>(stride) * h, kCanary);
    Target target(want.size(), shift);
    const u8* got = target.image;
    const u64 refSum = oracle::ConvertMono(raw.data(), w, h, want.data(), stride, flags, t.View());
    u64 sum = 0;
    ASSERT_TRUE(qz::ConvertMonoImage(raw.data(), w, h, target.image, stride, flags, t.View(), &sum,
                                     level, stores));
    ASSERT_TRUE(target.GuardsIntact()) << w << "x" << h << " " << Name(level);
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i]) {
            FAIL() << w << "x" << h << " flags 0x" << std::hex << flags << std::dec << " "
                   << Name(level) << ": byte " << i << " want " << int(want[i]) << " got "
                   << int(got[i]);
        }
    EXPECT_EQ(sum, refSum);
}

TEST(ConversionKernels, MonoMatchesOracleForEveryFlagCombination) {
    const Tables t(5);
    u32 seed = 100;
    for (const Size s : kSizes) {
        const auto raw = RandomFrame(s.w, s.h, seed++);
        for (int c = 0; c < 256; ++c)
            for (auto level : Levels()) {
                ExpectMonoMatches(raw, s.w, s.h, FlagsOf(c), t, level, 2);
                if (HasFatalFailure()) return;
            }
    }
    const auto big = RandomFrame(752, 480, 3);
    for (u32 flags : {0u, EFFECT_MIRROR | EFFECT_NEGATIVE | EFFECT_CONTRAST | EFFECT_GAMMA})
        for (auto level : Levels()) ExpectMonoMatches(big, 752, 480, flags, t, level, 0);
}

// Streamed stores take the aligned 32-byte pieces of a row and write the rest
// through the caches: rows on and off the alignment, mirrored (whose pieces
// sit at other offsets) and not, and the overlapping last group of a row must
// all give the oracle's bytes. Below AVX2 the mode changes nothing.
TEST(ConversionKernels, StreamedStoresGiveTheSameBytes) {
    const Tables t(13);
    // 64 and 128 pixels: 32-byte aligned rows; 97 and 161: rows at every
    // offset, with an overlapping last group.
    const Size sizes[] = {{64, 6}, {128, 5}, {97, 7}, {161, 4}};
    const u32 combos[] = {0,
                          EFFECT_MIRROR,
                          EFFECT_FLIP | EFFECT_NEGATIVE,
                          EFFECT_GREY | EFFECT_MIRROR,
                          EFFECT_GAMMA | EFFECT_SATURATION,
                          EFFECT_GAMMA | EFFECT_CONTRAST | EFFECT_GREY | EFFECT_MIRROR};
    u32 seed = 500;
    for (const Size s : sizes) {
        const auto raw = RandomFrame(s.w, s.h, seed++);
        for (const int shift : {0, 16, 4})
            for (const u32 flags : combos)
                for (auto level : Levels()) {
                    for (const auto mode : {qz::StoreMode::Streamed, qz::StoreMode::Cached}) {
                        ExpectColorMatches(raw, s.w, s.h, flags, t, level, 0, mode, shift);
                        if (HasFatalFailure()) return;
                        ExpectMonoMatches(raw, s.w, s.h, flags, t, level, 0, mode, shift);
                        if (HasFatalFailure()) return;
                    }
                }
    }
}

// A large image is streamed past the caches; into several buffers taken in
// turn it is large once the buffers together are, and a processor that
// reports no cache keeps the cached stores.
TEST(ConversionKernels, StoresForTargetsWeighTheBuffersTogether) {
    const std::size_t cache = qz::LastLevelCacheBytes();
    if (cache == 0) {
        for (const int buffers : {1, 3, 1000})
            EXPECT_EQ(qz::StoresForTargets(std::size_t{1} << 30, buffers), qz::StoreMode::Cached);
        return;
    }
    const struct {
        std::size_t image;
        int buffers;
        qz::StoreMode expected;
    } cases[] = {
        {cache / 2 + 1, 1, qz::StoreMode::Streamed},
        {cache / 2, 1, qz::StoreMode::Cached},
        {cache / 4, 1, qz::StoreMode::Cached},
        {cache / 4, 3, qz::StoreMode::Streamed},  // three samples of a quarter
        {cache / 8, 3, qz::StoreMode::Cached},
        {cache / 4, 0, qz::StoreMode::Cached},  // no count: one buffer
        {cache / 4, -5, qz::StoreMode::Cached},
        {cache, 1 << 30, qz::StoreMode::Streamed},  // no overflow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image << " bytes x " << c.buffers);
        EXPECT_EQ(qz::StoresForTargets(c.image, c.buffers), c.expected);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Whether the upper halves of the vector registers are in use (XINUSE's AVX
// bit); false also where the processor cannot tell.
bool UpperVectorStateInUse(bool* known) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    *known = false;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;  // OSXSAVE
    if (__get_cpuid_max(0, nullptr) < 0xD) return false;
    __cpuid_count(0xD, 1, a, b, c, d);
    if (!(a & (1u << 2))) return false;  // XGETBV with ECX = 1
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
    *known = true;
    return (lo & (1u << 2)) != 0;
}

// The AVX2 path hands the processor back with the upper halves of the vector
// registers clear: left in use, every SSE instruction of the host's code
// after the conversion (OpenCV's, a codec's) runs up to three times slower.
TEST(ConversionKernels, Avx2PathLeavesTheUpperVectorStateClear) {
    if (qz::SupportedSimdLevel() < qz::SimdLevel::Avx2) GTEST_SKIP() << "no AVX2";
    bool known = false;
    UpperVectorStateInUse(&known);
    if (!known) GTEST_SKIP() << "the processor does not report the vector state in use";
    const Tables t(3);
    const int w = 256, h = 8, stride = 3 * w;
    const auto raw = RandomFrame(w, h, 77);
    std::vector<u8> out(static_cast<std::size_t>(stride) * h);
    const u32 combos[] = {0, EFFECT_MIRROR | EFFECT_NEGATIVE, EFFECT_GAMMA | EFFECT_SATURATION,
                          EFFECT_GREY | EFFECT_CONTRAST};
    for (const u32 flags : combos) {
        for (const auto mode : {qz::StoreMode::Cached, qz::StoreMode::Streamed}) {
            SCOPED_TRACE(testing::Message() << "effects " << flags << " streamed "
                                            << (mode == qz::StoreMode::Streamed));
            qz::ColorSums sums{};
            ASSERT_TRUE(qz::ConvertColorImage(raw.data(), w, h, out.data(), stride, flags, t.View(),
                                              &sums, qz::SimdLevel::Avx2, mode));
            EXPECT_FALSE(UpperVectorStateInUse(&known)) << "colour";
            u64 sum = 0;
            ASSERT_TRUE(qz::ConvertMonoImage(raw.data(), w, h, out.data(), stride, flags, t.View(),
                                             &sum, qz::SimdLevel::Avx2, mode));
            EXPECT_FALSE(UpperVectorStateInUse(&known)) << "mono";
        }
    }
    qz::ColorSums sums{};
    ASSERT_TRUE(qz::SumColorSites(raw.data(), w, h, &sums));
    EXPECT_FALSE(UpperVectorStateInUse(&known)) << "sums";
}
#endif

TEST(ConversionKernels, MonoWithoutSumLeavesItAlone) {
    const Tables t(5);
    const auto raw = RandomFrame(40, 4, 1);
    std::vector<u8> out(40 * 3 * 4);
    EXPECT_TRUE(qz::ConvertMonoImage(raw.data(), 40, 4, out.data(), 120, 0, t.View(), nullptr));
}

TEST(ConversionKernels, RefusesUnusableGeometry) {
    const Tables t(1);
    std::vector<u8> raw(64, 9), out(256, kCanary);
    qz::ColorSums sums{};
    struct Case {
        int w, h, stride;
        const u8* raw;
        u8* out;
    } cases[] = {{1, 4, 12, raw.data(), out.data()}, {4, 1, 12, raw.data(), out.data()},
                 {4, 4, 11, raw.data(), out.data()}, {4, 4, 12, nullptr, out.data()},
                 {4, 4, 12, raw.data(), nullptr},    {-4, 4, 12, raw.data(), out.data()},
                 {4, -4, 12, raw.data(), out.data()}};
    for (const auto& c : cases) {
        EXPECT_FALSE(qz::ConvertColorImage(c.raw, c.w, c.h, c.out, c.stride, 0, t.View(), &sums));
        EXPECT_FALSE(qz::ConvertMonoImage(c.raw, c.w, c.h, c.out, c.stride, 0, t.View(), nullptr));
    }
    // A table effect without its table.
    qz::ConversionTables none{nullptr, nullptr, nullptr};
    EXPECT_FALSE(
        qz::ConvertColorImage(raw.data(), 4, 4, out.data(), 12, EFFECT_GAMMA, none, &sums));
    EXPECT_FALSE(
        qz::ConvertMonoImage(raw.data(), 4, 4, out.data(), 12, EFFECT_CONTRAST, none, nullptr));
    for (u8 v : out) EXPECT_EQ(v, kCanary);
}

TEST(ConversionKernels, OutputStride) {
    EXPECT_EQ(qz::OutputStride(2592), 7776);
    EXPECT_EQ(qz::OutputStride(752), 2256);
    EXPECT_EQ(qz::OutputStride(5), 16);
    EXPECT_EQ(qz::OutputStride(3), 12);
    EXPECT_EQ(qz::OutputStride(2), 8);
}

}  // namespace
