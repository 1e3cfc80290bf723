#pragma once
// What the conversion's code paths share: the job of one colour frame, the
// planes of one row pair, the per-pixel chain for edges and tails, and the
// declarations of each instruction-set level's kernels. The dispatch
// (conversion_kernels.cpp) picks a level per call; the scalar kernels
// (conversion_scalar.cpp) are the reference every level matches byte for
// byte; conversion_sse2.cpp, conversion_ssse3.cpp and conversion_avx2.cpp are
// each compiled for their own level only.
//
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
//
// Nothing here has external linkage but types, constant data and the level
// functions: an inline function compiled into a level file would carry that
// level's instructions, and the linker could hand it to every caller.
#include <cstring>

#include "imaging/conversion_kernels.h"
#include "settings/qz_types.h"

#if defined(__x86_64__) || defined(__i386__)
#define QZ_X86_SIMD 1
#endif

namespace qz::conversion {

inline constexpr int kChunkBlocks = 64;  // blocks per plane chunk (128 pixels)
inline constexpr int kGroup = 16;        // blocks per 16-byte group
inline constexpr int kWide = 32;         // blocks per 32-byte group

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
    OutputFormat format;
    bool stream;              // output stores go past the caches
    alignas(16) u8 lut[256];  // gamma, then tone, as enabled
};

struct Sums3 {
    u64 red = 0;
    u64 green = 0;
    u64 blue = 0;
};

struct Bgr {
    u8 b, g, r;
};

static inline u8 Grey(unsigned b, unsigned g, unsigned r) {
    return static_cast<u8>((7472u * b + 38469u * g + 19595u * r) >> 16);
}

