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

// Blue and red move along their row of the saturation table (the row is the
// green value); green stays. Grey pixels sit on the diagonal, which maps
// every value to itself, so grey planes are left alone.
static void SaturatePlanes(const ColorJob& job, Planes& p, int n) {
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
static void CompositePlanes(const ColorJob& job, Planes& p, int n) {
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
