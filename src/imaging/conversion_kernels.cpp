#include "imaging/conversion_kernels.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "settings/parameter_records.h"

#if defined(__x86_64__) || defined(__i386__)
#define QZ_X86_SIMD 1
#include <emmintrin.h>
#include <tmmintrin.h>
#include <cpuid.h>
#include <immintrin.h>
#endif

// How the colour conversion is organised.
//
// With the neighbour rules of the demosaic, the two pixels 2k and 2k + 1 of a
// row come out identical, and rows 2j and 2j + 1 share green and red; only
// blue differs (row 2j takes it from row 2j - 1, row 2j + 1 from itself). So
// the frame is walked by row pairs, and for each 2 x 2 block the four values
// G = (P[2j][2k] + P[2j+1][2k+1]) >> 1, R = P[2j][2k+1], Bt = P[2j-1][2k] and
// Bb = P[2j+1][2k] are computed once into small planes; the per-pixel effects
// run on the planes, and each plane entry is finally written as two pixels.
// The mirrored edges fit the same scheme: for row 0 the upper row is row 1;
// the last row of an odd height is a pair whose lower row is row H - 2; the
// last column of an odd width pairs column W - 1 with column W - 2.

namespace qz {
namespace {

constexpr int kChunkBlocks = 64;  // blocks per plane chunk (128 pixels)
constexpr int kGroup = 16;        // blocks per SIMD group

inline u8 Grey(unsigned b, unsigned g, unsigned r) {
    return static_cast<u8>((7472u * b + 38469u * g + 19595u * r) >> 16);
}

struct Planes {
    alignas(16) u8 g[kChunkBlocks];
    alignas(16) u8 r[kChunkBlocks];
    alignas(16) u8 bt[kChunkBlocks];
    alignas(16) u8 bb[kChunkBlocks];
};

struct ColorJob {
    const u8* raw;
    int width;
    int height;
    u8* out;
    int stride;
    bool mirror;
    bool flip;
    bool negative;
    bool grey;
    bool map;  // gamma and/or tone
    bool saturation;
    const u8* sat;
    // Gamma/tone folded into the saturation table, S'[g][c] = S[L[g]][L[c]],
    // when both are on (and grey is off); null otherwise.
    const u8* composite;
    SimdLevel level;
    bool stream;              // output stores go past the caches
    alignas(16) u8 lut[256];  // gamma, then tone, as enabled
};

struct Sums3 {
    u64 red = 0;
    u64 green = 0;
    u64 blue = 0;
};

// ---- one pixel, the full chain (edges and tails) ----------------------------

struct Bgr {
    u8 b, g, r;
};

inline Bgr PixelEffects(const ColorJob& job, u8 b, u8 g, u8 r) {
    if (job.negative) {
        b = static_cast<u8>(255 - b);
        g = static_cast<u8>(255 - g);
        r = static_cast<u8>(255 - r);
    }
    if (job.grey) b = g = r = Grey(b, g, r);
    if (job.map) {
        b = job.lut[b];
        g = job.lut[g];
        r = job.lut[r];
    }
    if (job.saturation) {
        const u8* row = job.sat + g * 256;
        b = row[b];
        r = row[r];
    }
    return {b, g, r};
}

inline void Put(u8* p, Bgr v) {
    p[0] = v.b;
    p[1] = v.g;
    p[2] = v.r;
}

// ---- planes: compute ------------------------------------------------------------

void ComputeScalar(const u8* up, const u8* r0, const u8* r1, int k0, int from, int n, bool negative,
                   bool countBottom, Planes& p, Sums3& s) {
    const u8 m = negative ? 0xFF : 0x00;
    for (int i = from; i < n; ++i) {
        const int x = 2 * (k0 + i);
        const u8 gA = r0[x], rA = r0[x + 1];
        const u8 bB = r1[x], gB = r1[x + 1];
        s.green += gA;
        s.red += rA;
        if (countBottom) {
            s.blue += bB;
            s.green += gB;
        }
        p.g[i] = static_cast<u8>(((gA + gB) >> 1) ^ m);
        p.r[i] = static_cast<u8>(rA ^ m);
        p.bt[i] = static_cast<u8>(up[x] ^ m);
        p.bb[i] = static_cast<u8>(bB ^ m);
    }
}

#ifdef QZ_X86_SIMD
// Even and odd bytes of 32 source bytes.
inline void Deinterleave(const u8* src, __m128i& even, __m128i& odd) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i mask = _mm_set1_epi16(0x00FF);
    even = _mm_packus_epi16(_mm_and_si128(lo, mask), _mm_and_si128(hi, mask));
    odd = _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8));
}

inline u64 HorizontalSum64(__m128i v) {
    alignas(16) u64 lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return lanes[0] + lanes[1];
}

// Lanes below 'overlap' zero, the others all ones: the sum mask of a last
// group that overlaps the one before it.
alignas(16) constexpr u8 kTailMask[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline __m128i TailMask(int overlap) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailMask + 16 - overlap));
}

// Returns the number of blocks done; a row of at least one group is done
// whole, its last group overlapping the one before (the same values are
// computed again, and the sums skip the overlapped lanes). Shorter rows are
// the scalar tail's.
int ComputeSse2(const u8* up, const u8* r0, const u8* r1, int k0, int n, bool negative,
                bool countBottom, Planes& p, Sums3& s) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    const __m128i m = negative ? _mm_set1_epi8(static_cast<char>(0xFF)) : zero;
    __m128i sumR = zero, sumG = zero, sumB = zero;
    auto group = [&](int i, __m128i keep) {
        const int x = 2 * (k0 + i);
        __m128i gA, rA, bB, gB, bU, unused;
        Deinterleave(r0 + x, gA, rA);
        Deinterleave(r1 + x, bB, gB);
        Deinterleave(up + x, bU, unused);
        sumG = _mm_add_epi64(sumG, _mm_sad_epu8(_mm_and_si128(gA, keep), zero));
        sumR = _mm_add_epi64(sumR, _mm_sad_epu8(_mm_and_si128(rA, keep), zero));
        if (countBottom) {
            sumB = _mm_add_epi64(sumB, _mm_sad_epu8(_mm_and_si128(bB, keep), zero));
            sumG = _mm_add_epi64(sumG, _mm_sad_epu8(_mm_and_si128(gB, keep), zero));
        }
        // Truncating average: the rounding one minus the dropped low bit.
        const __m128i g =
            _mm_sub_epi8(_mm_avg_epu8(gA, gB), _mm_and_si128(_mm_xor_si128(gA, gB), one));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p.g + i), _mm_xor_si128(g, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p.r + i), _mm_xor_si128(rA, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p.bt + i), _mm_xor_si128(bU, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p.bb + i), _mm_xor_si128(bB, m));
    };
    const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
    int i = 0;
    for (; i + kGroup <= n; i += kGroup) group(i, all);
    if (i < n && n >= kGroup) {
        group(n - kGroup, TailMask(i - (n - kGroup)));
        i = n;
    }
    s.red += HorizontalSum64(sumR);
    s.green += HorizontalSum64(sumG);
    s.blue += HorizontalSum64(sumB);
    return i;
}

