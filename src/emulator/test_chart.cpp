// The test chart's layout and colours, in integer arithmetic so that every
// build draws the same pixels.
#include "emulator/test_chart.h"

#include <cctype>
#include <cstring>

namespace qz::emu {
namespace {

constexpr u8 kSurround = 90;  // the chart's mid-grey card
constexpr u8 kPaper = 235;    // the white of the edge and wedge fields
constexpr u8 kInk = 15;       // their black
constexpr u8 kHigh = 220;     // the saturated patches
constexpr u8 kLow = 30;

constexpr ChartColour kColours[kChartColourPatches] = {
    {kHigh, kLow, kLow},  {kLow, kHigh, kLow},  {kLow, kLow, kHigh}, {kLow, kHigh, kHigh},
    {kHigh, kLow, kHigh}, {kHigh, kHigh, kLow}, {119, 82, 68},       {194, 150, 130},
    {98, 122, 157},       {87, 108, 67},        {133, 128, 187},     {148, 189, 170},
};

// Rows of the chart, in thousandths of the height.
constexpr u32 kGreyTop = 70, kGreyBottom = 270;
constexpr u32 kColourTop = 330, kColourBottom = 530;
constexpr u32 kTargetTop = 590, kTargetBottom = 850;
constexpr u32 kGradientTop = 890, kGradientBottom = 960;
// Columns, in thousandths of the width.
constexpr u32 kLeft = 40, kRight = 960;
constexpr u32 kEdgeRight = 470, kWedgeLeft = 530;
constexpr u32 kPatchGap = 8;  // each side of a colour patch
constexpr u32 kWedgeLines = 10;

u32 Scaled(u32 thousandths, u32 size) {
    return static_cast<u32>(static_cast<u64>(thousandths) * size / kChartScale);
}

struct Span {
    u32 begin, end;  // [begin, end) in pixels
    bool Holds(u32 v) const { return v >= begin && v < end; }
};

Span Columns(u32 from, u32 to, u32 width) { return {Scaled(from, width), Scaled(to, width)}; }

// Patch k of n across [kLeft, kRight), `gap` thousandths in from each side.
Span PatchColumns(u32 k, u32 n, u32 gap, u32 width) {
    const u32 step = (kRight - kLeft) * 1000 / n;  // in millionths
    const u64 from = u64{kLeft} * 1000 + u64{k} * step + u64{gap} * 1000;
    const u64 to = u64{kLeft} * 1000 + u64{k + 1} * step - u64{gap} * 1000;
    return {static_cast<u32>(from * width / 1000000), static_cast<u32>(to * width / 1000000)};
}

ChartColour Grey(u8 v) { return {v, v, v}; }

u8 GreyStep(u32 k) { return static_cast<u8>(8 + 22 * k); }

// A black square turned by about 5 degrees on white.
u8 SlantedEdge(Span cols, Span rows, u32 i, u32 j) {
    const i64 w = cols.end - cols.begin, h = rows.end - rows.begin;
    const i64 half = (w < h ? w : h) * 3 / 10;
    // Pixel centres relative to the field's centre, in half pixels.
    const i64 dx = 2 * (static_cast<i64>(i) - cols.begin) + 1 - w;
    const i64 dy = 2 * (static_cast<i64>(j) - rows.begin) + 1 - h;
    constexpr i64 kCos = 4080, kSin = 357;  // of 5 degrees, times 4096
    const i64 u = dx * kCos + dy * kSin, v = dy * kCos - dx * kSin;
    const i64 limit = 2 * half * 4096;
    return (u < limit && u > -limit && v < limit && v > -limit) ? kInk : kPaper;
}

// Black lines that converge from the top of the field to a 2-pixel period at
// its bottom.
u8 Wedge(Span cols, Span rows, u32 i, u32 j) {
    const i64 w = cols.end - cols.begin, h = rows.end - rows.begin;
    const i64 top = w * 16 / (kWedgeLines + 1), bottom = 2 * 16;  // periods in 1/16 pixel
    const i64 t = static_cast<i64>(j) - rows.begin;
    i64 period = h > 1 ? top + (bottom - top) * t / (h - 1) : top;
    if (period < 2) period = 2;
    const i64 centre = static_cast<i64>(cols.begin) * 16 + w * 8;
    const i64 u = static_cast<i64>(i) * 16 + 8 - centre + kWedgeLines * period / 2;
    if (u < 0 || u >= kWedgeLines * period) return kPaper;
    return (u % period) < period / 2 ? kInk : kPaper;
}

u8 Gradient(Span cols, u32 i) {
    const u32 w = cols.end - cols.begin;
    if (w < 2) return 0;
    return static_cast<u8>(255u * (i - cols.begin) / (w - 1));
}

}  // namespace

Scene ParseScene(const char* text) {
    if (text == nullptr) return Scene::kRamp;
    char lower[8] = {};
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        if (n + 1 >= sizeof(lower)) return Scene::kRamp;
        lower[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[n])));
    }
    return std::strcmp(lower, "chart") == 0 ? Scene::kChart : Scene::kRamp;
}

std::vector<ChartPatch> ChartGreyPatches(u32 width, u32 height) {
    std::vector<ChartPatch> patches;
    const u32 top = Scaled(kGreyTop, height), bottom = Scaled(kGreyBottom, height);
    for (u32 k = 0; k < kChartGreySteps; ++k) {
        const Span c = PatchColumns(k, kChartGreySteps, 0, width);
        patches.push_back({c.begin, top, c.end - c.begin, bottom - top, Grey(GreyStep(k))});
    }
    return patches;
}

std::vector<ChartPatch> ChartColourPatchList(u32 width, u32 height) {
    std::vector<ChartPatch> patches;
    const u32 top = Scaled(kColourTop, height), bottom = Scaled(kColourBottom, height);
    for (u32 k = 0; k < kChartColourPatches; ++k) {
        const Span c = PatchColumns(k, kChartColourPatches, kPatchGap, width);
        patches.push_back({c.begin, top, c.end - c.begin, bottom - top, kColours[k]});
    }
    return patches;
}

ChartColour ChartColourAt(u32 width, u32 height, u32 i, u32 j) {
    const Span all = Columns(kLeft, kRight, width);
    if (!all.Holds(i)) return Grey(kSurround);
    if (Span{Scaled(kGreyTop, height), Scaled(kGreyBottom, height)}.Holds(j)) {
        for (u32 k = 0; k < kChartGreySteps; ++k)
            if (PatchColumns(k, kChartGreySteps, 0, width).Holds(i)) return Grey(GreyStep(k));
        return Grey(kSurround);
    }
    if (Span{Scaled(kColourTop, height), Scaled(kColourBottom, height)}.Holds(j)) {
        for (u32 k = 0; k < kChartColourPatches; ++k)
            if (PatchColumns(k, kChartColourPatches, kPatchGap, width).Holds(i)) return kColours[k];
        return Grey(kSurround);
    }
    const Span targetRows{Scaled(kTargetTop, height), Scaled(kTargetBottom, height)};
    if (targetRows.Holds(j)) {
        const Span edge = Columns(kLeft, kEdgeRight, width);
        if (edge.Holds(i)) return Grey(SlantedEdge(edge, targetRows, i, j));
        const Span wedge = Columns(kWedgeLeft, kRight, width);
        if (wedge.Holds(i)) return Grey(Wedge(wedge, targetRows, i, j));
        return Grey(kSurround);
    }
    if (Span{Scaled(kGradientTop, height), Scaled(kGradientBottom, height)}.Holds(j))
        return Grey(Gradient(all, i));
    return Grey(kSurround);
}

}  // namespace qz::emu
