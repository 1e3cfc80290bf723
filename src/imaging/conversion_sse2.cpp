// The SSE2 level: the planes of a row pair, the grey effect on them and the
// raw sums. SSE2 is the baseline of every x86 build; compiled with -msse2.
#include "imaging/conversion_internal.h"

#ifdef QZ_X86_SIMD
#include "imaging/conversion_sse2_inl.h"

namespace qz::conversion {

// Returns the number of blocks done; a row of at least one group is done
// whole, its last group overlapping the one before (the same values are
// computed again, and the sums skip the overlapped lanes). Shorter rows are
// the scalar tail's.
int ComputeSse2(const u8* up, const u8* r0, const u8* r1, int k0, int n, bool negative,
                bool countBottom, Planes& p, Sums3& s) {
    const __m128i m = negative ? _mm_set1_epi8(static_cast<char>(0xFF)) : _mm_setzero_si128();
    Sums128 sums;
    auto split = [](const u8* src, __m128i& even, __m128i& odd) { Deinterleave(src, even, odd); };
    auto store = [](u8* dst, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v); };
    const int done = Groups16(n, [&](int i, __m128i keep) {
        const Blocks16 v = Demosaic16(split, up, r0, r1, 2 * (k0 + i), keep, countBottom, m, sums);
        store(p.g + i, v.g);
        store(p.r + i, v.r);
        store(p.bt + i, v.bt);
        store(p.bb + i, v.bb);
    });
    sums.AddTo(s);
    return done;
}

int GreySse2(Planes& p, int n) {
    int i = 0;
    for (; i + kGroup <= n; i += kGroup) {
        const __m128i g = _mm_load_si128(reinterpret_cast<const __m128i*>(p.g + i));
        const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(p.r + i));
        const __m128i bt = _mm_load_si128(reinterpret_cast<const __m128i*>(p.bt + i));
        const __m128i bb = _mm_load_si128(reinterpret_cast<const __m128i*>(p.bb + i));
        _mm_store_si128(reinterpret_cast<__m128i*>(p.bt + i), Grey16(bt, g, r));
        _mm_store_si128(reinterpret_cast<__m128i*>(p.bb + i), Grey16(bb, g, r));
    }
    return i;
}

int SumRowColumnsSse2(const u8* row, int width, u64* even, u64* odd) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    __m128i sumEven = zero, sumOdd = zero;
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        sumEven = _mm_add_epi64(sumEven, _mm_sad_epu8(_mm_and_si128(v, low), zero));
        sumOdd = _mm_add_epi64(sumOdd, _mm_sad_epu8(_mm_srli_epi16(v, 8), zero));
    }
    *even += HorizontalSum64(sumEven);
    *odd += HorizontalSum64(sumOdd);
    return x;
}

int SumBytesSse2(const u8* bytes, int n, u64* sum) {
    __m128i acc = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= n; x += 16)
        acc = _mm_add_epi64(
            acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + x)),
                              _mm_setzero_si128()));
    *sum += HorizontalSum64(acc);
    return x;
}

void FenceStreamedStores() { _mm_sfence(); }

}  // namespace qz::conversion

#endif  // QZ_X86_SIMD
