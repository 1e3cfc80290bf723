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
    // Each row is the shuffle mask for 16 of the 48 output bytes; its entries are source pixel
    // indices. The 16-byte alignment is required by the aligned loads that read the rows.
    alignas(16) u8 m[3][16];
};
constexpr MonoMasks MakeMonoMasks() {
    MonoMasks masks{};
    // Output byte n belongs to pixel n / 3. Byte 15 is the last of m[0] and bytes 16 and 17 open
    // m[1], all with index 5, so pixel 5 straddles two stores.
    for (int n = 0; n < 48; ++n) masks.m[n / 16][n % 16] = static_cast<u8>(n / 3);
    return masks;
}
constexpr MonoMasks kMonoMasks = MakeMonoMasks();

// For the mask tables only: the address must be 16-byte aligned, or the load faults. Plane and
// image addresses go through LoadU and Store.
static inline __m128i Load(const u8* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
static inline __m128i LoadU(const u8* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
static inline void Store(u8* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Expands eight blocks, four 32-bit B G R 0 entries in each of a and b, to 48 bytes, every block
// giving two equal pixels of 3 bytes. Block j covers bytes 6j to 6j + 5, so the first 16 bytes
// need blocks 0-2 (all in a), the middle 16 need blocks 2-5, which the alignr by 8 gathers from
// both registers, and the last 16 need blocks 5-7 (all in b).
static inline void Emit8(u8* dst, __m128i a, __m128i b) {
    Store(dst, _mm_shuffle_epi8(a, Load(kDwordMasks.m[0])));
    Store(dst + 16, _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 8), Load(kDwordMasks.m[1])));
    Store(dst + 32, _mm_shuffle_epi8(b, Load(kDwordMasks.m[2])));
}

// 16 blocks (B, G, R already in output order) to 96 bytes.
static inline void Emit16(u8* dst, __m128i b, __m128i g, __m128i r) {
    // The zero is a filler that makes each block a 32-bit entry; Emit8 leaves it out of the 24-bit
    // pixels.
    const __m128i zero = _mm_setzero_si128();
    const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
    const __m128i rLo = _mm_unpacklo_epi8(r, zero), rHi = _mm_unpackhi_epi8(r, zero);
    Emit8(dst, _mm_unpacklo_epi16(bgLo, rLo), _mm_unpackhi_epi16(bgLo, rLo));
    Emit8(dst + 48, _mm_unpacklo_epi16(bgHi, rHi), _mm_unpackhi_epi16(bgHi, rHi));
}

// A grey block is one value repeated over 6 bytes, so 16 blocks fill six registers straight from
// v, without any interleaving. Output byte n takes block n / 6: the second piece starts at byte
// 16, inside block 2.
static inline void EmitGrey16(u8* dst, __m128i v) {
    for (int piece = 0; piece < 6; ++piece)
        Store(dst + 16 * piece, _mm_shuffle_epi8(v, Load(kGreyMasks.m[piece])));
}

// Where the 16 blocks from block k on go in an output row.
static inline u8* GroupTarget(const ColorJob& job, u8* row, int k) {
    // Mirrored, the group's last block lands leftmost, so the address is that of block k + 15 and
    // the caller must also reverse the lanes. With width 64, k = 0 gives byte 96 and k = 16 gives
    // byte 0. With width 65, k = 16 gives byte 3, which leaves pixel 0 to the odd last column.
    return job.mirror ? row + 3 * (job.width - 2 - 2 * (k + kGroup - 1)) : row + 6 * k;
}

// Writes 'n' blocks of planes (b, g, r) of one output row; returns the
// blocks done (multiple of kGroup).
int EmitRowSsse3(const ColorJob& job, u8* row, int k0, int n, const u8* b, const u8* g,
                 const u8* r) {
    const __m128i rev = Load(kReverse);
    auto group = [&](int i) {
        // Unaligned loads, because the overlapping last group can start at any index, not just a
        // multiple of 16.
        __m128i vb = LoadU(b + i), vg = LoadU(g + i), vr = LoadU(r + i);
        if (job.mirror) {
            vb = _mm_shuffle_epi8(vb, rev);
            vg = _mm_shuffle_epi8(vg, rev);
            vr = _mm_shuffle_epi8(vr, rev);
        }
        u8* dst = GroupTarget(job, row, k0 + i);
        // Passing the same plane for b and g is how a caller marks a grey row; r then has no
        // influence on the output.
        if (b == g)
            EmitGrey16(dst, vb);
        else
            Emit16(dst, vb, vg, vr);
    };
    return OverlappingGroups<kGroup>(n, group);
}

// Even and odd bytes of 32 source bytes.
static inline void DeinterleaveSsse3(const u8* src, __m128i& even, __m128i& odd) {
    // The shuffle gathers the even bytes of each register in its low half and the odd ones in its
    // high half, so the two 64-bit unpacks only have to join the halves. The result equals that of
    // Deinterleave, which lets Demosaic16 take either one.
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
    // An odd width leaves its last column out: 65 pixels are 32 blocks, and column 64 has to be
    // written and summed elsewhere.
    const int blocks = job.width / 2;
    // Without a bottom row the samples of r1 stay out of the sums, but Demosaic16 still loads them
    // for the green average, so r1 must be readable either way.
    const bool bottom = outBottom != nullptr;
    // Exclusive-or with all ones turns v into 255 - v; with zero it changes nothing. The sums are
    // taken before it, from the raw samples.
    const __m128i m = job.negative ? _mm_set1_epi8(static_cast<char>(0xFF)) : _mm_setzero_si128();
    const __m128i rev = Load(kReverse);
    Sums128 sums;
    auto split = [](const u8* src, __m128i& even, __m128i& odd) {
        DeinterleaveSsse3(src, even, odd);
    };
    // The mask affects the sums alone. With 40 blocks the groups start at 0, 16 and 24; the last
    // one writes blocks 24-31 again with the same bytes, and keep stops their samples from being
    // counted twice.
    auto group = [&](int k, __m128i keep) {
        auto [g, r, bt, bb] = Demosaic16(split, up, r0, r1, 2 * k, keep, bottom, m, sums);
        u8* top = GroupTarget(job, outTop, k);
        u8* low = bottom ? GroupTarget(job, outBottom, k) : nullptr;
        if (job.grey) {
            // Grey comes before the reversal because g and r are needed once more, in source
            // order, for the bottom row. Reversing them first would mix the values of different
            // blocks.
            bt = Grey16(bt, g, r);
            if (job.mirror) bt = _mm_shuffle_epi8(bt, rev);
            EmitGrey16(top, bt);
            if (bottom) {
                bb = Grey16(bb, g, r);
                if (job.mirror) bb = _mm_shuffle_epi8(bb, rev);
                EmitGrey16(low, bb);
            }
        } else {
            // Both output rows share green and red, so one reversal of each serves the two.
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
    const int done = Groups16(blocks, group);
    sums.AddTo(s);
    return done;
}

// Writes the first n pixels of a row and returns how many are done. Below 16 it writes nothing and
// returns 0, so the whole row is left to the caller.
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
            // The reversed group ends where the unmirrored one would begin, counted from the
            // right: with width 752, x = 0 goes to pixels 736-751 and x = 736 to pixels 0-15.
            dst = row + 3 * (width - 16 - x);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, m0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_shuffle_epi8(v, m1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_shuffle_epi8(v, m2));
    };
    // Written out rather than through OverlappingGroups: folded, this kernel
    // measured about 10 % slower on 752-pixel rows.
    int x = 0;
    for (; x + 16 <= n; x += 16) group(x);
    // For n = 40 the loop stops at 32 and this group covers 24-39, writing pixels 24-31 a second
    // time with the same values.
    if (x < n && n >= 16) {  // overlapping last group
        group(n - 16);
        x = n;
    }
    return x;
}

// ---- other formats ------------------------------------------------------------------

// Y of 16 pixels (BT.601, limited range). The sums reach 56228: they are
// exact as unsigned 16-bit lanes.
static inline __m128i Luma16(__m128i b, __m128i g, __m128i r) {
    const __m128i z = _mm_setzero_si128();
    auto half = [](__m128i bl, __m128i gl, __m128i rl) {
        // The low half of each product is enough, since no product or sum exceeds 65535.
        __m128i v = _mm_add_epi16(_mm_mullo_epi16(rl, _mm_set1_epi16(66)),
                                  _mm_mullo_epi16(gl, _mm_set1_epi16(129)));
        v = _mm_add_epi16(v, _mm_mullo_epi16(bl, _mm_set1_epi16(25)));
        // The shift has to be the logical one: sums above 32767 would count as negative in an
        // arithmetic shift. White gives 56228 >> 8 = 219, plus 16 = 235.
        v = _mm_srli_epi16(_mm_add_epi16(v, _mm_set1_epi16(128)), 8);
        return _mm_add_epi16(v, _mm_set1_epi16(16));
    };
    return _mm_packus_epi16(
        half(_mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(g, z), _mm_unpacklo_epi8(r, z)),
        half(_mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(g, z), _mm_unpackhi_epi8(r, z)));
}

// U and V of 16 pixel pairs (b1, g1, r1) + (b2, g2, r2), with the halved
// coefficients: every step fits signed 16-bit lanes.
static inline void Chroma16(__m128i b1, __m128i g1, __m128i r1, __m128i b2, __m128i g2, __m128i r2,
                            __m128i& u, __m128i& v) {
    const __m128i z = _mm_setzero_si128();
    // Adds two pixels in 16-bit lanes, as a sum reaches 510 and would not fit a byte.
    auto sum = [&](__m128i a, __m128i b, bool high) {
        return high ? _mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z))
                    : _mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    };
    // The full coefficients are all even, so (2A + 256) >> 9 equals (A + 128) >> 8 with A built
    // from the halves. The largest magnitude is 56 * 510 = 28560, within a signed lane even after
    // the rounding term. The arithmetic shift rounds down as the format demands: -28560 + 128 =
    // -28432 gives -112, and so 16; the other end gives 112, and so 240.
    auto form = [](__m128i x, int cx, __m128i y, int cy, __m128i w, int cw) {
        __m128i t = _mm_sub_epi16(_mm_mullo_epi16(x, _mm_set1_epi16(static_cast<short>(cx))),
                                  _mm_mullo_epi16(y, _mm_set1_epi16(static_cast<short>(cy))));
        t = _mm_sub_epi16(t, _mm_mullo_epi16(w, _mm_set1_epi16(static_cast<short>(cw))));
        t = _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(128)), 8);
        return _mm_add_epi16(t, _mm_set1_epi16(128));
    };
    __m128i us[2], vs[2];
    for (int h = 0; h < 2; ++h) {
        const __m128i bs = sum(b1, b2, h), gs = sum(g1, g2, h), rs = sum(r1, r2, h);
        // The subtracted weights add up to the positive one (37 + 19 and 47 + 9 are both 56), so a
        // grey pair comes out at exactly 128.
        us[h] = form(bs, 56, gs, 37, rs, 19);
        vs[h] = form(rs, 56, gs, 47, bs, 9);
    }
    u = _mm_packus_epi16(us[0], us[1]);
    v = _mm_packus_epi16(vs[0], vs[1]);
}

