// The SSSE3 level: the emission of 24-bit rows with pshufb and the fused
// chain for frames without table effects. Compiled with -mssse3, and only
// called on processors that have it.
#include "imaging/conversion_internal.h"

#ifdef QZ_X86_SIMD
#include <tmmintrin.h>

#include "imaging/conversion_sse2_inl.h"

namespace qz::conversion {

// 16 grey pixels to 48 bytes.
struct MonoMasks {
    alignas(16) u8 m[3][16];
};
constexpr MonoMasks MakeMonoMasks() {
    MonoMasks masks{};
    for (int n = 0; n < 48; ++n) masks.m[n / 16][n % 16] = static_cast<u8>(n / 3);
    return masks;
}
constexpr MonoMasks kMonoMasks = MakeMonoMasks();

static inline __m128i Load(const u8* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
static inline __m128i LoadU(const u8* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
static inline void Store(u8* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

static inline void Emit8(u8* dst, __m128i a, __m128i b) {
    Store(dst, _mm_shuffle_epi8(a, Load(kDwordMasks.m[0])));
    Store(dst + 16, _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 8), Load(kDwordMasks.m[1])));
    Store(dst + 32, _mm_shuffle_epi8(b, Load(kDwordMasks.m[2])));
}

// 16 blocks (B, G, R already in output order) to 96 bytes.
static inline void Emit16(u8* dst, __m128i b, __m128i g, __m128i r) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
    const __m128i rLo = _mm_unpacklo_epi8(r, zero), rHi = _mm_unpackhi_epi8(r, zero);
    Emit8(dst, _mm_unpacklo_epi16(bgLo, rLo), _mm_unpackhi_epi16(bgLo, rLo));
    Emit8(dst + 48, _mm_unpacklo_epi16(bgHi, rHi), _mm_unpackhi_epi16(bgHi, rHi));
}

static inline void EmitGrey16(u8* dst, __m128i v) {
    for (int piece = 0; piece < 6; ++piece)
        Store(dst + 16 * piece, _mm_shuffle_epi8(v, Load(kGreyMasks.m[piece])));
}

// Where the 16 blocks from block k on go in an output row.
static inline u8* GroupTarget(const ColorJob& job, u8* row, int k) {
    return job.mirror ? row + 3 * (job.width - 2 - 2 * (k + kGroup - 1)) : row + 6 * k;
}

// Writes 'n' blocks of planes (b, g, r) of one output row; returns the
// blocks done (multiple of kGroup).
int EmitRowSsse3(const ColorJob& job, u8* row, int k0, int n, const u8* b, const u8* g,
                 const u8* r) {
    const __m128i rev = Load(kReverse);
    auto group = [&](int i) {
        __m128i vb = LoadU(b + i), vg = LoadU(g + i), vr = LoadU(r + i);
        if (job.mirror) {
            vb = _mm_shuffle_epi8(vb, rev);
            vg = _mm_shuffle_epi8(vg, rev);
            vr = _mm_shuffle_epi8(vr, rev);
        }
        u8* dst = GroupTarget(job, row, k0 + i);
        if (b == g)
            EmitGrey16(dst, vb);
        else
            Emit16(dst, vb, vg, vr);
    };
    int i = 0;
    for (; i + kGroup <= n; i += kGroup) group(i);
    // The last group overlaps the one before and writes its bytes again.
    if (i < n && n >= kGroup) {
        group(n - kGroup);
        i = n;
    }
    return i;
}

// Even and odd bytes of 32 source bytes.
static inline void DeinterleaveSsse3(const u8* src, __m128i& even, __m128i& odd) {
    const __m128i split = Load(kEvenOdd);
    const __m128i lo =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), split);
    const __m128i hi =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)), split);
    even = _mm_unpacklo_epi64(lo, hi);
    odd = _mm_unpackhi_epi64(lo, hi);
}

