#include "conversion_oracle.h"

#include "settings/parameter_records.h"

namespace oracle {

ColorResult ConvertColor(const u8* raw, int width, int height, u8* out, int stride, u32 flags,
                         const qz::ConversionTables& tables) {
    const int W = width, H = height;
    auto P = [&](int r, int c) -> int { return raw[r * W + c]; };
    ColorResult res{};
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const int left = x == 0 ? 1 : x - 1;
            const int right = x == W - 1 ? W - 2 : x + 1;
            const int up = y == 0 ? 1 : y - 1;
            const int down = y == H - 1 ? H - 2 : y + 1;
            int blue, green, red;
            if (y % 2 == 0 && x % 2 == 0) {
                blue = P(up, x);
                green = (P(y, x) + P(down, right)) >> 1;
                red = P(y, right);
                res.sums.green += P(y, x);
                res.sums.greenCount++;
            } else if (y % 2 == 0) {
                blue = P(up, left);
                green = (P(down, x) + P(y, left)) >> 1;
                red = P(y, x);
                res.sums.red += P(y, x);
                res.sums.redCount++;
            } else if (x % 2 == 0) {
                blue = P(y, x);
                green = (P(up, x) + P(y, right)) >> 1;
                red = P(up, right);
                res.sums.blue += P(y, x);
                res.sums.blueCount++;
            } else {
                blue = P(y, left);
                green = (P(up, left) + P(y, x)) >> 1;
                red = P(up, x);
                res.sums.green += P(y, x);
                res.sums.greenCount++;
            }
            const int ty = (flags & EFFECT_FLIP) ? H - 1 - y : y;
            const int tx = (flags & EFFECT_MIRROR) ? W - 1 - x : x;
            u8* p = out + ty * stride + 3 * tx;
            p[0] = static_cast<u8>(blue);
            p[1] = static_cast<u8>(green);
            p[2] = static_cast<u8>(red);
            if (flags & EFFECT_NEGATIVE)
                for (int i = 0; i < 3; ++i) p[i] = static_cast<u8>(255 - p[i]);
            if (flags & EFFECT_GREY) {
                const u8 g = static_cast<u8>((7472 * p[0] + 38469 * p[1] + 19595 * p[2]) >> 16);
                p[0] = p[1] = p[2] = g;
            }
            if (flags & (EFFECT_GAMMA | EFFECT_BRIGHTNESS | EFFECT_CONTRAST | EFFECT_SATURATION)) {
                if (flags & EFFECT_GAMMA)
                    for (int i = 0; i < 3; ++i) p[i] = tables.gamma[p[i]];
                if (flags & (EFFECT_BRIGHTNESS | EFFECT_CONTRAST))
                    for (int i = 0; i < 3; ++i) p[i] = tables.tone[p[i]];
                if (flags & EFFECT_SATURATION) {
                    const int g = p[1];
                    p[0] = tables.saturation[g * 256 + p[0]];
                    p[2] = tables.saturation[g * 256 + p[2]];
                }
            }
        }
    }
    return res;
}

u64 ConvertMono(const u8* raw, int width, int height, u8* out, int stride, u32 flags,
                const qz::ConversionTables& tables) {
    u64 sum = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int v = raw[y * width + x];
            sum += static_cast<u64>(v);
            if (flags & EFFECT_NEGATIVE) v = 255 - v;
            if (flags & EFFECT_CONTRAST) v = tables.tone[v];
            if (flags & EFFECT_GAMMA) v = tables.gamma[v];
            const int ty = (flags & EFFECT_FLIP) ? height - 1 - y : y;
            const int tx = (flags & EFFECT_MIRROR) ? width - 1 - x : x;
            u8* p = out + ty * stride + 3 * tx;
            p[0] = p[1] = p[2] = static_cast<u8>(v);
        }
    }
    return sum;
}

namespace {

// floor(a / d) for d > 0.
int FloorDiv(int a, int d) { return a >= 0 ? a / d : -((-a + d - 1) / d); }

struct Rgb {
    int b, g, r;
};

}  // namespace

void ExpandRgb24(const u8* rgb, int width, int height, int rgbStride, qz::OutputFormat format,
                 qz::RowOrder rows, u8* out, int stride) {
    // Pixel (x, y) of the picture as it lies in the output's memory order.
    auto at = [&](int x, int y) {
        if (x >= width) x = width - 1;
        if (y >= height) y = height - 1;
        const int memoryRow = rows == qz::RowOrder::TopDown ? height - 1 - y : y;
        const u8* p = rgb + memoryRow * rgbStride + 3 * x;
        return Rgb{p[0], p[1], p[2]};
    };
    auto luma = [](Rgb p) { return (66 * p.r + 129 * p.g + 25 * p.b + 128) / 256 + 16; };
    // Rounded half up: floor(mean + 1/2), the mean's numerator over 256 n.
    auto cb = [](const Rgb* p, int n) {
        int s = 0;
        for (int i = 0; i < n; ++i) s += 112 * p[i].b - 74 * p[i].g - 38 * p[i].r;
        return 128 + FloorDiv(2 * s + 256 * n, 512 * n);
    };
    auto cr = [](const Rgb* p, int n) {
        int s = 0;
        for (int i = 0; i < n; ++i) s += 112 * p[i].r - 94 * p[i].g - 18 * p[i].b;
        return 128 + FloorDiv(2 * s + 256 * n, 512 * n);
    };
    for (int y = 0; y < height; ++y) {
        u8* row = out + y * stride;
        for (int x = 0; x < width; ++x) {
            const Rgb p = at(x, y);
            switch (format) {
                case qz::OutputFormat::Rgb24:
                    row[3 * x] = static_cast<u8>(p.b);
                    row[3 * x + 1] = static_cast<u8>(p.g);
                    row[3 * x + 2] = static_cast<u8>(p.r);
                    break;
                case qz::OutputFormat::Rgb32:
                    row[4 * x] = static_cast<u8>(p.b);
                    row[4 * x + 1] = static_cast<u8>(p.g);
                    row[4 * x + 2] = static_cast<u8>(p.r);
                    row[4 * x + 3] = 0xFF;
                    break;
                case qz::OutputFormat::Grey8:
                    row[x] = static_cast<u8>(p.b);
                    break;
                case qz::OutputFormat::Nv12:
                    row[x] = static_cast<u8>(luma(p));
                    break;
                case qz::OutputFormat::Yuy2:
                    if (x % 2 == 0) {
                        const Rgb pair[2] = {p, at(x + 1, y)};
                        row[2 * x] = static_cast<u8>(luma(pair[0]));
                        row[2 * x + 1] = static_cast<u8>(cb(pair, 2));
                        row[2 * x + 2] = static_cast<u8>(luma(pair[1]));
                        row[2 * x + 3] = static_cast<u8>(cr(pair, 2));
                    }
                    break;
            }
        }
    }
    if (format != qz::OutputFormat::Nv12) return;
    for (int y = 0; y < height; y += 2) {
        u8* row = out + (height + y / 2) * stride;
        for (int x = 0; x < width; x += 2) {
            const Rgb cell[4] = {at(x, y), at(x + 1, y), at(x, y + 1), at(x + 1, y + 1)};
            row[x] = static_cast<u8>(cb(cell, 4));
            row[x + 1] = static_cast<u8>(cr(cell, 4));
        }
    }
}

}  // namespace oracle
