// The AVX2 level: the fused chain of a row pair 32 blocks at a time (table
// effects included), the planes, the emission of 24-bit rows and of
// monochrome rows, with streamed stores. Compiled with -mavx2, and only
// called on processors that have it.
#include "imaging/conversion_internal.h"

#ifdef QZ_X86_SIMD
#include <immintrin.h>

#include <cstdint>

namespace qz::conversion {

// Held by each AVX2 function the narrower code calls: it clears the upper
// halves of the vector registers on every way out. The compiler does not
// always (not after a part has run out of line with vector arguments, not in
// unoptimised builds), and left in use they make every SSE instruction after
// the conversion (the host's own code, a codec's) up to three times slower.
namespace {
struct ClearUpperOnExit {
    ~ClearUpperOnExit() { _mm256_zeroupper(); }
};
}  // namespace

// 32 blocks in one vector are held as the qwords [0-7, 16-23 | 8-15, 24-31]:
// the order the in-lane even/odd split of 64 source bytes gives, and the one
// the in-lane widening of the emission turns into runs of consecutive blocks
// (kWide of them).

static inline __m256i LoadU32(const u8* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
static inline __m256i Broadcast16(const u8* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// A streamed store goes past the caches: a 32-byte aligned target takes the
// vector at once, a 16-byte aligned one (as the samples of heap allocators,
// and every other row of a 752-pixel image) its two halves; anything else
// (a row's overlapping last group, a row that starts off the alignment) is
// written through the caches.
static inline void Store32(u8* p, __m256i v, bool stream) {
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

static inline void DeinterleaveAvx2(const u8* src, __m256i& even, __m256i& odd) {
    const __m256i split = Broadcast16(kEvenOdd);
    const __m256i a = _mm256_shuffle_epi8(LoadU32(src), split);
    const __m256i b = _mm256_shuffle_epi8(LoadU32(src + 32), split);
    even = _mm256_unpacklo_epi64(a, b);
    odd = _mm256_unpackhi_epi64(a, b);
}

// Natural block order to the vector order and back (the swap is its own inverse).
static inline __m256i SwapMiddle(__m256i v) { return _mm256_permute4x64_epi64(v, 0xD8); }

alignas(16) constexpr u8 kReverseQwords[16] = {7,  6,  5,  4,  3,  2,  1, 0,
                                               15, 14, 13, 12, 11, 10, 9, 8};

// The 32 blocks in reverse order, in the vector order.
static inline __m256i Reverse32(__m256i v) {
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
static inline __m256i TailMask32(int overlap) {
    return SwapMiddle(LoadU32(kWideTail.m + 32 - overlap));
}

static inline u64 HorizontalSum256(__m256i v) {
    alignas(32) u64 lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// The groups of a row pair in turn: whole ones, then the overlapping last
// one with its overlapped blocks masked out of the sums.
template <class Group>
[[gnu::always_inline]] static inline int Groups32(int n, Group&& group) {
    return OverlappingGroups<kWide>(
        n, _mm256_set1_epi8(static_cast<char>(0xFF)),
        [](int overlap) { return TailMask32(overlap); }, group);
}

// The raw sums of a row pair by colour, in 64-bit lanes.
struct Sums256 {
    __m256i red = _mm256_setzero_si256();
    __m256i green = _mm256_setzero_si256();
    __m256i blue = _mm256_setzero_si256();
    void AddTo(Sums3& s) const {
        s.red += HorizontalSum256(red);
        s.green += HorizontalSum256(green);
        s.blue += HorizontalSum256(blue);
    }
};

// The four values of 32 blocks from source column x (vector order) with the
// negative applied (m all ones), and the raw sums of their sites that `keep`
// leaves on (the blue row's only with countBottom).
struct Blocks32 {
    __m256i g, r, bt, bb;
};
static inline Blocks32 Demosaic32(const u8* up, const u8* r0, const u8* r1, int x, __m256i keep,
                                  bool countBottom, __m256i m, Sums256& sums) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i gA, rA, bB, gB, bU, unused;
    DeinterleaveAvx2(r0 + x, gA, rA);
    DeinterleaveAvx2(r1 + x, bB, gB);
    DeinterleaveAvx2(up + x, bU, unused);
    sums.green = _mm256_add_epi64(sums.green, _mm256_sad_epu8(_mm256_and_si256(gA, keep), zero));
    sums.red = _mm256_add_epi64(sums.red, _mm256_sad_epu8(_mm256_and_si256(rA, keep), zero));
    if (countBottom) {
        sums.blue = _mm256_add_epi64(sums.blue, _mm256_sad_epu8(_mm256_and_si256(bB, keep), zero));
        sums.green =
            _mm256_add_epi64(sums.green, _mm256_sad_epu8(_mm256_and_si256(gB, keep), zero));
    }
    // Truncating average: the rounding one minus the dropped low bit.
    const __m256i g = _mm256_sub_epi8(
        _mm256_avg_epu8(gA, gB), _mm256_and_si256(_mm256_xor_si256(gA, gB), _mm256_set1_epi8(1)));
    return {_mm256_xor_si256(g, m), _mm256_xor_si256(rA, m), _mm256_xor_si256(bU, m),
            _mm256_xor_si256(bB, m)};
}

static inline __m256i Grey16x2(__m256i b, __m256i g, __m256i r) {
    const __m256i wBR = _mm256_set1_epi32((19595 << 16) | 7472);
    const __m256i wGG = _mm256_set1_epi32((19235 << 16) | 19234);
    const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b, r), wBR),
                                        _mm256_madd_epi16(_mm256_unpacklo_epi16(g, g), wGG));
    const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b, r), wBR),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(g, g), wGG));
    return _mm256_packs_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
}

