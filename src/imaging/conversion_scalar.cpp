// The scalar level: the reference every vector level matches byte for byte,
// and the tails and edges the vector levels leave to it.
#include <cstring>

#include "imaging/conversion_internal.h"

namespace qz::conversion {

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
static inline void Store4(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// Per-byte map of every plane (of bt and bb only for grey planes).
static void MapPlanes(const ColorJob& job, Planes& p, int n) {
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

// Blue and red move along a row of a 256 x 256 table, the row picked by the
// green value: the saturation table, where green stays, or the composite
// one, where green takes the map (MapGreen). Grey pixels sit on the
// saturation table's diagonal, which maps every value to itself, so grey
// planes are left out of it.
template <bool MapGreen>
static void RowLookupPlanes(const u8* const table, const u8* const lut, Planes& p, int n) {
    u8* const pg = p.g;
    u8* const pr = p.r;
    u8* const pt = p.bt;
    u8* const pb = p.bb;
    for (int i = 0; i < n; i += 4) {
        u32 go = 0, ro = 0, to = 0, bo = 0;
#pragma GCC unroll 4
        for (unsigned j = 0; j < 4; ++j) {
            const unsigned g = pg[i + j];
            const u8* row = table + g * 256;
            if constexpr (MapGreen) go |= static_cast<u32>(lut[g]) << (8 * j);
            ro |= static_cast<u32>(row[pr[i + j]]) << (8 * j);
            to |= static_cast<u32>(row[pt[i + j]]) << (8 * j);
            bo |= static_cast<u32>(row[pb[i + j]]) << (8 * j);
        }
        if constexpr (MapGreen) Store4(pg + i, go);
        Store4(pr + i, ro);
        Store4(pt + i, to);
        Store4(pb + i, bo);
    }
}

void TableStages(const ColorJob& job, Planes& p, int n) {
    // Gamma/tone and saturation in one step through the composite table:
    // green takes the map, blue and red the composite row of the unmapped green.
    if (job.composite) {
        RowLookupPlanes<true>(job.composite, job.lut, p, n);
    } else {
        if (job.map) MapPlanes(job, p, n);
        if (job.saturation && !job.grey) RowLookupPlanes<false>(job.sat, nullptr, p, n);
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

// ---- other formats ------------------------------------------------------------------

namespace {

Bgr TopPixel(const ColorJob& job, const Planes& p, int i) {
    return job.grey ? Bgr{p.bt[i], p.bt[i], p.bt[i]} : Bgr{p.bt[i], p.g[i], p.r[i]};
}
Bgr BottomPixel(const ColorJob& job, const Planes& p, int i) {
    return job.grey ? Bgr{p.bb[i], p.bb[i], p.bb[i]} : Bgr{p.bb[i], p.g[i], p.r[i]};
}

// The first output pixel of block k.
int BlockPixel(const ColorJob& job, int k) { return job.mirror ? job.width - 2 - 2 * k : 2 * k; }

void PutRgb32(u8* d, Bgr v) {
    d[0] = v.b;
    d[1] = v.g;
    d[2] = v.r;
    d[3] = 0xFF;
}

// One YUY2 pair of pixels p0, p1.
void PutYuy2(u8* d, Bgr p0, Bgr p1) {
    const int bs = p0.b + p1.b, gs = p0.g + p1.g, rs = p0.r + p1.r;
    d[0] = LumaOf(p0.b, p0.g, p0.r);
    d[1] = CbOf2(bs, gs, rs);
    d[2] = LumaOf(p1.b, p1.g, p1.r);
    d[3] = CrOf2(bs, gs, rs);
}

// The chroma pair of a 2 x 2 cell whose columns are equal: twice (t + b).
void PutChroma(u8* d, Bgr t, Bgr b) {
    const int bs = t.b + b.b, gs = t.g + b.g, rs = t.r + b.r;
    d[0] = CbOf2(bs, gs, rs);
    d[1] = CrOf2(bs, gs, rs);
}

// 'count' equal pixels (a block's two, or the last column's one) from
// output pixel px of a row. YUY2 takes a whole pair either way: the last
// column of an odd width is its pixel repeated (never mirrored there).
void PutPixels(OutputFormat format, u8* row, int px, Bgr v, int count) {
    switch (format) {
        case OutputFormat::Rgb24:
            for (int i = 0; i < count; ++i) Put(row + 3 * (px + i), v);
            break;
        case OutputFormat::Rgb32:
            for (int i = 0; i < count; ++i) PutRgb32(row + 4 * (px + i), v);
            break;
        case OutputFormat::Yuy2:
            PutYuy2(row + 2 * px, v, v);
            break;
        case OutputFormat::Nv12: {
            const u8 y = LumaOf(v.b, v.g, v.r);
            for (int i = 0; i < count; ++i) row[px + i] = y;
            break;
        }
        case OutputFormat::Grey8:
            break;
    }
}

}  // namespace

void EmitPairScalar(const ColorJob& job, const PairRows& rows, int k0, int from, int n,
                    const Planes& p) {
    for (int i = from; i < n; ++i) {
        const int px = BlockPixel(job, k0 + i);
        const Bgr t = TopPixel(job, p, i);
        const Bgr b = BottomPixel(job, p, i);
        PutPixels(job.format, rows.top, px, t, 2);
        if (rows.bottom) PutPixels(job.format, rows.bottom, px, b, 2);
        if (rows.chroma) PutChroma(rows.chroma + px, t, rows.bottom ? b : t);
    }
}

void EmitLastColumnScalar(const ColorJob& job, const PairRows& rows, Bgr top, Bgr bottom) {
    const int px = job.mirror ? 0 : job.width - 1;
    PutPixels(job.format, rows.top, px, top, 1);
    if (rows.bottom) PutPixels(job.format, rows.bottom, px, bottom, 1);
    if (rows.chroma) PutChroma(rows.chroma + px, top, rows.bottom ? bottom : top);
}

namespace {

// Output pixel (ox, oy) from the raw frame, as the demosaic's table and the
// effects define it.
Bgr OutputPixel(const ColorJob& job, int ox, int oy) {
    const int w = job.width, h = job.height;
    const int x = job.mirror ? w - 1 - ox : ox;
    const int y = job.flip ? h - 1 - oy : oy;
    const int left = x == 0 ? 1 : x - 1, right = x == w - 1 ? w - 2 : x + 1;
    const int up = y == 0 ? 1 : y - 1, down = y == h - 1 ? h - 2 : y + 1;
    auto at = [&](int row, int col) -> unsigned {
        return job.raw[static_cast<std::size_t>(row) * static_cast<std::size_t>(w) +
                       static_cast<std::size_t>(col)];
    };
    unsigned b, g, r;
    if (y % 2 == 0 && x % 2 == 0) {
        b = at(up, x), g = (at(y, x) + at(down, right)) >> 1, r = at(y, right);
    } else if (y % 2 == 0) {
        b = at(up, left), g = (at(down, x) + at(y, left)) >> 1, r = at(y, x);
    } else if (x % 2 == 0) {
        b = at(y, x), g = (at(up, x) + at(y, right)) >> 1, r = at(up, right);
    } else {
        b = at(y, left), g = (at(up, left) + at(y, x)) >> 1, r = at(up, x);
    }
    return PixelEffects(job, static_cast<u8>(b), static_cast<u8>(g), static_cast<u8>(r));
}

}  // namespace

void ConvertColorPixelwise(const ColorJob& job) {
    const int w = job.width, h = job.height;
    auto row = [&](int oy) {
        return job.out + static_cast<std::size_t>(oy) * static_cast<std::size_t>(job.stride);
    };
    if (job.format == OutputFormat::Yuy2) {
        for (int oy = 0; oy < h; ++oy)
            for (int ox = 0; ox < w; ox += 2) {
                const Bgr p0 = OutputPixel(job, ox, oy);
                PutYuy2(row(oy) + 2 * ox, p0, ox + 1 < w ? OutputPixel(job, ox + 1, oy) : p0);
            }
        return;
    }
    if (job.format != OutputFormat::Nv12) return;
    for (int oy = 0; oy < h; ++oy) {
        u8* luma = row(oy);
        for (int ox = 0; ox < w; ++ox) {
            const Bgr v = OutputPixel(job, ox, oy);
            luma[ox] = LumaOf(v.b, v.g, v.r);
        }
    }
    for (int cy = 0; 2 * cy < h; ++cy) {
        u8* chroma = row(h + cy);
        const int y0 = 2 * cy, y1 = y0 + 1 < h ? y0 + 1 : y0;
        for (int ox = 0; ox < w; ox += 2) {
            const int x1 = ox + 1 < w ? ox + 1 : ox;
            const Bgr c[4] = {OutputPixel(job, ox, y0), OutputPixel(job, x1, y0),
                              OutputPixel(job, ox, y1), OutputPixel(job, x1, y1)};
            int bs = 0, gs = 0, rs = 0;
            for (const Bgr& v : c) bs += v.b, gs += v.g, rs += v.r;
            chroma[ox] = CbOf4(bs, gs, rs);
            chroma[ox + 1] = CrOf4(bs, gs, rs);
        }
    }
}

void EmitMonoScalar(OutputFormat format, u8* row, const u8* piece, int x0, int from, int n,
                    int width, bool mirror) {
    for (int x = from; x < n; ++x) {
        const u8 v = piece[x];
        const int ox = mirror ? width - 1 - (x0 + x) : x0 + x;
        switch (format) {
            case OutputFormat::Rgb24:
                row[3 * ox] = row[3 * ox + 1] = row[3 * ox + 2] = v;
                break;
            case OutputFormat::Rgb32:
                row[4 * ox] = row[4 * ox + 1] = row[4 * ox + 2] = v;
                row[4 * ox + 3] = 0xFF;
                break;
            case OutputFormat::Yuy2:
                row[2 * ox] = GreyLuma(v);
                row[2 * ox + 1] = 128;
                break;
            case OutputFormat::Nv12:
                row[ox] = GreyLuma(v);
                break;
            case OutputFormat::Grey8:
                row[ox] = v;
                break;
        }
    }
}

void SumRowColumnsScalar(const u8* row, int from, int width, u64* even, u64* odd) {
    u64 e = 0, o = 0;
    int x = from;
    for (; x + 1 < width; x += 2) {
        e += row[x];
        o += row[x + 1];
    }
    if (x < width) e += row[x];
    *even += e;
    *odd += o;
}

}  // namespace qz::conversion