// Grey of 8 pixels held as 16-bit lanes.
inline __m128i Grey8(__m128i b, __m128i g, __m128i r) {
    const __m128i wBR = _mm_set1_epi32((19595 << 16) | 7472);
    const __m128i wGG = _mm_set1_epi32((19235 << 16) | 19234);  // 19234 + 19235 = 38469
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(b, r), wBR),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(g, g), wGG));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(b, r), wBR),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(g, g), wGG));
    return _mm_packs_epi32(_mm_srli_epi32(lo, 16), _mm_srli_epi32(hi, 16));
}

inline __m128i Grey16(__m128i b, __m128i g, __m128i r) {
    const __m128i z = _mm_setzero_si128();
    const __m128i lo =
        Grey8(_mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(g, z), _mm_unpacklo_epi8(r, z));
    const __m128i hi =
        Grey8(_mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(g, z), _mm_unpackhi_epi8(r, z));
    return _mm_packus_epi16(lo, hi);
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

// ---- SSSE3 emission ---------------------------------------------------------------

// Each block becomes six bytes B G R B G R. The planes are first widened to
// B G R 0 dwords (four blocks per vector); three pshufb then write 48 bytes
// from two such vectors, the middle one through palignr.
struct DwordMasks {
    alignas(16) u8 m[3][16];
};
constexpr DwordMasks MakeDwordMasks() {
    DwordMasks masks{};
    const int firstBlock[3] = {0, 2, 4};  // first dword of each piece's source
    for (int piece = 0; piece < 3; ++piece)
        for (int i = 0; i < 16; ++i) {
            const int n = 16 * piece + i;
            const int block = n / 6;
            const int channel = (n % 6) % 3;
            masks.m[piece][i] = static_cast<u8>(4 * (block - firstBlock[piece]) + channel);
        }
    return masks;
}
constexpr DwordMasks kDwordMasks = MakeDwordMasks();

// A grey block is six equal bytes: 16 blocks fill 96 bytes.
struct GreyMasks {
    alignas(16) u8 m[6][16];
};
constexpr GreyMasks MakeGreyMasks() {
    GreyMasks masks{};
    for (int n = 0; n < 96; ++n) masks.m[n / 16][n % 16] = static_cast<u8>(n / 6);
    return masks;
}
constexpr GreyMasks kGreyMasks = MakeGreyMasks();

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

alignas(16) constexpr u8 kReverse[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
alignas(16) constexpr u8 kEvenOdd[16] = {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15};

#define QZ_SSSE3 __attribute__((target("ssse3")))

QZ_SSSE3 inline __m128i Load(const u8* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
QZ_SSSE3 inline __m128i LoadU(const u8* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
QZ_SSSE3 inline void Store(u8* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

QZ_SSSE3 inline void Emit8(u8* dst, __m128i a, __m128i b) {
    Store(dst, _mm_shuffle_epi8(a, Load(kDwordMasks.m[0])));
    Store(dst + 16, _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 8), Load(kDwordMasks.m[1])));
    Store(dst + 32, _mm_shuffle_epi8(b, Load(kDwordMasks.m[2])));
}

// 16 blocks (B, G, R already in output order) to 96 bytes.
QZ_SSSE3 inline void Emit16(u8* dst, __m128i b, __m128i g, __m128i r) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
    const __m128i rLo = _mm_unpacklo_epi8(r, zero), rHi = _mm_unpackhi_epi8(r, zero);
    Emit8(dst, _mm_unpacklo_epi16(bgLo, rLo), _mm_unpackhi_epi16(bgLo, rLo));
    Emit8(dst + 48, _mm_unpacklo_epi16(bgHi, rHi), _mm_unpackhi_epi16(bgHi, rHi));
}

QZ_SSSE3 inline void EmitGrey16(u8* dst, __m128i v) {
    for (int piece = 0; piece < 6; ++piece)
        Store(dst + 16 * piece, _mm_shuffle_epi8(v, Load(kGreyMasks.m[piece])));
}

// Where the 16 blocks from block k on go in an output row.
inline u8* GroupTarget(const ColorJob& job, u8* row, int k) {
    return job.mirror ? row + 3 * (job.width - 2 - 2 * (k + kGroup - 1)) : row + 6 * k;
}

// Writes 'n' blocks of planes (b, g, r) of one output row; returns the
// blocks done (multiple of kGroup).
QZ_SSSE3 int EmitRowSsse3(const ColorJob& job, u8* row, int k0, int n, const u8* b, const u8* g,
                          const u8* r) {
    const __m128i rev = Load(kReverse);
    auto group = [&](int i) QZ_SSSE3 {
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
QZ_SSSE3 inline void DeinterleaveSsse3(const u8* src, __m128i& even, __m128i& odd) {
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
QZ_SSSE3 int ConvertPairFusedSsse3(const ColorJob& job, const u8* up, const u8* r0, const u8* r1,
                                   u8* outTop, u8* outBottom, Sums3& s) {
    const int blocks = job.width / 2;
    const bool bottom = outBottom != nullptr;
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    const __m128i m = job.negative ? _mm_set1_epi8(static_cast<char>(0xFF)) : zero;
    const __m128i rev = Load(kReverse);
    __m128i sumR = zero, sumG = zero, sumB = zero;
    auto group = [&](int k, __m128i keep) QZ_SSSE3 {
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

QZ_SSSE3 int EmitMonoSsse3(u8* row, const u8* src, int width, bool mirror, int n) {
    const __m128i m0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kMonoMasks.m[0]));
    const __m128i m1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kMonoMasks.m[1]));
    const __m128i m2 = _mm_load_si128(reinterpret_cast<const __m128i*>(kMonoMasks.m[2]));
    const __m128i rev = _mm_load_si128(reinterpret_cast<const __m128i*>(kReverse));
    auto group = [&](int x) QZ_SSSE3 {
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

// ---- AVX2 -------------------------------------------------------------------------

// The table effects on the first n entries of the planes (below).
void TableStages(const ColorJob& job, Planes& p, int n);

#define QZ_AVX2 __attribute__((target("avx2")))

// Held by each AVX2 function the narrower code calls: it clears the upper
// halves of the vector registers on every way out. The compiler does not
// always (not after a part has run out of line with vector arguments, not in
// unoptimised builds), and left in use they make every SSE instruction after
// the conversion (the host's own code, a codec's) up to three times slower.
struct ClearUpperOnExit {
    QZ_AVX2 ~ClearUpperOnExit() { _mm256_zeroupper(); }
};

// 32 blocks in one vector are held as the qwords [0-7, 16-23 | 8-15, 24-31]:
// the order the in-lane even/odd split of 64 source bytes gives, and the one
// the in-lane widening of the emission turns into runs of consecutive blocks.
constexpr int kWide = 32;

QZ_AVX2 inline __m256i LoadU32(const u8* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QZ_AVX2 inline __m256i Broadcast16(const u8* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// A streamed store goes past the caches: a 32-byte aligned target takes the
// vector at once, a 16-byte aligned one (as the samples of heap allocators,
// and every other row of a 752-pixel image) its two halves; anything else
// (a row's overlapping last group, a row that starts off the alignment) is
// written through the caches.
QZ_AVX2 inline void Store32(u8* p, __m256i v, bool stream) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    if (stream && (at & 31) == 0) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
    } else if (stream && (at & 15) == 0) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
        _mm_stream_si128(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(v, 1));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
}

QZ_AVX2 inline void DeinterleaveAvx2(const u8* src, __m256i& even, __m256i& odd) {
    const __m256i split = Broadcast16(kEvenOdd);
    const __m256i a = _mm256_shuffle_epi8(LoadU32(src), split);
    const __m256i b = _mm256_shuffle_epi8(LoadU32(src + 32), split);
    even = _mm256_unpacklo_epi64(a, b);
    odd = _mm256_unpackhi_epi64(a, b);
}

// Natural block order to the vector order and back (the swap is its own inverse).
QZ_AVX2 inline __m256i SwapMiddle(__m256i v) { return _mm256_permute4x64_epi64(v, 0xD8); }

alignas(16) constexpr u8 kReverseQwords[16] = {7,  6,  5,  4,  3,  2,  1, 0,
                                               15, 14, 13, 12, 11, 10, 9, 8};

// The 32 blocks in reverse order, in the vector order.
QZ_AVX2 inline __m256i Reverse32(__m256i v) {
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, Broadcast16(kReverseQwords)), 0x1B);
}

struct WideTail {
    u8 m[64];
};
constexpr WideTail MakeWideTail() {
    WideTail t{};
    for (int i = 32; i < 64; ++i) t.m[i] = 0xFF;
    return t;
}
constexpr WideTail kWideTail = MakeWideTail();
QZ_AVX2 inline __m256i TailMask32(int overlap) {
    return SwapMiddle(LoadU32(kWideTail.m + 32 - overlap));
}

QZ_AVX2 inline u64 HorizontalSum256(__m256i v) {
    alignas(32) u64 lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

QZ_AVX2 inline __m256i Grey16x2(__m256i b, __m256i g, __m256i r) {
    const __m256i wBR = _mm256_set1_epi32((19595 << 16) | 7472);
    const __m256i wGG = _mm256_set1_epi32((19235 << 16) | 19234);
    const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b, r), wBR),
                                        _mm256_madd_epi16(_mm256_unpacklo_epi16(g, g), wGG));
    const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b, r), wBR),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(g, g), wGG));
    return _mm256_packs_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
}