// Grey of 32 blocks; every step stays in its lane, so any block order holds.
static inline __m256i Grey32(__m256i b, __m256i g, __m256i r) {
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
static inline void Emit32(u8* dst, __m256i b, __m256i g, __m256i r, bool stream) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i m0 = Broadcast16(kDwordMasks.m[0]);
    const __m256i m1 = Broadcast16(kDwordMasks.m[1]);
    const __m256i m2 = Broadcast16(kDwordMasks.m[2]);
    auto half = [&](u8* out, __m256i bg, __m256i rz) {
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
static inline void EmitGrey32(u8* dst, __m256i v, bool stream) {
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
static inline u8* WideTarget(const ColorJob& job, u8* row, int k) {
    return job.mirror ? row + 3 * (job.width - 2 - 2 * (k + kWide - 1)) : row + 6 * k;
}

// ---- other formats ----------------------------------------------------------------
// Every step below but the stores stays in its lane, so the vector order of
// the blocks holds; the stores put the lanes' runs in order.

// Y straight from the bytes, halves as from the widening: 25 B + 66 R by
// byte-pair multiplies (at most 23205), 129 G as 128 G + G.
static inline void LumaOfBytes(__m256i b, __m256i g, __m256i r, __m256i* y) {
    const __m256i z = _mm256_setzero_si256();
    const __m256i br = _mm256_set1_epi16(static_cast<short>((66 << 8) | 25));
    const __m256i br2[2] = {_mm256_unpacklo_epi8(b, r), _mm256_unpackhi_epi8(b, r)};
    const __m256i g2[2] = {_mm256_unpacklo_epi8(g, z), _mm256_unpackhi_epi8(g, z)};
    for (int h = 0; h < 2; ++h) {
        __m256i v = _mm256_maddubs_epi16(br2[h], br);
        v = _mm256_add_epi16(v, _mm256_add_epi16(_mm256_slli_epi16(g2[h], 7), g2[h]));
        v = _mm256_srli_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(128)), 8);
        y[h] = _mm256_add_epi16(v, _mm256_set1_epi16(16));
    }
}

// U and V of single pixels straight from the bytes: (112 B - 74 G) and
// (112 R - 94 G) by byte-pair multiplies, the third term with the rounding
// 128 as 64 times a byte of 2; every sum within signed 16 bits.
static inline void ChromaOfBytes(__m256i b, __m256i g, __m256i r, __m256i* us, __m256i* vs) {
    const __m256i two = _mm256_set1_epi8(2);
    auto pair = [](int lo, int hi) {
        return _mm256_set1_epi16(
            static_cast<short>((static_cast<u8>(hi) << 8) | static_cast<u8>(lo)));
    };
    const __m256i cbg = pair(112, -74), cr2 = pair(-38, 64);
    const __m256i crg = pair(112, -94), cb2 = pair(-18, 64);
    const __m256i bg[2] = {_mm256_unpacklo_epi8(b, g), _mm256_unpackhi_epi8(b, g)};
    const __m256i rg[2] = {_mm256_unpacklo_epi8(r, g), _mm256_unpackhi_epi8(r, g)};
    const __m256i r2[2] = {_mm256_unpacklo_epi8(r, two), _mm256_unpackhi_epi8(r, two)};
    const __m256i b2[2] = {_mm256_unpacklo_epi8(b, two), _mm256_unpackhi_epi8(b, two)};
    const __m256i c128 = _mm256_set1_epi16(128);
    for (int h = 0; h < 2; ++h) {
        const __m256i u =
            _mm256_add_epi16(_mm256_maddubs_epi16(bg[h], cbg), _mm256_maddubs_epi16(r2[h], cr2));
        const __m256i v =
            _mm256_add_epi16(_mm256_maddubs_epi16(rg[h], crg), _mm256_maddubs_epi16(b2[h], cb2));
        us[h] = _mm256_add_epi16(_mm256_srai_epi16(u, 8), c128);
        vs[h] = _mm256_add_epi16(_mm256_srai_epi16(v, 8), c128);
    }
}

// U and V of an NV12 cell of two equal columns whose rows share green and
// red (every cell but a grey one): with the sums' halved coefficients,
// 56 (Bt + Bb) - 74 G - 38 R and 112 R - 94 G - 9 (Bt + Bb), each from two
// byte-pair multiplies, within signed 16 bits.
static inline void ChromaOfCell(__m256i bt, __m256i bb, __m256i g, __m256i r, __m256i* us,
                                __m256i* vs) {
    auto pair = [](int lo, int hi) {
        return _mm256_set1_epi16(
            static_cast<short>((static_cast<u8>(hi) << 8) | static_cast<u8>(lo)));
    };
    const __m256i cbb = pair(56, 56), cgr = pair(-74, -38);
    const __m256i crg = pair(112, -94), cb9 = pair(-9, -9);
    const __m256i blues[2] = {_mm256_unpacklo_epi8(bt, bb), _mm256_unpackhi_epi8(bt, bb)};
    const __m256i gr[2] = {_mm256_unpacklo_epi8(g, r), _mm256_unpackhi_epi8(g, r)};
    const __m256i rg[2] = {_mm256_unpacklo_epi8(r, g), _mm256_unpackhi_epi8(r, g)};
    const __m256i c128 = _mm256_set1_epi16(128);
    for (int h = 0; h < 2; ++h) {
        const __m256i u =
            _mm256_add_epi16(_mm256_maddubs_epi16(blues[h], cbb), _mm256_maddubs_epi16(gr[h], cgr));
        const __m256i v =
            _mm256_add_epi16(_mm256_maddubs_epi16(rg[h], crg), _mm256_maddubs_epi16(blues[h], cb9));
        us[h] = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(u, c128), 8), c128);
        vs[h] = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(v, c128), 8), c128);
    }
}

