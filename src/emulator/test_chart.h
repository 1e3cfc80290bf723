#pragma once
// The test chart the emulated camera can look at instead of its ramp: grey
// steps from black to white, a row of saturated and natural colour patches, a
// slanted edge, a resolution wedge and a grey gradient. The chart fills the
// frame whatever its window or binning: it is drawn over the frame's own
// width and height. Its colours are reflectances (0 black ... 255 white); the
// light on it makes a white patch brighter than the sensor's range at the
// default exposure, so the image model clips it there. Positions here are
// those of the picture as shown, top row first; the lens turns it upside
// down on the sensor, so a frame's first row holds the chart's bottom row
// (and a bottom-up bitmap of the frame shows the chart upright).
#include <vector>

#include "settings/qz_types.h"

namespace qz::emu {

enum class Scene : u8 {
    kRamp,  // "ramp": the diagonal steps of 64 x 64 sensor pixels
    kChart  // "chart"
};
// QZ_EMULATED_SCENE text: "ramp" or "chart" in any case; null or any other
// text gives the ramp.
Scene ParseScene(const char* text);

struct ChartColour {
    u8 red = 0, green = 0, blue = 0;
};

// One patch of the chart, in frame pixels.
struct ChartPatch {
    u32 x = 0, y = 0, width = 0, height = 0;
    ChartColour colour;
};

// Regions are given in thousandths of the frame's width and height.
constexpr u32 kChartScale = 1000;
constexpr u32 kChartGreySteps = 12;
constexpr u32 kChartColourPatches = 12;

// The twelve grey steps from black to white, left to right.
std::vector<ChartPatch> ChartGreyPatches(u32 width, u32 height);
// Red, green, blue, cyan, magenta, yellow, dark skin, light skin, blue sky,
// foliage, blue flower, bluish green; together they are as much red as green
// as blue, like the rest of the chart.
std::vector<ChartPatch> ChartColourPatchList(u32 width, u32 height);

// The colour at column i, row j (from the top) of a width x height picture.
ChartColour ChartColourAt(u32 width, u32 height, u32 i, u32 j);

// The scene level of a reflectance, in the image model's units (a level L
// reads L at a green site at the default exposure and gains).
constexpr u32 ChartLevel(u8 reflectance) { return reflectance * 5u / 4u; }
constexpr u32 kChartLevels = ChartLevel(255) + 1;
// The grey a monochrome sensor sees of a colour.
constexpr u8 ChartLuminance(ChartColour c) {
    return static_cast<u8>((77u * c.red + 150u * c.green + 29u * c.blue) >> 8);
}

}  // namespace qz::emu
