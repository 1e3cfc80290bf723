// The dispatch of the frame conversion: the checks of a call, the walk over
// the frame by row pairs, and the choice of the code path for each piece
// from the level the processor runs. The kernels of each level are in their
// own files (conversion_internal.h).
#include "imaging/conversion_kernels.h"

#include <cstdint>
#include <cstring>

#include "imaging/conversion_internal.h"
#include "settings/parameter_records.h"

#ifdef QZ_X86_SIMD
#include <cpuid.h>
#endif

namespace qz {
namespace {

using namespace conversion;

void EmitRow(const ColorJob& job, u8* row, int k0, int n, const u8* b, const u8* g, const u8* r) {
    int done = 0;
#ifdef QZ_X86_SIMD
    if (job.level >= SimdLevel::Avx2) done = EmitRowAvx2(job, row, k0, n, b, g, r);
    if (done == 0 && job.level >= SimdLevel::Ssse3) done = EmitRowSsse3(job, row, k0, n, b, g, r);
#endif
    EmitRowScalar(job, row, k0, done, n, b, g, r);
}

// ---- one row pair -----------------------------------------------------------------

// The blocks n of a row pair's planes in a format other than RGB24.
void EmitPair(const ColorJob& job, const PairRows& rows, int k0, int n, const Planes& p) {
    int done = 0;
#ifdef QZ_X86_SIMD
    if (job.level >= SimdLevel::Ssse3) done = EmitPairSsse3(job, rows, k0, n, p);
#endif
    EmitPairScalar(job, rows, k0, done, n, p);
}

// Converts the row pair whose red row is r0 and blue row r1, with 'up' the row
// above r0 (its blue values go to the upper output row). rows.bottom null:
// only the upper row is written (last row of an odd height; r1 is then the
// row above and its samples are not counted).
void ConvertPair(const ColorJob& job, const u8* up, const u8* r0, const u8* r1,
                 const PairRows& rows, Sums3& sums) {
    const int blocks = job.width / 2;
    u8* const outTop = rows.top;
    u8* const outBottom = rows.bottom;
    const bool countBottom = outBottom != nullptr;
    const bool rgb24 = job.format == OutputFormat::Rgb24;
    int first = 0;
#ifdef QZ_X86_SIMD
    if (job.level >= SimdLevel::Avx2) first = ConvertPairFusedAvx2(job, up, r0, r1, rows, sums);
    if (first == 0 && job.level >= SimdLevel::Ssse3 && !job.map && !job.saturation && rgb24)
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
        if (!rgb24) {
            EmitPair(job, rows, k0, n, p);
        } else if (job.grey) {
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
        const Bgr top = PixelEffects(job, up[x], g, r);
        EmitLastColumnScalar(job, rows, top, countBottom ? PixelEffects(job, r1[x], g, r) : top);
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

bool GeometryUsable(const u8* raw, int width, int height, const OutputImage& out) {
    if (!raw || !out.data || width < 2 || height < 2) return false;
    // The row must fit the stride; both stay far below the int range for
    // any real sensor, the guard keeps a bad width from overflowing.
    if (width > (1 << 24) || height > (1 << 24)) return false;
    const int minimum = MinimumStride(out.format, width);
    return minimum > 0 && out.stride >= minimum;
}

std::size_t RowOffset(int row, int stride) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(stride);
}

void RunColor(const ColorJob& job, Sums3& s) {
    const int width = job.width, height = job.height;
    const std::size_t w = static_cast<std::size_t>(width);
    auto src = [&](int y) { return job.raw + static_cast<std::size_t>(y) * w; };
    auto out = [&](int y) { return job.flip ? height - 1 - y : y; };
    auto dst = [&](int y) { return job.out + RowOffset(out(y), job.stride); };
    // The NV12 chroma row of source row y (and of the row it pairs with: the
    // pairs fall on the chroma rows, whatever the flip, when the height is
    // even or the image not flipped).
    const bool nv12 = job.format == OutputFormat::Nv12;
    auto chroma = [&](int y) {
        return nv12 ? job.out + RowOffset(height + out(y) / 2, job.stride) : nullptr;
    };
    for (int y = 0; y + 1 < height; y += 2) {
        const u8* up = y == 0 ? src(1) : src(y - 1);
        PrefetchRows(job.raw, width, height, y + kPrefetchRows, 2);
        ConvertPair(job, up, src(y), src(y + 1), {dst(y), dst(y + 1), chroma(y)}, s);
    }
    if (height & 1) {
        const int y = height - 1;
        ConvertPair(job, src(y - 1), src(y), src(y - 1), {dst(y), nullptr, chroma(y)}, s);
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

using namespace conversion;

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
    if (streamed) FenceStreamedStores();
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

RowOrder NaturalRowOrder(OutputFormat format) {
    return format == OutputFormat::Rgb24 || format == OutputFormat::Rgb32 ? RowOrder::BottomUp
                                                                          : RowOrder::TopDown;
}

int MinimumStride(OutputFormat format, int width) {
    // Every row length below stays within 4 * width + 4 bytes.
    if (width < 1 || width > (0x7FFFFFFF - 4) / 4) return 0;
    switch (format) {
        case OutputFormat::Rgb24:
            return 3 * width;
        case OutputFormat::Rgb32:
            return 4 * width;
        case OutputFormat::Nv12:
            return width + (width & 1);  // the chroma row's U V pairs
        case OutputFormat::Yuy2:
            return 4 * ((width + 1) / 2);
        case OutputFormat::Grey8:
            return width;
    }
    return 0;
}

int DefaultStride(OutputFormat format, int width) {
    const int minimum = MinimumStride(format, width);
    if (format != OutputFormat::Rgb24 || minimum == 0) return minimum;
    return (minimum + 3) & ~3;
}

std::size_t ImageBytes(OutputFormat format, int height, int stride) {
    if (height <= 0 || stride <= 0) return 0;
    const std::size_t rows =
        static_cast<std::size_t>(height) +
        (format == OutputFormat::Nv12 ? static_cast<std::size_t>(height + 1) / 2 : 0);
    return rows * static_cast<std::size_t>(stride);
}

bool ConvertColorImage(const u8* raw, int width, int height, const OutputImage& out,
                       u32 effectFlags, const ConversionTables& tables, ColorSums* sums,
                       SimdLevel level, StoreMode stores) {
    if (out.format == OutputFormat::Grey8 || !GeometryUsable(raw, width, height, out)) return false;
    ColorJob job;
    job.raw = raw;
    job.width = width;
    job.height = height;
    job.out = out.data;
    job.stride = out.stride;
    job.format = out.format;
    job.mirror = (effectFlags & EFFECT_MIRROR) != 0;
    // A top-down image is the bottom-up one with its rows the other way round.
    job.flip = ((effectFlags & EFFECT_FLIP) != 0) != (out.rows == RowOrder::TopDown);
    job.negative = (effectFlags & EFFECT_NEGATIVE) != 0;
    job.grey = (effectFlags & EFFECT_GREY) != 0;
    const bool gamma = (effectFlags & EFFECT_GAMMA) != 0;
    const bool tone = (effectFlags & (EFFECT_BRIGHTNESS | EFFECT_CONTRAST)) != 0;
    job.map = gamma || tone;
    job.saturation = (effectFlags & EFFECT_SATURATION) != 0;
    job.sat = tables.saturation;
    job.level = Resolve(level);
    job.stream = Streams(job.level, stores, ImageBytes(out.format, height, out.stride));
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

    // The 2 x 1 and 2 x 2 cells of YUY2 and NV12 fall on the demosaic's blocks
    // unless an odd width is mirrored or an odd NV12 height flipped.
    const bool yuv = out.format == OutputFormat::Nv12 || out.format == OutputFormat::Yuy2;
    if (yuv && (((width & 1) && job.mirror) ||
                (out.format == OutputFormat::Nv12 && (height & 1) && job.flip))) {
        ConvertColorPixelwise(job);
        ColorSums measured{};
        SumColorSites(raw, width, height, &measured);
        if (sums) *sums = measured;
        return true;
    }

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

bool ConvertColorImage(const u8* raw, int width, int height, u8* out, int stride, u32 effectFlags,
                       const ConversionTables& tables, ColorSums* sums, SimdLevel level,
                       StoreMode stores) {
    return ConvertColorImage(raw, width, height, {out, stride}, effectFlags, tables, sums, level,
                             stores);
}

bool ConvertMonoImage(const u8* raw, int width, int height, const OutputImage& out, u32 effectFlags,
                      const ConversionTables& tables, u64* sum, SimdLevel level, StoreMode stores) {
    if (!GeometryUsable(raw, width, height, out)) return false;
    const OutputFormat format = out.format;
    const int stride = out.stride;
    const bool mirror = (effectFlags & EFFECT_MIRROR) != 0;
    const bool flip = ((effectFlags & EFFECT_FLIP) != 0) != (out.rows == RowOrder::TopDown);
    const bool negative = (effectFlags & EFFECT_NEGATIVE) != 0;
    const bool contrast = (effectFlags & EFFECT_CONTRAST) != 0;
    const bool gamma = (effectFlags & EFFECT_GAMMA) != 0;
    if ((contrast && !tables.tone) || (gamma && !tables.gamma)) return false;
    const bool mapped = negative || contrast || gamma;
    level = Resolve(level);
    const bool stream = Streams(level, stores, ImageBytes(format, height, stride));
    const int bytesPerPixel = PixelBytes(format);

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
        u8* row = out.data + RowOffset(oy, stride);
        for (int x0 = 0; x0 < width; x0 += 256) {
            const int n = width - x0 < 256 ? width - x0 : 256;
            const u8* piece = src + x0;
            if (sum) {
                int x = 0;
#ifdef QZ_X86_SIMD
                if (level != SimdLevel::Scalar) x = SumBytesSse2(piece, n, &total);
#endif
                for (; x < n; ++x) total += piece[x];
            }
            if (mapped) {
                for (int x = 0; x < n; ++x) mappedRow[x] = lut[piece[x]];
                piece = mappedRow;
            }
            int done = 0;
            if (format == OutputFormat::Grey8 && !mirror) {
                // Grey in order is the piece itself.
                std::memcpy(row + x0, piece, static_cast<std::size_t>(n));
                continue;
            }
#ifdef QZ_X86_SIMD
            // The mirrored piece lands at the far end of the row.
            u8* base = row + bytesPerPixel * (mirror ? width - x0 - n : x0);
            if (format == OutputFormat::Rgb24) {
                if (level >= SimdLevel::Avx2)
                    done = EmitMonoAvx2(base, piece, n, mirror, n, stream);
                if (done == 0 && level >= SimdLevel::Ssse3)
                    done = EmitMonoSsse3(base, piece, n, mirror, n);
            } else {
                if (level >= SimdLevel::Avx2)
                    done = EmitMonoFormatAvx2(format, base, piece, n, mirror, n, stream);
                if (done == 0 && level >= SimdLevel::Ssse3)
                    done = EmitMonoFormatSsse3(format, base, piece, n, mirror, n);
            }
#endif
            EmitMonoScalar(format, row, piece, x0, done, n, width, mirror);
        }
        // An odd width's last YUY2 pair repeats the last pixel.
        if (format == OutputFormat::Yuy2 && (width & 1)) {
            row[2 * width] = row[2 * width - 2];
            row[2 * width + 1] = 128;
        }
    }
    if (format == OutputFormat::Nv12) {
        const std::size_t chromaBytes = static_cast<std::size_t>(MinimumStride(format, width));
        for (int cy = 0; 2 * cy < height; ++cy)
            std::memset(out.data + RowOffset(height + cy, stride), 128, chromaBytes);
    }
    EndStreaming(stream);
    if (sum) *sum = total;
    return true;
}

bool ConvertMonoImage(const u8* raw, int width, int height, u8* out, int stride, u32 effectFlags,
                      const ConversionTables& tables, u64* sum, SimdLevel level, StoreMode stores) {
    return ConvertMonoImage(raw, width, height, {out, stride}, effectFlags, tables, sum, level,
                            stores);
}

namespace {

using namespace conversion;

// The sums of one raw row's even and odd columns.
void SumRowColumns(const u8* row, int width, u64* even, u64* odd) {
    int x = 0;
#ifdef QZ_X86_SIMD
    x = SumRowColumnsSse2(row, width, even, odd);
#endif
    SumRowColumnsScalar(row, x, width, even, odd);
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