// Two byte values of 16-bit lanes (each below 256) as the bytes x, y of one lane.
static inline __m256i Interleave16(__m256i x, __m256i y) {
    return _mm256_or_si256(x, _mm256_slli_epi16(y, 8));
}

// Two 16-block halves (lane 0: blocks 0-3 and 4-7 of a run, lane 1: 8-11
// and 12-15, as a and b) to 32 consecutive bytes each of blocks 0-7, 8-15.
static inline void StoreRuns(u8* dst, __m256i a, __m256i b, bool stream) {
    Store32(dst, _mm256_permute2x128_si256(a, b, 0x20), stream);
    Store32(dst + 32, _mm256_permute2x128_si256(a, b, 0x31), stream);
}

// 32 blocks of equal pixel pairs (vector order) as 64 RGB32 pixels: each
// block's B G R 0xFF dword, then every dword twice by one lane-crossing
// permute for each 32 bytes of output.
static inline void EmitRgb32x32(u8* dst, __m256i b, __m256i g, __m256i r, bool stream) {
    const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i low = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i high = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    const __m256i bg[2] = {_mm256_unpacklo_epi8(b, g), _mm256_unpackhi_epi8(b, g)};
    const __m256i ra[2] = {_mm256_unpacklo_epi8(r, ff), _mm256_unpackhi_epi8(r, ff)};
    for (int h = 0; h < 2; ++h) {
        // d0: blocks 0-3 | 8-11 of this half, d1: 4-7 | 12-15.
        const __m256i d0 = _mm256_unpacklo_epi16(bg[h], ra[h]);
        const __m256i d1 = _mm256_unpackhi_epi16(bg[h], ra[h]);
        u8* out = dst + 128 * h;
        Store32(out, _mm256_permutevar8x32_epi32(d0, low), stream);
        Store32(out + 32, _mm256_permutevar8x32_epi32(d1, low), stream);
        Store32(out + 64, _mm256_permutevar8x32_epi32(d0, high), stream);
        Store32(out + 96, _mm256_permutevar8x32_epi32(d1, high), stream);
    }
}