// Grey of 32 blocks; every step stays in its lane, so any block order holds.
QZ_AVX2 inline __m256i Grey32(__m256i b, __m256i g, __m256i r) {
    const __m256i z = _mm256_setzero_si256();
    const __m256i lo = Grey16x2(_mm256_unpacklo_epi8(b, z), _mm256_unpacklo_epi8(g, z),
                                _mm256_unpacklo_epi8(r, z));
    const __m256i hi = Grey16x2(_mm256_unpackhi_epi8(b, z), _mm256_unpackhi_epi8(g, z),
                                _mm256_unpackhi_epi8(r, z));
    return _mm256_packus_epi16(lo, hi);
}

// 32 blocks (B, G, R in output order, vector order) to 192 bytes. Each lane
// widens its 8 blocks per half to B G R 0 dwords and shuffles them into 48
// bytes as the SSSE3 emission does; lane 0 holds blocks 0-7 and lane 1
// blocks 8-15 (16-23 and 24-31 for the upper half), so the three 16-byte
// pieces of both lanes recombine into 96 consecutive bytes.
QZ_AVX2 inline void Emit32(u8* dst, __m256i b, __m256i g, __m256i r, bool stream) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i m0 = Broadcast16(kDwordMasks.m[0]);
    const __m256i m1 = Broadcast16(kDwordMasks.m[1]);
    const __m256i m2 = Broadcast16(kDwordMasks.m[2]);
    auto half = [&](u8* out, __m256i bg, __m256i rz) QZ_AVX2 {
        const __m256i d0 = _mm256_unpacklo_epi16(bg, rz), d1 = _mm256_unpackhi_epi16(bg, rz);
        const __m256i x0 = _mm256_shuffle_epi8(d0, m0);
        const __m256i x1 = _mm256_shuffle_epi8(_mm256_alignr_epi8(d1, d0, 8), m1);
        const __m256i x2 = _mm256_shuffle_epi8(d1, m2);
        Store32(out, _mm256_permute2x128_si256(x0, x1, 0x20), stream);
        Store32(out + 32, _mm256_permute2x128_si256(x2, x0, 0x30), stream);
        Store32(out + 64, _mm256_permute2x128_si256(x1, x2, 0x31), stream);
    };
    half(dst, _mm256_unpacklo_epi8(b, g), _mm256_unpacklo_epi8(r, zero));
    half(dst + 96, _mm256_unpackhi_epi8(b, g), _mm256_unpackhi_epi8(r, zero));
}

// 32 grey blocks (vector order) to 192 bytes of six equal bytes each.
QZ_AVX2 inline void EmitGrey32(u8* dst, __m256i v, bool stream) {
    const __m256i natural = SwapMiddle(v);
    const __m256i lo = _mm256_permute2x128_si256(natural, natural, 0x00);
    const __m256i hi = _mm256_permute2x128_si256(natural, natural, 0x11);
    for (int piece = 0; piece < 3; ++piece) {
        const __m256i mask = LoadU32(kGreyMasks.m[2 * piece]);
        Store32(dst + 32 * piece, _mm256_shuffle_epi8(lo, mask), stream);
        Store32(dst + 96 + 32 * piece, _mm256_shuffle_epi8(hi, mask), stream);
    }
}

