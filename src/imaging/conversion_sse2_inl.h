#pragma once
// SSE2 helpers of the vector levels, each with internal linkage so that every
// level file compiles its own copy with its own instructions.
#include <emmintrin.h>

#include "settings/qz_types.h"

namespace qz::conversion {

// Even and odd bytes of 32 source bytes.
static inline void Deinterleave(const u8* src, __m128i& even, __m128i& odd) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i mask = _mm_set1_epi16(0x00FF);
    even = _mm_packus_epi16(_mm_and_si128(lo, mask), _mm_and_si128(hi, mask));
    odd = _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8));
}

static inline u64 HorizontalSum64(__m128i v) {
    alignas(16) u64 lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return lanes[0] + lanes[1];
}

// Lanes below 'overlap' zero, the others all ones: the sum mask of a last
// group that overlaps the one before it.
alignas(16) inline constexpr u8 kTailMask[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
static inline __m128i TailMask(int overlap) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailMask + 16 - overlap));
}

// Grey of 8 pixels held as 16-bit lanes.
static inline __m128i Grey8(__m128i b, __m128i g, __m128i r) {
    const __m128i wBR = _mm_set1_epi32((19595 << 16) | 7472);
    const __m128i wGG = _mm_set1_epi32((19235 << 16) | 19234);  // 19234 + 19235 = 38469
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(b, r), wBR),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(g, g), wGG));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(b, r), wBR),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(g, g), wGG));
    return _mm_packs_epi32(_mm_srli_epi32(lo, 16), _mm_srli_epi32(hi, 16));
}

static inline __m128i Grey16(__m128i b, __m128i g, __m128i r) {
    const __m128i z = _mm_setzero_si128();
    const __m128i lo =
        Grey8(_mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(g, z), _mm_unpacklo_epi8(r, z));
    const __m128i hi =
        Grey8(_mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(g, z), _mm_unpackhi_epi8(r, z));
    return _mm_packus_epi16(lo, hi);
}

}  // namespace qz::conversion