// 32 YUY2 pairs from the halves of Y, U and V in 16-bit lanes: the words
// Y | U << 8 and Y | V << 8 of each block interleaved into its dword.
static inline void EmitYuy2x32(u8* dst, const __m256i* y, const __m256i* u, const __m256i* v,
                               bool stream) {
    for (int h = 0; h < 2; ++h) {
        const __m256i yu = Interleave16(y[h], u[h]), yv = Interleave16(y[h], v[h]);
        StoreRuns(dst + 64 * h, _mm256_unpacklo_epi16(yu, yv), _mm256_unpackhi_epi16(yu, yv),
                  stream);
    }
}

// Pairs of bytes from the halves x, y of 16-bit lanes: 64 bytes x0 y0 x1 y1 ...
static inline void EmitPairs32(u8* dst, const __m256i* x, const __m256i* y, bool stream) {
    Store32(dst, Interleave16(x[0], y[0]), stream);
    Store32(dst + 32, Interleave16(x[1], y[1]), stream);
}

// x0 y0 x1 y1 ... of 32 entries (vector order): 64 bytes.
static inline void EmitBytePairs32(u8* dst, __m256i x, __m256i y, bool stream) {
    Store32(dst, _mm256_unpacklo_epi8(x, y), stream);
    Store32(dst + 32, _mm256_unpackhi_epi8(x, y), stream);
}

