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

}  // namespace oracle
