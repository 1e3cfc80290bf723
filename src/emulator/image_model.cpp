// The image model of the emulated sensor: what each raw pixel reads for the
// scene, the colour site, the exposure and the gains.
#include <algorithm>
#include <mutex>
#include <vector>

#include "emulator/emulated_camera.h"
#include "emulator/emulator_internal.h"

namespace qz::emu {

namespace {

enum class Site : u8 { Red, Green, Blue };

Site SiteOf(u32 X, u32 Y) {
    if ((Y & 1) == 0) return (X & 1) == 0 ? Site::Green : Site::Red;
    return (X & 1) == 0 ? Site::Blue : Site::Green;
}

u8 ColourValue(u32 level, Site site, const ImageSettings& s, u16 e0) {
    u64 k, g;
    switch (site) {
        case Site::Red:
            k = 75;
            g = s.redGain;
            break;
        case Site::Green:
            k = 100;
            g = s.greenGain;
            break;
        default:
            k = 50;
            g = s.blueGain;
            break;
    }
    const u64 v = static_cast<u64>(level) * k * s.exposure * g / (100ull * e0 * 16ull);
    return static_cast<u8>(std::min<u64>(v, 255));
}

u8 MonoValue(u32 level, const ImageSettings& s, u16 e0, u8 m0) {
    const u64 v = static_cast<u64>(level) * s.exposure * s.monoGain / (static_cast<u64>(e0) * m0);
    return static_cast<u8>(std::min<u64>(v, 255));
}

// Sensor coordinates of output pixel (i, j).
void SensorOf(const FrameGeometry& g, u32 i, u32 j, u32* X, u32* Y) {
    if (g.binned) {
        *X = g.x + 4 * (i / 2) + i % 2;
        *Y = g.y + 4 * (j / 2) + j % 2;
    } else {
        *X = g.x + i;
        *Y = g.y + j;
    }
}

}  // namespace

// The chart is seen through a lens, upside down: its top falls on the last
// rows of the frame, which a bottom-up bitmap shows at the top.

// The chart's level index of each pixel of the last geometry rendered: the
// site's colour times kChartLevels plus the level.
struct ImageModel::ChartRaster {
    std::mutex lock;
    bool valid = false;
    FrameGeometry geometry;
    std::vector<u16> index;
};

ImageModel::ImageModel(CameraKind kind, Scene scene)
    : traits_(TraitsOf(kind)),
      mono_(IsMonochrome(kind)),
      scene_(scene),
      chart_(scene == Scene::kChart ? std::make_shared<ChartRaster>() : nullptr) {}

u8 ImageModel::ChartPixel(const FrameGeometry& g, u32 i, u32 j, const ImageSettings& s) const {
    u32 X, Y;
    SensorOf(g, i, j, &X, &Y);
    if (!g.binned) {
        for (u32 d = 0; d < traits_.defectCount; ++d) {
            if (traits_.defects[d][0] == X && traits_.defects[d][1] == Y) return 255;
        }
    }
    const ChartColour c = ChartColourAt(g.width, g.height, i, g.height - 1 - j);
    if (mono_)
        return MonoValue(ChartLevel(ChartLuminance(c)), s, traits_.defaultExposure,
                         traits_.defaultMonoGain);
    const Site site = SiteOf(X, Y);
    const u8 reflectance = site == Site::Red ? c.red : site == Site::Green ? c.green : c.blue;
    return ColourValue(ChartLevel(reflectance), site, s, traits_.defaultExposure);
}

void ImageModel::RenderChart(const FrameGeometry& g, const ImageSettings& s, u8* out) const {
    std::lock_guard<std::mutex> lock(chart_->lock);
    std::vector<u16>& index = chart_->index;
    if (!chart_->valid || !SameGeometry(chart_->geometry, g)) {
        index.assign(static_cast<size_t>(g.FrameBytes()), 0);
        for (u32 j = 0; j < g.height; ++j) {
            for (u32 i = 0; i < g.width; ++i) {
                const ChartColour c = ChartColourAt(g.width, g.height, i, g.height - 1 - j);
                u32 value;
                if (mono_) {
                    value = ChartLevel(ChartLuminance(c));
                } else {
                    u32 X, Y;
                    SensorOf(g, i, j, &X, &Y);
                    const Site site = SiteOf(X, Y);
                    const u8 r = site == Site::Red ? c.red : site == Site::Green ? c.green : c.blue;
                    value = static_cast<u32>(site) * kChartLevels + ChartLevel(r);
                }
                index[static_cast<size_t>(j) * g.width + i] = static_cast<u16>(value);
            }
        }
        chart_->geometry = g;
        chart_->valid = true;
    }
    u8 table[3 * kChartLevels];
    for (u32 level = 0; level < kChartLevels; ++level) {
        if (mono_) {
            table[level] = MonoValue(level, s, traits_.defaultExposure, traits_.defaultMonoGain);
        } else {
            for (Site site : {Site::Red, Site::Green, Site::Blue})
                table[static_cast<u32>(site) * kChartLevels + level] =
                    ColourValue(level, site, s, traits_.defaultExposure);
        }
    }
    const size_t n = index.size();
    for (size_t p = 0; p < n; ++p) out[p] = table[index[p]];
}

u8 ImageModel::SensorPixel(u32 X, u32 Y, const ImageSettings& s) const {
    if (scene_ == Scene::kChart)
        return ChartPixel({0, 0, traits_.sensorWidth, traits_.sensorHeight, false}, X, Y, s);
    for (u32 d = 0; d < traits_.defectCount; ++d) {
        if (traits_.defects[d][0] == X && traits_.defects[d][1] == Y) return 255;
    }
    const u32 level = SceneLevel(X, Y);
    if (mono_) return MonoValue(level, s, traits_.defaultExposure, traits_.defaultMonoGain);
    return ColourValue(level, SiteOf(X, Y), s, traits_.defaultExposure);
}

u8 ImageModel::FramePixel(const FrameGeometry& g, u32 i, u32 j, const ImageSettings& s) const {
    if (scene_ == Scene::kChart) return ChartPixel(g, i, j, s);
    u32 X, Y;
    SensorOf(g, i, j, &X, &Y);
    if (!g.binned) return SensorPixel(X, Y, s);
    const u32 level = SceneLevel(X, Y);
    if (mono_) return MonoValue(level, s, traits_.defaultExposure, traits_.defaultMonoGain);
    return ColourValue(level, SiteOf(X, Y), s, traits_.defaultExposure);
}

void ImageModel::Render(const FrameGeometry& g, const ImageSettings& s, u8* out) const {
    if (scene_ == Scene::kChart) {
        RenderChart(g, s, out);
    } else {
        RenderRamp(g, s, out);
    }
    if (!g.binned) {
        for (u32 d = 0; d < traits_.defectCount; ++d) {
            const u32 X = traits_.defects[d][0], Y = traits_.defects[d][1];
            if (X >= g.x && X < g.x + g.width && Y >= g.y && Y < g.y + g.height) {
                out[static_cast<u64>(Y - g.y) * g.width + (X - g.x)] = 255;
            }
        }
    }
}

void ImageModel::RenderRamp(const FrameGeometry& g, const ImageSettings& s, u8* out) const {
    // The scene has 16 levels, so each colour site has 16 possible values.
    u8 table[3][16];
    for (u32 k = 0; k < 16; ++k) {
        const u32 level = 16 * k + 8;
        if (mono_) {
            const u8 v = MonoValue(level, s, traits_.defaultExposure, traits_.defaultMonoGain);
            table[0][k] = table[1][k] = table[2][k] = v;
        } else {
            table[0][k] = ColourValue(level, Site::Red, s, traits_.defaultExposure);
            table[1][k] = ColourValue(level, Site::Green, s, traits_.defaultExposure);
            table[2][k] = ColourValue(level, Site::Blue, s, traits_.defaultExposure);
        }
    }
    for (u32 j = 0; j < g.height; ++j) {
        u8* row = out + static_cast<u64>(j) * g.width;
        u32 X0, Y;
        SensorOf(g, 0, j, &X0, &Y);
        const u32 yBlock = Y / 64;
        for (u32 i = 0; i < g.width; ++i) {
            const u32 X = g.binned ? g.x + 4 * (i / 2) + i % 2 : g.x + i;
            row[i] = table[static_cast<int>(SiteOf(X, Y))][(X / 64 + yBlock) % 16];
        }
    }
}

}  // namespace qz::emu