// 16 blocks of equal pixel pairs as 32 RGB32 pixels.
static inline void EmitRgb32x16(u8* dst, __m128i b, __m128i g, __m128i r) {
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i bg[2] = {_mm_unpacklo_epi8(b, g), _mm_unpackhi_epi8(b, g)};
    const __m128i ra[2] = {_mm_unpacklo_epi8(r, ff), _mm_unpackhi_epi8(r, ff)};
    for (int h = 0; h < 2; ++h) {
        // d0 and d1 hold four finished B G R FF pixels each; unpacking a register with itself then
        // doubles every pixel, which gives the block its two equal columns. Each half h fills 64
        // bytes.
        const __m128i d0 = _mm_unpacklo_epi16(bg[h], ra[h]), d1 = _mm_unpackhi_epi16(bg[h], ra[h]);
        u8* out = dst + 64 * h;
        Store(out, _mm_unpacklo_epi32(d0, d0));
        Store(out + 16, _mm_unpackhi_epi32(d0, d0));
        Store(out + 32, _mm_unpacklo_epi32(d1, d1));
        Store(out + 48, _mm_unpackhi_epi32(d1, d1));
    }
}

// 16 YUY2 pairs.
static inline void EmitYuy2x16(u8* dst, __m128i y, __m128i u, __m128i v) {
    // The two pixels of a block are equal, so one luma serves as both Y0 and Y1: interleaving the
    // Y U and Y V pairs by 16 bits gives Y U Y V.
    const __m128i yu[2] = {_mm_unpacklo_epi8(y, u), _mm_unpackhi_epi8(y, u)};
    const __m128i yv[2] = {_mm_unpacklo_epi8(y, v), _mm_unpackhi_epi8(y, v)};
    for (int h = 0; h < 2; ++h) {
        Store(dst + 32 * h, _mm_unpacklo_epi16(yu[h], yv[h]));
        Store(dst + 32 * h + 16, _mm_unpackhi_epi16(yu[h], yv[h]));
    }
}