// 32 blocks of a row pair (final values, in output order) in a format other
// than RGB24: the top row's pixels (b1, g1, r1), the bottom's (b2, g2, r2).
static inline void EmitFormat32(const ColorJob& job, const PairRows& rows, int k, __m256i b1,
                                __m256i g1, __m256i r1, __m256i b2, __m256i g2, __m256i r2) {
    const int px = job.mirror ? job.width - 2 - 2 * (k + kWide - 1) : 2 * k;
    const int bytes = PixelBytes(job.format);
    u8* top = rows.top + bytes * px;
    u8* low = rows.bottom ? rows.bottom + bytes * px : nullptr;
    const bool stream = job.stream;
    if (job.format == OutputFormat::Rgb32) {
        EmitRgb32x32(top, b1, g1, r1, stream);
        if (low) EmitRgb32x32(low, b2, g2, r2, stream);
        return;
    }
    __m256i y[2], u[2], v[2];
    if (job.format == OutputFormat::Yuy2) {
        LumaOfBytes(b1, g1, r1, y);
        ChromaOfBytes(b1, g1, r1, u, v);
        EmitYuy2x32(top, y, u, v, stream);
        if (low) {
            LumaOfBytes(b2, g2, r2, y);
            ChromaOfBytes(b2, g2, r2, u, v);
            EmitYuy2x32(low, y, u, v, stream);
        }
        return;
    }
    if (job.format != OutputFormat::Nv12) return;
    LumaOfBytes(b1, g1, r1, y);
    EmitPairs32(top, y, y, stream);
    if (low) {
        LumaOfBytes(b2, g2, r2, y);
        EmitPairs32(low, y, y, stream);
    }
    if (job.grey) {
        // Grey pixels have no chroma: 128 for every cell.
        u[0] = u[1] = v[0] = v[1] = _mm256_set1_epi16(128);
    } else {
        ChromaOfCell(b1, low ? b2 : b1, g1, r1, u, v);
    }
    EmitPairs32(rows.chroma + px, u, v, stream);
}

// The fused chain of ConvertPairFusedSsse3, 32 blocks at a time, with the
// table effects too: their lookups go through a scratch of planes in the
// first-level cache between the demosaic and the emission. Rows of fewer
// than 32 blocks are left to the narrower paths (returns 0).
int ConvertPairFusedAvx2(const ColorJob& job, const u8* up, const u8* r0, const u8* r1,
                         const PairRows& rows, Sums3& s) {
    const int blocks = job.width / 2;
    if (blocks < kWide) return 0;
    const ClearUpperOnExit clear;
    u8* const outTop = rows.top;
    u8* const outBottom = rows.bottom;
    const bool bottom = outBottom != nullptr;
    const bool rgb24 = job.format == OutputFormat::Rgb24;
    const bool stream = job.stream;
    const __m256i m =
        job.negative ? _mm256_set1_epi8(static_cast<char>(0xFF)) : _mm256_setzero_si256();
    const bool tables = job.map || job.saturation;
    Planes scratch;
    auto toScratch = [](u8* plane, __m256i v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(plane), v);
    };
    Sums256 sums;
    // Inlined into its two calls: out of line, each group was a call with its
    // vectors passed through memory and its tests of the job's effects made
    // anew (a plain 5 MP frame took 0.40 against 0.30 ms).
    auto group = [&](int k, __m256i keep) __attribute__((always_inline)) {
        auto [g, r, bt, bb] = Demosaic32(up, r0, r1, 2 * k, keep, bottom, m, sums);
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
            if (bottom && job.mirror) bb = Reverse32(bb);
            if (!rgb24) {
                EmitFormat32(job, rows, k, bt, bt, bt, bb, bb, bb);
                return;
            }
            EmitGrey32(top, bt, stream);
            if (bottom) EmitGrey32(low, bb, stream);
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
            if (!rgb24) {
                EmitFormat32(job, rows, k, bt, g, r, bb, g, r);
                return;
            }
            Emit32(top, bt, g, r, stream);
            if (bottom) Emit32(low, bb, g, r, stream);
        }
    };
    Groups32(blocks, group);
    sums.AddTo(s);
    return blocks;
}