// The whole chain in registers for frames without table effects: demosaic,
// sums, negative, grey, mirror and emission, 16 blocks at a time. Returns the
// blocks done.
int ConvertPairFusedSsse3(const ColorJob& job, const u8* up, const u8* r0, const u8* r1, u8* outTop,
                          u8* outBottom, Sums3& s) {
    const int blocks = job.width / 2;
    const bool bottom = outBottom != nullptr;
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    const __m128i m = job.negative ? _mm_set1_epi8(static_cast<char>(0xFF)) : zero;
    const __m128i rev = Load(kReverse);
    __m128i sumR = zero, sumG = zero, sumB = zero;
    auto group = [&](int k, __m128i keep) {
        const int x = 2 * k;
        __m128i gA, rA, bB, gB, bU, unused;
        DeinterleaveSsse3(r0 + x, gA, rA);
        DeinterleaveSsse3(r1 + x, bB, gB);
        DeinterleaveSsse3(up + x, bU, unused);
        sumG = _mm_add_epi64(sumG, _mm_sad_epu8(_mm_and_si128(gA, keep), zero));
        sumR = _mm_add_epi64(sumR, _mm_sad_epu8(_mm_and_si128(rA, keep), zero));
        if (bottom) {
            sumB = _mm_add_epi64(sumB, _mm_sad_epu8(_mm_and_si128(bB, keep), zero));
            sumG = _mm_add_epi64(sumG, _mm_sad_epu8(_mm_and_si128(gB, keep), zero));
        }
        __m128i g = _mm_sub_epi8(_mm_avg_epu8(gA, gB), _mm_and_si128(_mm_xor_si128(gA, gB), one));
        g = _mm_xor_si128(g, m);
        __m128i r = _mm_xor_si128(rA, m);
        __m128i bt = _mm_xor_si128(bU, m);
        __m128i bb = _mm_xor_si128(bB, m);
        u8* top = GroupTarget(job, outTop, k);
        u8* low = bottom ? GroupTarget(job, outBottom, k) : nullptr;
        if (job.grey) {
            bt = Grey16(bt, g, r);
            if (job.mirror) bt = _mm_shuffle_epi8(bt, rev);
            EmitGrey16(top, bt);
            if (bottom) {
                bb = Grey16(bb, g, r);
                if (job.mirror) bb = _mm_shuffle_epi8(bb, rev);
                EmitGrey16(low, bb);
            }
        } else {
            if (job.mirror) {
                g = _mm_shuffle_epi8(g, rev);
                r = _mm_shuffle_epi8(r, rev);
                bt = _mm_shuffle_epi8(bt, rev);
                bb = _mm_shuffle_epi8(bb, rev);
            }
            Emit16(top, bt, g, r);
            if (bottom) Emit16(low, bb, g, r);
        }
    };
    const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
    int k = 0;
    for (; k + kGroup <= blocks; k += kGroup) group(k, all);
    // The last group overlaps the one before: its pixels are written again
    // with the same values, its overlapped samples are not summed twice.
    if (k < blocks && blocks >= kGroup) {
        group(blocks - kGroup, TailMask(k - (blocks - kGroup)));
        k = blocks;
    }
    s.red += HorizontalSum64(sumR);
    s.green += HorizontalSum64(sumG);
    s.blue += HorizontalSum64(sumB);
    return k;
}

int EmitMonoSsse3(u8* row, const u8* src, int width, bool mirror, int n) {
    const __m128i m0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kMonoMasks.m[0]));
    const __m128i m1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kMonoMasks.m[1]));
    const __m128i m2 = _mm_load_si128(reinterpret_cast<const __m128i*>(kMonoMasks.m[2]));
    const __m128i rev = _mm_load_si128(reinterpret_cast<const __m128i*>(kReverse));
    auto group = [&](int x) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
        u8* dst = row + 3 * x;
        if (mirror) {
            v = _mm_shuffle_epi8(v, rev);
            dst = row + 3 * (width - 16 - x);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, m0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_shuffle_epi8(v, m1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_shuffle_epi8(v, m2));
    };
    int x = 0;
    for (; x + 16 <= n; x += 16) group(x);
    if (x < n && n >= 16) {  // overlapping last group
        group(n - 16);
        x = n;
    }
    return x;
}

}  // namespace qz::conversion

#endif  // QZ_X86_SIMD