// Where the 32 blocks from block k on go in an output row.
inline u8* WideTarget(const ColorJob& job, u8* row, int k) {
    return job.mirror ? row + 3 * (job.width - 2 - 2 * (k + kWide - 1)) : row + 6 * k;
}

// The fused chain of ConvertPairFusedSsse3, 32 blocks at a time, with the
// table effects too: their lookups go through a scratch of planes in the
// first-level cache between the demosaic and the emission. Rows of fewer
// than 32 blocks are left to the narrower paths (returns 0).
QZ_AVX2 int ConvertPairFusedAvx2(const ColorJob& job, const u8* up, const u8* r0, const u8* r1,
                                 u8* outTop, u8* outBottom, Sums3& s) {
    const int blocks = job.width / 2;
    if (blocks < kWide) return 0;
    const ClearUpperOnExit clear;
    const bool bottom = outBottom != nullptr;
    const bool stream = job.stream;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    const __m256i m = job.negative ? _mm256_set1_epi8(static_cast<char>(0xFF)) : zero;
    const bool tables = job.map || job.saturation;
    Planes scratch;
    auto toScratch = [](u8* plane, __m256i v)
                         QZ_AVX2 { _mm256_storeu_si256(reinterpret_cast<__m256i*>(plane), v); };
    __m256i sumR = zero, sumG = zero, sumB = zero;
    // Inlined into its two calls: out of line, each group was a call with its
    // vectors passed through memory and its tests of the job's effects made
    // anew (a plain 5 MP frame took 0.40 against 0.30 ms).
    auto group = [&](int k, __m256i keep) __attribute__((always_inline)) QZ_AVX2 {
        const int x = 2 * k;
        __m256i gA, rA, bB, gB, bU, unused;
        DeinterleaveAvx2(r0 + x, gA, rA);
        DeinterleaveAvx2(r1 + x, bB, gB);
        DeinterleaveAvx2(up + x, bU, unused);
        sumG = _mm256_add_epi64(sumG, _mm256_sad_epu8(_mm256_and_si256(gA, keep), zero));
        sumR = _mm256_add_epi64(sumR, _mm256_sad_epu8(_mm256_and_si256(rA, keep), zero));
        if (bottom) {
            sumB = _mm256_add_epi64(sumB, _mm256_sad_epu8(_mm256_and_si256(bB, keep), zero));
            sumG = _mm256_add_epi64(sumG, _mm256_sad_epu8(_mm256_and_si256(gB, keep), zero));
        }
        __m256i g = _mm256_sub_epi8(_mm256_avg_epu8(gA, gB),
                                    _mm256_and_si256(_mm256_xor_si256(gA, gB), one));
        g = _mm256_xor_si256(g, m);
        __m256i r = _mm256_xor_si256(rA, m);
        __m256i bt = _mm256_xor_si256(bU, m);
        __m256i bb = _mm256_xor_si256(bB, m);
        u8* top = WideTarget(job, outTop, k);
        u8* low = bottom ? WideTarget(job, outBottom, k) : nullptr;
        if (job.grey) {
            bt = Grey32(bt, g, r);
            if (bottom) bb = Grey32(bb, g, r);
            if (tables) {
                // Every step is per entry, so the vector order of the blocks holds.
                toScratch(scratch.bt, bt);
                toScratch(scratch.bb, bb);
                TableStages(job, scratch, kWide);
                bt = LoadU32(scratch.bt);
                bb = LoadU32(scratch.bb);
            }
            if (job.mirror) bt = Reverse32(bt);
            EmitGrey32(top, bt, stream);
            if (bottom) {
                if (job.mirror) bb = Reverse32(bb);
                EmitGrey32(low, bb, stream);
            }
        } else {
            if (tables) {
                toScratch(scratch.g, g);
                toScratch(scratch.r, r);
                toScratch(scratch.bt, bt);
                toScratch(scratch.bb, bb);
                TableStages(job, scratch, kWide);
                g = LoadU32(scratch.g);
                r = LoadU32(scratch.r);
                bt = LoadU32(scratch.bt);
                bb = LoadU32(scratch.bb);
            }
            if (job.mirror) {
                g = Reverse32(g);
                r = Reverse32(r);
                bt = Reverse32(bt);
                bb = Reverse32(bb);
            }
            Emit32(top, bt, g, r, stream);
            if (bottom) Emit32(low, bb, g, r, stream);
        }
    };
    const __m256i all = _mm256_set1_epi8(static_cast<char>(0xFF));
    int k = 0;
    for (; k + kWide <= blocks; k += kWide) group(k, all);
    if (k < blocks) {
        group(blocks - kWide, TailMask32(k - (blocks - kWide)));
        k = blocks;
    }
    s.red += HorizontalSum256(sumR);
    s.green += HorizontalSum256(sumG);
    s.blue += HorizontalSum256(sumB);
    return k;
}

// The planes of ComputeSse2, 32 blocks at a time, in natural order; returns
// the blocks done (0 for fewer than 32).
QZ_AVX2 int ComputeAvx2(const u8* up, const u8* r0, const u8* r1, int k0, int n, bool negative,
                        bool countBottom, Planes& p, Sums3& s) {
    if (n < kWide) return 0;
    const ClearUpperOnExit clear;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    const __m256i m = negative ? _mm256_set1_epi8(static_cast<char>(0xFF)) : zero;
    __m256i sumR = zero, sumG = zero, sumB = zero;
    auto store = [](u8* dst, __m256i v) QZ_AVX2 {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), SwapMiddle(v));
    };
    auto group = [&](int i, __m256i keep) QZ_AVX2 {
        const int x = 2 * (k0 + i);
        __m256i gA, rA, bB, gB, bU, unused;
        DeinterleaveAvx2(r0 + x, gA, rA);
        DeinterleaveAvx2(r1 + x, bB, gB);
        DeinterleaveAvx2(up + x, bU, unused);
        sumG = _mm256_add_epi64(sumG, _mm256_sad_epu8(_mm256_and_si256(gA, keep), zero));
        sumR = _mm256_add_epi64(sumR, _mm256_sad_epu8(_mm256_and_si256(rA, keep), zero));
        if (countBottom) {
            sumB = _mm256_add_epi64(sumB, _mm256_sad_epu8(_mm256_and_si256(bB, keep), zero));
            sumG = _mm256_add_epi64(sumG, _mm256_sad_epu8(_mm256_and_si256(gB, keep), zero));
        }
        const __m256i g = _mm256_sub_epi8(_mm256_avg_epu8(gA, gB),
                                          _mm256_and_si256(_mm256_xor_si256(gA, gB), one));
        store(p.g + i, _mm256_xor_si256(g, m));
        store(p.r + i, _mm256_xor_si256(rA, m));
        store(p.bt + i, _mm256_xor_si256(bU, m));
        store(p.bb + i, _mm256_xor_si256(bB, m));
    };
    const __m256i all = _mm256_set1_epi8(static_cast<char>(0xFF));
    int i = 0;
    for (; i + kWide <= n; i += kWide) group(i, all);
    if (i < n) {
        group(n - kWide, TailMask32(i - (n - kWide)));
        i = n;
    }
    s.red += HorizontalSum256(sumR);
    s.green += HorizontalSum256(sumG);
    s.blue += HorizontalSum256(sumB);
    return i;
}