// Two bytes x and y of 16 entries interleaved (x0 y0 x1 y1 ...).
static inline void EmitPairs16(u8* dst, __m128i x, __m128i y) {
    Store(dst, _mm_unpacklo_epi8(x, y));
    Store(dst + 16, _mm_unpackhi_epi8(x, y));
}

int EmitPairSsse3(const ColorJob& job, const PairRows& rows, int k0, int n, const Planes& p) {
    if (n < kGroup) return 0;
    const __m128i rev = Load(kReverse);
    // Reversing whole entries is enough for a mirrored row: the two pixels inside a block are
    // equal, so their order does not matter.
    auto flip = [&](__m128i v) { return job.mirror ? _mm_shuffle_epi8(v, rev) : v; };
    const int bytes = PixelBytes(job.format);
    auto group = [&](int i) {
        const int k = k0 + i;
        // First output pixel of the group. Mirrored, it has the parity of the width, and the YUY2
        // and NV12 chroma pairs need it even, so mirrored frames of odd width cannot take this
        // path in those formats.
        const int px = job.mirror ? job.width - 2 - 2 * (k + kGroup - 1) : 2 * k;
        // The grey effect stores its result in bt and bb only; g and r still hold colour values
        // then, so the grey case below uses bt or bb for all three channels.
        const __m128i g = LoadU(p.g + i), r = LoadU(p.r + i);
        const __m128i bt = LoadU(p.bt + i), bb = LoadU(p.bb + i);
        // The two rows' pixels.
        const __m128i g1 = job.grey ? bt : g, r1 = job.grey ? bt : r;
        const __m128i g2 = job.grey ? bb : g, r2 = job.grey ? bb : r;
        u8* top = rows.top + bytes * px;
        u8* low = rows.bottom ? rows.bottom + bytes * px : nullptr;
        switch (job.format) {
            case OutputFormat::Rgb32:
                EmitRgb32x16(top, flip(bt), flip(g1), flip(r1));
                if (low) EmitRgb32x16(low, flip(bb), flip(g2), flip(r2));
                break;
            case OutputFormat::Yuy2: {
                __m128i u, v;
                // The pair's two pixels are equal, so the pixel is passed twice to form the sum
                // over two that Chroma16 expects.
                Chroma16(bt, g1, r1, bt, g1, r1, u, v);
                EmitYuy2x16(top, flip(Luma16(bt, g1, r1)), flip(u), flip(v));
                if (low) {
                    Chroma16(bb, g2, r2, bb, g2, r2, u, v);
                    EmitYuy2x16(low, flip(Luma16(bb, g2, r2)), flip(u), flip(v));
                }
                break;
            }
            case OutputFormat::Nv12: {
                const __m128i yt = flip(Luma16(bt, g1, r1));
                EmitPairs16(top, yt, yt);
                __m128i u, v;
                if (low) {
                    const __m128i yb = flip(Luma16(bb, g2, r2));
                    EmitPairs16(low, yb, yb);
                    // The columns of the 2 x 2 cell are equal, so the mean over its four pixels is
                    // that of one top and one bottom pixel.
                    Chroma16(bt, g1, r1, bb, g2, r2, u, v);
                } else {
                    // A last row without a partner counts as repeated, so its chroma comes from
                    // the top row alone.
                    Chroma16(bt, g1, r1, bt, g1, r1, u, v);
                }
                // U and V are reversed separately, before interleaving; reversing the finished
                // bytes would swap them within each pair. A pair takes two bytes for two pixels,
                // so px is also the byte offset. The chroma row must be present for NV12.
                EmitPairs16(rows.chroma + px, flip(u), flip(v));
                break;
            }
            // The remaining formats write nothing here; RGB24 rows are emitted by EmitRowSsse3.
            default:
                break;
        }
    };
    return OverlappingGroups<kGroup>(n, group);
}