// The planes of ComputeSse2, 32 blocks at a time, in natural order; returns
// the blocks done (0 for fewer than 32).
int ComputeAvx2(const u8* up, const u8* r0, const u8* r1, int k0, int n, bool negative,
                bool countBottom, Planes& p, Sums3& s) {
    if (n < kWide) return 0;
    const ClearUpperOnExit clear;
    const __m256i m = negative ? _mm256_set1_epi8(static_cast<char>(0xFF)) : _mm256_setzero_si256();
    Sums256 sums;
    auto store = [](u8* dst, __m256i v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), SwapMiddle(v));
    };
    const int done = Groups32(n, [&](int i, __m256i keep) {
        const Blocks32 v = Demosaic32(up, r0, r1, 2 * (k0 + i), keep, countBottom, m, sums);
        store(p.g + i, v.g);
        store(p.r + i, v.r);
        store(p.bt + i, v.bt);
        store(p.bb + i, v.bb);
    });
    sums.AddTo(s);
    return done;
}

// Writes 'n' blocks of planes (b, g, r, natural order) of one output row;
// returns the blocks done (0 for fewer than 32).
int EmitRowAvx2(const ColorJob& job, u8* row, int k0, int n, const u8* b, const u8* g,
                const u8* r) {
    if (n < kWide) return 0;
    const ClearUpperOnExit clear;
    auto group = [&](int i) {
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
    return OverlappingGroups<kWide>(n, group);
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

int EmitMonoAvx2(u8* row, const u8* src, int width, bool mirror, int n, bool stream) {
    if (n < kWide) return 0;
    const ClearUpperOnExit clear;
    const __m256i m0 = LoadU32(kWideMonoMasks.m[0]);
    const __m256i m1 = LoadU32(kWideMonoMasks.m[1]);
    const __m256i m2 = LoadU32(kWideMonoMasks.m[2]);
    const __m256i rev = Broadcast16(kReverse);
    auto group = [&](int x) {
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
    return OverlappingGroups<kWide>(n, group);
}

int EmitMonoFormatAvx2(OutputFormat format, u8* row, const u8* src, int width, bool mirror, int n,
                       bool stream) {
    if (n < kWide) return 0;
    const ClearUpperOnExit clear;
    const __m256i rev = Broadcast16(kReverse);
    const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i c128 = _mm256_set1_epi8(static_cast<char>(0x80));
    const int bytes = PixelBytes(format);
    auto luma = [](__m256i v) {
        const __m256i z = _mm256_setzero_si256();
        auto half = [](__m256i w) {
            const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(w, _mm256_set1_epi16(220)),
                                               _mm256_set1_epi16(128));
            return _mm256_add_epi16(_mm256_srli_epi16(t, 8), _mm256_set1_epi16(16));
        };
        return _mm256_packus_epi16(half(_mm256_unpacklo_epi8(v, z)),
                                   half(_mm256_unpackhi_epi8(v, z)));
    };
    auto group = [&](int x) {
        __m256i v = LoadU32(src + x);
        int px = x;
        if (mirror) {
            v = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, rev), 0x4E);
            px = width - kWide - x;
        }
        u8* dst = row + bytes * px;
        switch (format) {
            case OutputFormat::Grey8:
                Store32(dst, v, stream);
                break;
            case OutputFormat::Nv12:
                Store32(dst, luma(v), stream);
                break;
            case OutputFormat::Yuy2:
                // Pixels 0-7 and 8-15 to lanes 0 and 1 of the low unpack.
                EmitBytePairs32(dst, SwapMiddle(luma(v)), c128, stream);
                break;
            case OutputFormat::Rgb32: {
                const __m256i w = SwapMiddle(v);
                const __m256i vv[2] = {_mm256_unpacklo_epi8(w, w), _mm256_unpackhi_epi8(w, w)};
                const __m256i vf[2] = {_mm256_unpacklo_epi8(w, ff), _mm256_unpackhi_epi8(w, ff)};
                for (int h = 0; h < 2; ++h)
                    StoreRuns(dst + 64 * h, _mm256_unpacklo_epi16(vv[h], vf[h]),
                              _mm256_unpackhi_epi16(vv[h], vf[h]), stream);
                break;
            }
            default:
                break;
        }
    };
    return OverlappingGroups<kWide>(n, group);
}

}  // namespace qz::conversion

#endif  // QZ_X86_SIMD