// Writes 'n' blocks of planes (b, g, r, natural order) of one output row;
// returns the blocks done (0 for fewer than 32).
QZ_AVX2 int EmitRowAvx2(const ColorJob& job, u8* row, int k0, int n, const u8* b, const u8* g,
                        const u8* r) {
    if (n < kWide) return 0;
    const ClearUpperOnExit clear;
    auto group = [&](int i) QZ_AVX2 {
        __m256i vb = SwapMiddle(LoadU32(b + i));
        if (job.mirror) vb = Reverse32(vb);
        u8* dst = WideTarget(job, row, k0 + i);
        if (b == g) {
            EmitGrey32(dst, vb, job.stream);
            return;
        }
        __m256i vg = SwapMiddle(LoadU32(g + i)), vr = SwapMiddle(LoadU32(r + i));
        if (job.mirror) {
            vg = Reverse32(vg);
            vr = Reverse32(vr);
        }
        Emit32(dst, vb, vg, vr, job.stream);
    };
    int i = 0;
    for (; i + kWide <= n; i += kWide) group(i);
    if (i < n) {
        group(n - kWide);
        i = n;
    }
    return i;
}

// 16 grey pixels become 48 bytes; 32 pixels three 32-byte stores, the middle
// one from both halves, each lane indexing its own 16 source bytes.
struct WideMonoMasks {
    u8 m[3][32];
};
constexpr WideMonoMasks MakeWideMonoMasks() {
    WideMonoMasks masks{};
    // First pixel each lane's source holds: both lanes pixels 0-15, then the
    // plain load (0-15 | 16-31), then both lanes 16-31.
    const int base[3][2] = {{0, 0}, {0, 16}, {16, 16}};
    for (int piece = 0; piece < 3; ++piece)
        for (int i = 0; i < 32; ++i)
            masks.m[piece][i] = static_cast<u8>((32 * piece + i) / 3 - base[piece][i / 16]);
    return masks;
}
constexpr WideMonoMasks kWideMonoMasks = MakeWideMonoMasks();

QZ_AVX2 int EmitMonoAvx2(u8* row, const u8* src, int width, bool mirror, int n, bool stream) {
    if (n < kWide) return 0;
    const ClearUpperOnExit clear;
    const __m256i m0 = LoadU32(kWideMonoMasks.m[0]);
    const __m256i m1 = LoadU32(kWideMonoMasks.m[1]);
    const __m256i m2 = LoadU32(kWideMonoMasks.m[2]);
    const __m256i rev = Broadcast16(kReverse);
    auto group = [&](int x) QZ_AVX2 {
        __m256i v = LoadU32(src + x);
        u8* dst = row + 3 * x;
        if (mirror) {
            v = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, rev), 0x4E);
            dst = row + 3 * (width - kWide - x);
        }
        const __m256i lo = _mm256_permute2x128_si256(v, v, 0x00);
        const __m256i hi = _mm256_permute2x128_si256(v, v, 0x11);
        Store32(dst, _mm256_shuffle_epi8(lo, m0), stream);
        Store32(dst + 32, _mm256_shuffle_epi8(v, m1), stream);
        Store32(dst + 64, _mm256_shuffle_epi8(hi, m2), stream);
    };
    int x = 0;
    for (; x + kWide <= n; x += kWide) group(x);
    if (x < n) {
        group(n - kWide);
        x = n;
    }
    return x;
}
#endif  // QZ_X86_SIMD

// ---- planes: effects --------------------------------------------------------------

void GreyScalar(Planes& p, int from, int n) {
    for (int i = from; i < n; ++i) {
        p.bt[i] = Grey(p.bt[i], p.g[i], p.r[i]);
        p.bb[i] = Grey(p.bb[i], p.g[i], p.r[i]);
    }
}