int EmitMonoFormatSsse3(OutputFormat format, u8* row, const u8* src, int width, bool mirror,
                        int n) {
    if (n < 16) return 0;
    const __m128i rev = Load(kReverse);
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i c128 = _mm_set1_epi8(static_cast<char>(0x80));
    const int bytes = PixelBytes(format);
    // With R = G = B the luma weights 66, 129 and 25 add up to 220, so one multiplication gives
    // the same Y as Luma16: 0 becomes 16 and 255 becomes 235.
    auto luma = [](__m128i v) {
        const __m128i z = _mm_setzero_si128();
        auto half = [](__m128i w) {
            const __m128i t =
                _mm_add_epi16(_mm_mullo_epi16(w, _mm_set1_epi16(220)), _mm_set1_epi16(128));
            return _mm_add_epi16(_mm_srli_epi16(t, 8), _mm_set1_epi16(16));
        };
        return _mm_packus_epi16(half(_mm_unpacklo_epi8(v, z)), half(_mm_unpackhi_epi8(v, z)));
    };
    auto group = [&](int x) {
        __m128i v = LoadU(src + x);
        int px = x;
        if (mirror) {
            v = _mm_shuffle_epi8(v, rev);
            px = width - 16 - x;
        }
        u8* dst = row + bytes * px;
        switch (format) {
            case OutputFormat::Rgb32: {
                // Interleaving the (v, v) and (v, FF) pairs by 16 bits yields v v v FF for each
                // pixel.
                const __m128i vv[2] = {_mm_unpacklo_epi8(v, v), _mm_unpackhi_epi8(v, v)};
                const __m128i vf[2] = {_mm_unpacklo_epi8(v, ff), _mm_unpackhi_epi8(v, ff)};
                for (int h = 0; h < 2; ++h) {
                    Store(dst + 32 * h, _mm_unpacklo_epi16(vv[h], vf[h]));
                    Store(dst + 32 * h + 16, _mm_unpackhi_epi16(vv[h], vf[h]));
                }
                break;
            }
            case OutputFormat::Grey8:
                Store(dst, v);
                break;
            case OutputFormat::Nv12:
                // Luma only: the chroma rows of the image are not written by this function.
                Store(dst, luma(v));
                break;
            case OutputFormat::Yuy2:
                // Grey has U = V = 128, so every pixel is its Y followed by 128, whichever half of
                // a pair it falls in. That is why mirroring works here at any px, odd ones
                // included.
                EmitPairs16(dst, luma(v), c128);
                break;
            default:
                break;
        }
    };
    return OverlappingGroups<16>(n, group);
}

}  // namespace qz::conversion

#endif  // QZ_X86_SIMD