// The per-pixel effects after the demosaic (edges and tails).
static inline Bgr PixelEffects(const ColorJob& job, u8 b, u8 g, u8 r) {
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

static inline void Put(u8* p, Bgr v) {
    p[0] = v.b;
    p[1] = v.g;
    p[2] = v.r;
}

// The output rows of one row pair: bottom null for the last row of an odd
// height, chroma the NV12 chroma row both rows share (null otherwise).
struct PairRows {
    u8* top;
    u8* bottom;
    u8* chroma;
};

// BT.601 in limited range (conversion_kernels.h). The chroma coefficients
// are all even: of the sums of two pixels, halved, they keep every result in
// 16 bits, as the vector levels compute them.
static inline u8 LumaOf(unsigned b, unsigned g, unsigned r) {
    return static_cast<u8>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
static inline u8 CbOf2(int bs, int gs, int rs) {
    return static_cast<u8>(((56 * bs - 37 * gs - 19 * rs + 128) >> 8) + 128);
}
static inline u8 CrOf2(int bs, int gs, int rs) {
    return static_cast<u8>(((56 * rs - 47 * gs - 9 * bs + 128) >> 8) + 128);
}
static inline u8 CbOf4(int bs, int gs, int rs) {
    return static_cast<u8>(((56 * bs - 37 * gs - 19 * rs + 256) >> 9) + 128);
}
static inline u8 CrOf4(int bs, int gs, int rs) {
    return static_cast<u8>(((56 * rs - 47 * gs - 9 * bs + 256) >> 9) + 128);
}
// Y of a monochrome value (a grey pixel has no chroma: U = V = 128).
static inline u8 GreyLuma(unsigned v) { return static_cast<u8>(((220 * v + 128) >> 8) + 16); }

// Bytes a pixel takes in a row of a packed format (NV12: its luma).
static inline int PixelBytes(OutputFormat f) {
    switch (f) {
        case OutputFormat::Rgb24:
            return 3;
        case OutputFormat::Rgb32:
            return 4;
        case OutputFormat::Yuy2:
            return 2;
        default:
            return 1;
    }
}

// The walk of a row's groups of W entries by every vector kernel: whole
// groups, each with the sum mask `all`, then, when W does not divide n, one
// last group at n - W that overlaps the one before. The overlapped entries
// are computed and written again with the same values; `tail(overlap)` is the
// mask that keeps them out of the sums. Returns the entries done: n, or 0 for
// rows shorter than a group (the narrower paths' and the scalar tail's).
// Always inlined, so that each kernel's group stays in its loop with its
// vectors in registers.
template <int W, class Mask, class TailMask, class Group>
[[gnu::always_inline]] static inline int OverlappingGroups(int n, Mask all, TailMask tail,
                                                           Group&& group) {
    if (n < W) return 0;
    int i = 0;
    for (; i + W <= n; i += W) group(i, all);
    if (i < n) group(n - W, tail(i - (n - W)));
    return n;
}

// The same for kernels without sums: group(i) only.
template <int W, class Group>
[[gnu::always_inline]] static inline int OverlappingGroups(int n, Group&& group) {
    return OverlappingGroups<W>(
        n, 0, [](int) { return 0; }, [&](int i, int) { group(i); });
}

// ---- constant data the vector levels share -------------------------------------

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
inline constexpr DwordMasks kDwordMasks = MakeDwordMasks();

// A grey block is six equal bytes: 16 blocks fill 96 bytes.
struct GreyMasks {
    alignas(16) u8 m[6][16];
};
constexpr GreyMasks MakeGreyMasks() {
    GreyMasks masks{};
    for (int n = 0; n < 96; ++n) masks.m[n / 16][n % 16] = static_cast<u8>(n / 6);
    return masks;
}
inline constexpr GreyMasks kGreyMasks = MakeGreyMasks();

alignas(16) inline constexpr u8 kReverse[16] = {15, 14, 13, 12, 11, 10, 9, 8,
                                                7,  6,  5,  4,  3,  2,  1, 0};
alignas(16) inline constexpr u8 kEvenOdd[16] = {0, 2, 4, 6, 8, 10, 12, 14,
                                                1, 3, 5, 7, 9, 11, 13, 15};

// ---- scalar (conversion_scalar.cpp) ------------------------------------------

// The planes of blocks from..n-1 of the pair (r0 the red row, r1 the blue
// row, up the row above r0), with the raw sums of their sites.
void ComputeScalar(const u8* up, const u8* r0, const u8* r1, int k0, int from, int n, bool negative,
                   bool countBottom, Planes& p, Sums3& s);
// The grey effect on planes from..n-1 (into bt and bb).
void GreyScalar(Planes& p, int from, int n);
// The table effects on the first n entries of the planes (n rounded up to 4
// may be read and written: the planes are padded).
void TableStages(const ColorJob& job, Planes& p, int n);
// Writes blocks from..n-1 of planes (b, g, r) into an output row.
void EmitRowScalar(const ColorJob& job, u8* row, int k0, int from, int n, const u8* b, const u8* g,
                   const u8* r);
// Writes blocks from..n-1 of a row pair's planes in a format other than
// RGB24: the top row's pixels (bt, g, r), the bottom's (bb, g, r); grey
// planes: (bt, bt, bt) and (bb, bb, bb).
void EmitPairScalar(const ColorJob& job, const PairRows& rows, int k0, int from, int n,
                    const Planes& p);
// Writes the last column of an odd width (pixel x = width - 1 of the source)
// in the job's format; bottom is read only when rows.bottom is set.
void EmitLastColumnScalar(const ColorJob& job, const PairRows& rows, Bgr top, Bgr bottom);
// The whole image pixel by pixel, for the layouts whose 2 x 1 or 2 x 2 cells
// do not fall on the demosaic's blocks (NV12 and YUY2 of an odd width
// mirrored, NV12 of an odd height flipped). No sums.
void ConvertColorPixelwise(const ColorJob& job);
// Writes pixels from..n-1 of a monochrome piece (values after the effects)
// into a row of `width` pixels in a format other than RGB24; the piece
// starts at pixel x0 of the source row.
void EmitMonoScalar(OutputFormat format, u8* row, const u8* piece, int x0, int from, int n,
                    int width, bool mirror);
// The sums of one raw row's even and odd columns, added to *even and *odd.
void SumRowColumnsScalar(const u8* row, int from, int width, u64* even, u64* odd);

#ifdef QZ_X86_SIMD
// ---- SSE2 (conversion_sse2.cpp) ----------------------------------------------

// Returns the blocks done; a row of at least one group is done whole, its
// last group overlapping the one before. Shorter rows are the scalar tail's.
int ComputeSse2(const u8* up, const u8* r0, const u8* r1, int k0, int n, bool negative,
                bool countBottom, Planes& p, Sums3& s);
// Grey of whole groups of the first n planes entries; returns the entries done.
int GreySse2(Planes& p, int n);
// Sums of the first 16-byte groups of a row's even and odd columns; returns
// the columns done.
int SumRowColumnsSse2(const u8* row, int width, u64* even, u64* odd);
// The sum of the first whole 16-byte groups of n bytes; returns the bytes done.
int SumBytesSse2(const u8* bytes, int n, u64* sum);
// Makes streamed stores visible before the image is handed on.
void FenceStreamedStores();

// ---- SSSE3 (conversion_ssse3.cpp) --------------------------------------------

// Writes 'n' blocks of planes (b, g, r; b == g: grey) of one output row;
// returns the blocks done (a multiple of kGroup, or all of them).
int EmitRowSsse3(const ColorJob& job, u8* row, int k0, int n, const u8* b, const u8* g,
                 const u8* r);
// The whole chain in registers for frames without table effects; returns the
// blocks done.
int ConvertPairFusedSsse3(const ColorJob& job, const u8* up, const u8* r0, const u8* r1, u8* outTop,
                          u8* outBottom, Sums3& s);
// n grey pixels of src into a 24-bit row of 'width' pixels (mirrored: from
// its far end); returns the pixels done.
int EmitMonoSsse3(u8* row, const u8* src, int width, bool mirror, int n);
// EmitPairScalar 16 blocks at a time; returns the blocks done.
int EmitPairSsse3(const ColorJob& job, const PairRows& rows, int k0, int n, const Planes& p);
// EmitMonoSsse3 into a format other than RGB24 (NV12: the luma row).
int EmitMonoFormatSsse3(OutputFormat format, u8* row, const u8* src, int width, bool mirror, int n);

// ---- AVX2 (conversion_avx2.cpp) ----------------------------------------------

// The fused chain, 32 blocks at a time, with the table effects too; 0 for
// rows of fewer than 32 blocks.
int ConvertPairFusedAvx2(const ColorJob& job, const u8* up, const u8* r0, const u8* r1,
                         const PairRows& rows, Sums3& s);
// The planes of ComputeSse2, 32 blocks at a time; 0 for fewer than 32.
int ComputeAvx2(const u8* up, const u8* r0, const u8* r1, int k0, int n, bool negative,
                bool countBottom, Planes& p, Sums3& s);
// EmitRowSsse3 32 blocks at a time; 0 for fewer than 32.
int EmitRowAvx2(const ColorJob& job, u8* row, int k0, int n, const u8* b, const u8* g, const u8* r);
// EmitMonoSsse3 32 pixels at a time; 0 for fewer than 32.
int EmitMonoAvx2(u8* row, const u8* src, int width, bool mirror, int n, bool stream);
// EmitMonoFormatSsse3 32 pixels at a time; 0 for fewer than 32.
int EmitMonoFormatAvx2(OutputFormat format, u8* row, const u8* src, int width, bool mirror, int n,
                       bool stream);
#endif  // QZ_X86_SIMD

}  // namespace qz::conversion