// The table stages work four plane entries at a time: the entries are read
// byte by byte (a load each, no shifting out of a wider word) and the four
// results are put together into one 32-bit store; the loop over the four is
// written out, so every shift is a constant. The planes are zeroed and padded
// to whole groups, so the last step may read and write past n. Locals
// throughout: byte stores may alias anything reached through 'job'.
inline void Store4(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// Per-byte map of every plane (of bt and bb only for grey planes).
void MapPlanes(const ColorJob& job, Planes& p, int n) {
    const u8* const lut = job.lut;
    u8* planes[4] = {p.bt, p.bb, p.g, p.r};
    const int count = job.grey ? 2 : 4;
    for (int k = 0; k < count; ++k) {
        u8* const plane = planes[k];
        for (int i = 0; i < n; i += 4) {
            u32 v = 0;
#pragma GCC unroll 4
            for (unsigned j = 0; j < 4; ++j) v |= static_cast<u32>(lut[plane[i + j]]) << (8 * j);
            Store4(plane + i, v);
        }
    }
}

// Blue and red move along their row of the saturation table (the row is the
// green value); green stays. Grey pixels sit on the diagonal, which maps
// every value to itself, so grey planes are left alone.
void SaturatePlanes(const ColorJob& job, Planes& p, int n) {
    const u8* const sat = job.sat;
    u8* const pg = p.g;
    u8* const pr = p.r;
    u8* const pt = p.bt;
    u8* const pb = p.bb;
    for (int i = 0; i < n; i += 4) {
        u32 ro = 0, to = 0, bo = 0;
#pragma GCC unroll 4
        for (unsigned j = 0; j < 4; ++j) {
            const u8* row = sat + pg[i + j] * 256;
            ro |= static_cast<u32>(row[pr[i + j]]) << (8 * j);
            to |= static_cast<u32>(row[pt[i + j]]) << (8 * j);
            bo |= static_cast<u32>(row[pb[i + j]]) << (8 * j);
        }
        Store4(pr + i, ro);
        Store4(pt + i, to);
        Store4(pb + i, bo);
    }
}

// Gamma/tone and saturation in one step through the composite table: green
// takes the map, blue and red the composite row of the unmapped green.
void CompositePlanes(const ColorJob& job, Planes& p, int n) {
    const u8* const lut = job.lut;
    const u8* const composite = job.composite;
    u8* const pg = p.g;
    u8* const pr = p.r;
    u8* const pt = p.bt;
    u8* const pb = p.bb;
    for (int i = 0; i < n; i += 4) {
        u32 go = 0, ro = 0, to = 0, bo = 0;
#pragma GCC unroll 4
        for (unsigned j = 0; j < 4; ++j) {
            const unsigned g = pg[i + j];
            const u8* row = composite + g * 256;
            go |= static_cast<u32>(lut[g]) << (8 * j);
            ro |= static_cast<u32>(row[pr[i + j]]) << (8 * j);
            to |= static_cast<u32>(row[pt[i + j]]) << (8 * j);
            bo |= static_cast<u32>(row[pb[i + j]]) << (8 * j);
        }
        Store4(pg + i, go);
        Store4(pr + i, ro);
        Store4(pt + i, to);
        Store4(pb + i, bo);
    }
}

void TableStages(const ColorJob& job, Planes& p, int n) {
    if (job.composite) {
        CompositePlanes(job, p, n);
    } else {
        if (job.map) MapPlanes(job, p, n);
        if (job.saturation && !job.grey) SaturatePlanes(job, p, n);
    }
}

// ---- planes: emission -------------------------------------------------------------

void EmitRowScalar(const ColorJob& job, u8* row, int k0, int from, int n, const u8* b, const u8* g,
                   const u8* r) {
    for (int i = from; i < n; ++i) {
        const int k = k0 + i;
        u8* dst = job.mirror ? row + 3 * (job.width - 2 - 2 * k) : row + 6 * k;
        const u8 px[6] = {b[i], g[i], r[i], b[i], g[i], r[i]};
        std::memcpy(dst, px, 6);
    }
}

void EmitRow(const ColorJob& job, u8* row, int k0, int n, const u8* b, const u8* g, const u8* r) {
    int done = 0;
#ifdef QZ_X86_SIMD
    if (job.level >= SimdLevel::Avx2) done = EmitRowAvx2(job, row, k0, n, b, g, r);
    if (done == 0 && job.level >= SimdLevel::Ssse3) done = EmitRowSsse3(job, row, k0, n, b, g, r);
#endif
    EmitRowScalar(job, row, k0, done, n, b, g, r);
}

// ---- one row pair -----------------------------------------------------------------

// Converts the row pair whose red row is r0 and blue row r1, with 'up' the row
// above r0 (its blue values go to the upper output row). outBottom null: only
// the upper row is written (last row of an odd height; r1 is then the row
// above and its samples are not counted).
void ConvertPair(const ColorJob& job, const u8* up, const u8* r0, const u8* r1, u8* outTop,
                 u8* outBottom, Sums3& sums) {
    const int blocks = job.width / 2;
    const bool countBottom = outBottom != nullptr;
    int first = 0;
#ifdef QZ_X86_SIMD
    if (job.level >= SimdLevel::Avx2)
        first = ConvertPairFusedAvx2(job, up, r0, r1, outTop, outBottom, sums);
    if (first == 0 && job.level >= SimdLevel::Ssse3 && !job.map && !job.saturation)
        first = ConvertPairFusedSsse3(job, up, r0, r1, outTop, outBottom, sums);
#endif
    Planes p{};  // whole groups are read from the planes, also past a short tail
    for (int k0 = first; k0 < blocks; k0 += kChunkBlocks) {
        const int n = blocks - k0 < kChunkBlocks ? blocks - k0 : kChunkBlocks;
        int done = 0;
#ifdef QZ_X86_SIMD
        if (job.level >= SimdLevel::Avx2)
            done = ComputeAvx2(up, r0, r1, k0, n, job.negative, countBottom, p, sums);
        if (done == 0 && job.level != SimdLevel::Scalar)
            done = ComputeSse2(up, r0, r1, k0, n, job.negative, countBottom, p, sums);
#endif
        ComputeScalar(up, r0, r1, k0, done, n, job.negative, countBottom, p, sums);
        if (job.grey) {
            int greyDone = 0;
#ifdef QZ_X86_SIMD
            if (job.level != SimdLevel::Scalar) greyDone = GreySse2(p, n);
#endif
            GreyScalar(p, greyDone, n);
        }
        TableStages(job, p, n);
        if (job.grey) {
            EmitRow(job, outTop, k0, n, p.bt, p.bt, p.bt);
            if (outBottom) EmitRow(job, outBottom, k0, n, p.bb, p.bb, p.bb);
        } else {
            EmitRow(job, outTop, k0, n, p.bt, p.g, p.r);
            if (outBottom) EmitRow(job, outBottom, k0, n, p.bb, p.g, p.r);
        }
    }
    if (job.width & 1) {
        // Last column of an odd width: its right neighbour is column W - 2.
        const int x = job.width - 1;
        const u8 gA = r0[x], gB = r1[x - 1];
        const u8 g = static_cast<u8>((gA + gB) >> 1);
        const u8 r = r0[x - 1];
        sums.green += gA;
        if (countBottom) sums.blue += r1[x];
        u8* top = outTop + 3 * (job.mirror ? 0 : x);
        Put(top, PixelEffects(job, up[x], g, r));
        if (outBottom) Put(outBottom + 3 * (job.mirror ? 0 : x), PixelEffects(job, r1[x], g, r));
    }
}

// Raw rows this far ahead of the conversion are asked for from memory. A frame
// fresh from the camera is not in this core's caches (another thread wrote
// it), and the processor's own prefetch alone left its conversion nearly
// twice as slow as that of a frame in the caches (5 MP: 0.50 against
// 0.29 ms; with the rows asked for 8 rows ahead, 0.30).
constexpr int kPrefetchRows = 8;

void PrefetchRows(const u8* raw, int width, int height, int y, int rows) {
    if (y + rows > height) return;
    const u8* from = raw + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
#ifdef QZ_X86_SIMD
    // Not __builtin_prefetch: the compiler takes a function of nothing but
    // prefetches for one without effect and drops its calls.
    for (std::size_t x = 0; x < bytes; x += 64) __asm__ volatile("prefetcht0 %0" : : "m"(from[x]));
#else
    (void)from;
    (void)bytes;
#endif
}

bool GeometryUsable(const u8* raw, int width, int height, const u8* out, int stride) {
    if (!raw || !out || width < 2 || height < 2) return false;
    // 3 * width must fit the stride; both stay far below the int range for
    // any real sensor, the guard keeps a bad width from overflowing.
    if (width > (1 << 24) || height > (1 << 24)) return false;
    return stride >= 3 * width;
}

void RunColor(const ColorJob& job, Sums3& s) {
    const int width = job.width, height = job.height;
    const std::size_t w = static_cast<std::size_t>(width);
    auto src = [&](int y) { return job.raw + static_cast<std::size_t>(y) * w; };
    auto dst = [&](int y) {
        const int oy = job.flip ? height - 1 - y : y;
        return job.out + static_cast<std::size_t>(oy) * static_cast<std::size_t>(job.stride);
    };
    for (int y = 0; y + 1 < height; y += 2) {
        const u8* up = y == 0 ? src(1) : src(y - 1);
        PrefetchRows(job.raw, width, height, y + kPrefetchRows, 2);
        ConvertPair(job, up, src(y), src(y + 1), dst(y), dst(y + 1), s);
    }
    if (height & 1) {
        const int y = height - 1;
        ConvertPair(job, src(y - 1), src(y), src(y - 1), dst(y), nullptr, s);
    }
}

// The composite table lives on this frame's stack only for the frames that
// use it (64 KiB, built once per frame in a fraction of the conversion).
__attribute__((noinline)) void RunColorComposite(ColorJob& job, Sums3& s) {
    alignas(16) u8 composite[256 * 256];
    for (int g = 0; g < 256; ++g) {
        const u8* row = job.sat + job.lut[g] * 256;
        u8* dst = composite + g * 256;
        for (int c = 0; c < 256; ++c) dst[c] = row[job.lut[c]];
    }
    job.composite = composite;
    RunColor(job, s);
    job.composite = nullptr;
}

}  // namespace

