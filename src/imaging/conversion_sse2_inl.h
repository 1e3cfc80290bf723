#pragma once
// SSE2 helpers of the vector levels, each with internal linkage so that every
// level file compiles its own copy with its own instructions.
#include <emmintrin.h>

#include "imaging/conversion_internal.h"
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

// The groups of a row pair in turn: whole ones, then the overlapping last
// one with its overlapped blocks masked out of the sums.
template <class Group>
[[gnu::always_inline]] static inline int Groups16(int n, Group&& group) {
    return OverlappingGroups<kGroup>(
        n, _mm_set1_epi8(static_cast<char>(0xFF)), [](int overlap) { return TailMask(overlap); },
        group);
}

// The raw sums of a row pair by colour, in 64-bit lanes.
struct Sums128 {
    __m128i red = _mm_setzero_si128();
    __m128i green = _mm_setzero_si128();
    __m128i blue = _mm_setzero_si128();
    void AddTo(Sums3& s) const {
        s.red += HorizontalSum64(red);
        s.green += HorizontalSum64(green);
        s.blue += HorizontalSum64(blue);
    }
};

// The four values of 16 blocks from source column x with the negative
// applied (m all ones), and the raw sums of their sites that `keep` leaves on
// (the blue row's only with countBottom). `split` is the level's even/odd
// split of 32 source bytes.
struct Blocks16 {
    __m128i g, r, bt, bb;
};
template <class Split>
[[gnu::always_inline]] static inline Blocks16 Demosaic16(Split split, const u8* up, const u8* r0,
                                                         const u8* r1, int x, __m128i keep,
                                                         bool countBottom, __m128i m,
                                                         Sums128& sums) {
    const __m128i zero = _mm_setzero_si128();
    __m128i gA, rA, bB, gB, bU, unused;
    split(r0 + x, gA, rA);
    split(r1 + x, bB, gB);
    split(up + x, bU, unused);
    sums.green = _mm_add_epi64(sums.green, _mm_sad_epu8(_mm_and_si128(gA, keep), zero));
    sums.red = _mm_add_epi64(sums.red, _mm_sad_epu8(_mm_and_si128(rA, keep), zero));
    if (countBottom) {
        sums.blue = _mm_add_epi64(sums.blue, _mm_sad_epu8(_mm_and_si128(bB, keep), zero));
        sums.green = _mm_add_epi64(sums.green, _mm_sad_epu8(_mm_and_si128(gB, keep), zero));
    }
    // Truncating average: the rounding one minus the dropped low bit.
    const __m128i g =
        _mm_sub_epi8(_mm_avg_epu8(gA, gB), _mm_and_si128(_mm_xor_si128(gA, gB), _mm_set1_epi8(1)));
    return {_mm_xor_si128(g, m), _mm_xor_si128(rA, m), _mm_xor_si128(bU, m), _mm_xor_si128(bB, m)};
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
