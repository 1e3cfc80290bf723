#pragma once
// What the conversion tests share: tables, random frames, the levels the
// processor runs, the effect combinations and sizes, and a guarded target.
#include <cstdint>
#include <random>
#include <vector>

#include "imaging/conversion_kernels.h"
#include "imaging/image_parameters.h"
#include "settings/parameter_records.h"

namespace conversion_test {

inline constexpr u8 kCanary = 0xA5;

struct Tables {
    std::vector<u8> gamma = std::vector<u8>(256), tone = std::vector<u8>(256),
                    saturation = std::vector<u8>(kSaturationTableSize);
    explicit Tables(u32 seed) {
        // Arbitrary per-byte maps show any mix-up of their order; the
        // saturation table is a real one (its diagonal is the identity).
        std::mt19937 rng(seed);
        for (auto& v : gamma) v = static_cast<u8>(rng());
        for (auto& v : tone) v = static_cast<u8>(rng());
        qz::BuildSaturationTable(200, saturation.data());
    }
    qz::ConversionTables View() const { return {gamma.data(), tone.data(), saturation.data()}; }
};

inline std::vector<u8> RandomFrame(int w, int h, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> f(static_cast<std::size_t>(w) * h);
    for (auto& v : f) v = static_cast<u8>(rng());
    return f;
}

inline std::vector<qz::SimdLevel> Levels() {
    std::vector<qz::SimdLevel> levels{qz::SimdLevel::Scalar};
    for (int l = 1; l <= static_cast<int>(qz::SupportedSimdLevel()); ++l)
        levels.push_back(static_cast<qz::SimdLevel>(l));
    return levels;
}

inline const char* Name(qz::SimdLevel l) {
    switch (l) {
        case qz::SimdLevel::Scalar:
            return "scalar";
        case qz::SimdLevel::Sse2:
            return "sse2";
        case qz::SimdLevel::Ssse3:
            return "ssse3";
        case qz::SimdLevel::Avx2:
            return "avx2";
        default:
            return "best";
    }
}

// The eight flags that change pixels; bit i of a combination selects kPixelFlags[i].
inline constexpr u32 kPixelFlags[] = {EFFECT_GAMMA,      EFFECT_BRIGHTNESS, EFFECT_CONTRAST,
                                      EFFECT_SATURATION, EFFECT_MIRROR,     EFFECT_FLIP,
                                      EFFECT_GREY,       EFFECT_NEGATIVE};
inline u32 FlagsOf(int combination) {
    u32 f = 0;
    for (int i = 0; i < 8; ++i)
        if (combination & (1 << i)) f |= kPixelFlags[i];
    return f;
}

// Effect mixes for the full-frame cases: none, the tables, the geometry and
// the per-byte effects, and mixes of both.
inline constexpr u32 kFullFrameEffects[] = {
    0, EFFECT_GAMMA | EFFECT_CONTRAST | EFFECT_SATURATION,
    EFFECT_MIRROR | EFFECT_FLIP | EFFECT_NEGATIVE | EFFECT_GREY,
    EFFECT_MIRROR | EFFECT_GAMMA | EFFECT_BRIGHTNESS | EFFECT_SATURATION,
    EFFECT_FLIP | EFFECT_NEGATIVE | EFFECT_CONTRAST | EFFECT_GREY};

struct Size {
    int w, h;
};
// Even and odd widths and heights; widths below, at and past the SIMD group
// (32 pixels) and the plane chunk (128 pixels). At 127 the last group of
// every level overlaps the one before by a single block (monochrome: pixel).
inline const Size kSizes[] = {{2, 2},   {3, 2},   {2, 3},  {3, 3},  {5, 4},   {4, 5},   {31, 3},
                              {32, 4},  {33, 5},  {66, 6}, {97, 7}, {128, 2}, {129, 3}, {160, 4},
                              {161, 5}, {290, 3}, {35, 2}, {64, 9}, {127, 3}};

// The image under test starts 'shift' bytes past a 32-byte boundary, with
// guard bytes on both sides that must stay untouched.
struct Target {
    std::vector<u8> storage;
    u8* image;
    std::size_t size;
    Target(std::size_t bytes, int shift) : storage(bytes + 128, kCanary), size(bytes) {
        const auto at = reinterpret_cast<std::uintptr_t>(storage.data());
        image = storage.data() + ((32 - at % 32) % 32) + 32 + shift;
    }
    bool GuardsIntact() const {
        for (const u8* p = storage.data(); p < image; ++p)
            if (*p != kCanary) return false;
        for (const u8* p = image + size; p < storage.data() + storage.size(); ++p)
            if (*p != kCanary) return false;
        return true;
    }
};

}  // namespace conversion_test