// The size of the largest cache the processor reports (the deterministic
// cache parameters, Intel's leaf or AMD's); 0 when it reports none.
std::size_t LastLevelCacheBytes() {
#ifdef QZ_X86_SIMD
    static const std::size_t bytes = [] {
        std::size_t largest = 0;
        unsigned a, b, c, d;
        const unsigned leaves[2] = {4u, 0x8000001Du};
        for (const unsigned leaf : leaves) {
            if (!__get_cpuid(leaf & 0x80000000u, &a, &b, &c, &d) || a < leaf) continue;
            for (unsigned sub = 0; sub < 16; ++sub) {
                __cpuid_count(leaf, sub, a, b, c, d);
                if ((a & 0x1F) == 0) break;  // no more caches
                const std::size_t ways = ((b >> 22) & 0x3FF) + 1, parts = ((b >> 12) & 0x3FF) + 1,
                                  line = (b & 0xFFF) + 1, sets = static_cast<std::size_t>(c) + 1;
                const std::size_t size = ways * parts * line * sets;
                if (size > largest) largest = size;
            }
        }
        return largest;
    }();
    return bytes;
#else
    return 0;
#endif
}

StoreMode StoresForTargets(std::size_t imageBytes, int buffers) {
    const std::size_t cache = LastLevelCacheBytes();
    const std::size_t count = buffers > 1 ? static_cast<std::size_t>(buffers) : 1;
    // Compared as image > (cache / 2) / count, which cannot overflow.
    return cache != 0 && imageBytes > cache / 2 / count ? StoreMode::Streamed : StoreMode::Cached;
}

namespace {

// Streamed stores pay off for an image that takes more than half of the
// last-level cache: beside the raw frame and whatever else the process keeps
// there, its lines would only push out the source and be written back to
// memory anyway, each after a read the store does not need. (A 5 MP image,
// 15.1 MB, in a 16 MiB cache: 0.9 ms streamed against 1.5 ms cached.) They
// are the AVX2 path's.
bool Streams(SimdLevel level, StoreMode mode, std::size_t imageBytes) {
    if (level < SimdLevel::Avx2 || mode == StoreMode::Cached) return false;
    if (mode == StoreMode::Streamed) return true;
    return StoresForTargets(imageBytes, 1) == StoreMode::Streamed;
}

// Streamed stores are weakly ordered: the fence makes them visible before the
// image is handed on.
void EndStreaming(bool streamed) {
#ifdef QZ_X86_SIMD
    if (streamed) _mm_sfence();
#else
    (void)streamed;
#endif
}

SimdLevel Resolve(SimdLevel wanted) {
    const SimdLevel supported = SupportedSimdLevel();
    if (wanted == SimdLevel::Best || static_cast<int>(wanted) > static_cast<int>(supported))
        return supported;
    return wanted;
}

}  // namespace

SimdLevel SupportedSimdLevel() {
#ifdef QZ_X86_SIMD
    static const SimdLevel level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
        if (__builtin_cpu_supports("ssse3")) return SimdLevel::Ssse3;
        return SimdLevel::Sse2;  // baseline of every build
    }();
    return level;
#else
    return SimdLevel::Scalar;
#endif
}

bool ConvertColorImage(const u8* raw, int width, int height, u8* out, int stride, u32 effectFlags,
                       const ConversionTables& tables, ColorSums* sums, SimdLevel level,
                       StoreMode stores) {
    if (!GeometryUsable(raw, width, height, out, stride)) return false;
    ColorJob job;
    job.raw = raw;
    job.width = width;
    job.height = height;
    job.out = out;
    job.stride = stride;
    job.mirror = (effectFlags & EFFECT_MIRROR) != 0;
    job.flip = (effectFlags & EFFECT_FLIP) != 0;
    job.negative = (effectFlags & EFFECT_NEGATIVE) != 0;
    job.grey = (effectFlags & EFFECT_GREY) != 0;
    const bool gamma = (effectFlags & EFFECT_GAMMA) != 0;
    const bool tone = (effectFlags & (EFFECT_BRIGHTNESS | EFFECT_CONTRAST)) != 0;
    job.map = gamma || tone;
    job.saturation = (effectFlags & EFFECT_SATURATION) != 0;
    job.sat = tables.saturation;
    job.level = Resolve(level);
    job.stream = Streams(job.level, stores,
                         static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
    if ((gamma && !tables.gamma) || (tone && !tables.tone) ||
        (job.saturation && !tables.saturation))
        return false;
    // Gamma and tone are per-byte maps applied one after the other: one table.
    for (int v = 0; v < 256; ++v) {
        u8 b = static_cast<u8>(v);
        if (gamma) b = tables.gamma[b];
        if (tone) b = tables.tone[b];
        job.lut[v] = b;
    }

    job.composite = nullptr;
    Sums3 s;
    if (job.map && job.saturation && !job.grey)
        RunColorComposite(job, s);
    else
        RunColor(job, s);
    EndStreaming(job.stream);

    if (sums) {
        const u64 evenRows = static_cast<u64>((height + 1) / 2),
                  oddRows = static_cast<u64>(height / 2);
        const u64 evenCols = static_cast<u64>((width + 1) / 2),
                  oddCols = static_cast<u64>(width / 2);
        sums->red = s.red;
        sums->green = s.green;
        sums->blue = s.blue;
        sums->redCount = evenRows * oddCols;
        sums->greenCount = evenRows * evenCols + oddRows * oddCols;
        sums->blueCount = oddRows * evenCols;
    }
    return true;
}

bool ConvertMonoImage(const u8* raw, int width, int height, u8* out, int stride, u32 effectFlags,
                      const ConversionTables& tables, u64* sum, SimdLevel level, StoreMode stores) {
    if (!GeometryUsable(raw, width, height, out, stride)) return false;
    const bool mirror = (effectFlags & EFFECT_MIRROR) != 0;
    const bool flip = (effectFlags & EFFECT_FLIP) != 0;
    const bool negative = (effectFlags & EFFECT_NEGATIVE) != 0;
    const bool contrast = (effectFlags & EFFECT_CONTRAST) != 0;
    const bool gamma = (effectFlags & EFFECT_GAMMA) != 0;
    if ((contrast && !tables.tone) || (gamma && !tables.gamma)) return false;
    const bool mapped = negative || contrast || gamma;
    level = Resolve(level);
    const bool stream =
        Streams(level, stores, static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));

    // Negative, then tone, then gamma: one per-byte map.
    alignas(16) u8 lut[256];
    for (int v = 0; v < 256; ++v) {
        u8 b = static_cast<u8>(negative ? 255 - v : v);
        if (contrast) b = tables.tone[b];
        if (gamma) b = tables.gamma[b];
        lut[v] = b;
    }

    alignas(16) u8 mappedRow[256];
    u64 total = 0;
    for (int y = 0; y < height; ++y) {
        const u8* src = raw + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        PrefetchRows(raw, width, height, y + kPrefetchRows, 1);
        const int oy = flip ? height - 1 - y : y;
        u8* row = out + static_cast<std::size_t>(oy) * static_cast<std::size_t>(stride);
        for (int x0 = 0; x0 < width; x0 += 256) {
            const int n = width - x0 < 256 ? width - x0 : 256;
            const u8* piece = src + x0;
            if (sum) {
                int x = 0;
#ifdef QZ_X86_SIMD
                if (level != SimdLevel::Scalar) {
                    __m128i acc = _mm_setzero_si128();
                    for (; x + 16 <= n; x += 16)
                        acc = _mm_add_epi64(
                            acc, _mm_sad_epu8(
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece + x)),
                                     _mm_setzero_si128()));
                    total += HorizontalSum64(acc);
                }
#endif
                for (; x < n; ++x) total += piece[x];
            }
            if (mapped) {
                for (int x = 0; x < n; ++x) mappedRow[x] = lut[piece[x]];
                piece = mappedRow;
            }
            int done = 0;
#ifdef QZ_X86_SIMD
            // The mirrored piece lands at the far end of the row.
            u8* base = mirror ? row + 3 * (width - x0 - n) : row + 3 * x0;
            if (level >= SimdLevel::Avx2) done = EmitMonoAvx2(base, piece, n, mirror, n, stream);
            if (done == 0 && level >= SimdLevel::Ssse3)
                done = EmitMonoSsse3(base, piece, n, mirror, n);
#endif
            for (int x = done; x < n; ++x) {
                const int ox = mirror ? width - 1 - (x0 + x) : x0 + x;
                u8* p = row + 3 * ox;
                p[0] = p[1] = p[2] = piece[x];
            }
        }
    }
    EndStreaming(stream);
    if (sum) *sum = total;
    return true;
}

namespace {

// The sums of one raw row's even and odd columns.
void SumRowColumns(const u8* row, int width, u64* even, u64* odd) {
    int x = 0;
    u64 e = 0, o = 0;
#ifdef QZ_X86_SIMD
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    __m128i sumEven = zero, sumOdd = zero;
    for (; x + 16 <= width; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        sumEven = _mm_add_epi64(sumEven, _mm_sad_epu8(_mm_and_si128(v, low), zero));
        sumOdd = _mm_add_epi64(sumOdd, _mm_sad_epu8(_mm_srli_epi16(v, 8), zero));
    }
    e = HorizontalSum64(sumEven);
    o = HorizontalSum64(sumOdd);
#endif
    for (; x + 1 < width; x += 2) {
        e += row[x];
        o += row[x + 1];
    }
    if (x < width) e += row[x];
    *even += e;
    *odd += o;
}

}  // namespace

bool SumColorSites(const u8* raw, int width, int height, ColorSums* sums) {
    if (!raw || !sums || width < 2 || height < 2) return false;
    if (width > (1 << 24) || height > (1 << 24)) return false;
    u64 red = 0, green = 0, blue = 0;
    for (int y = 0; y < height; ++y) {
        const u8* row = raw + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        // Even rows: G R G R ...; odd rows: B G B G ...
        if (y % 2 == 0)
            SumRowColumns(row, width, &green, &red);
        else
            SumRowColumns(row, width, &blue, &green);
    }
    const u64 evenRows = static_cast<u64>((height + 1) / 2), oddRows = static_cast<u64>(height / 2);
    const u64 evenCols = static_cast<u64>((width + 1) / 2), oddCols = static_cast<u64>(width / 2);
    sums->red = red;
    sums->green = green;
    sums->blue = blue;
    sums->redCount = evenRows * oddCols;
    sums->greenCount = evenRows * evenCols + oddRows * oddCols;
    sums->blueCount = oddRows * evenCols;
    return true;
}

u64 SumRawValues(const u8* raw, int width, int height) {
    if (!raw || width <= 0 || height <= 0) return 0;
    u64 even = 0, odd = 0;
    for (int y = 0; y < height; ++y)
        SumRowColumns(raw + static_cast<std::size_t>(y) * static_cast<std::size_t>(width), width,
                      &even, &odd);
    return even + odd;
}

u32 PackFrameMeans(const ColorSums& sums) {
    auto mean = [](u64 sum, u64 count) -> u32 {
        return count ? static_cast<u32>((sum / count) & 0xFF) : 0u;
    };
    return mean(sums.red, sums.redCount) | (mean(sums.green, sums.greenCount) << 8) |
           (mean(sums.blue, sums.blueCount) << 16);
}

}  // namespace qz
