// The constant tables of the two camera models.
#include "models/model_tables.h"

#include <cmath>

#include "device/usb/usb_ids.h"

namespace qz {

namespace {

// Truncates toward zero into 32 bits; NaN gives 0 and values beyond the range
// stop at its ends, so no input is undefined.
i32 TruncateToI32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return 2147483647;
    if (value <= -2147483648.0) return -2147483647 - 1;
    return static_cast<i32>(value);
}

}  // namespace

// Presets 2, 3 and 7 sit six pixels left of the centred windows (496, 656, 976).
const ResolutionPreset k500DPresets[k500DPresetCount] = {
    {0, 0, 2592, 1944, 0},     {272, 204, 2048, 1536, 0}, {490, 372, 1600, 1200, 0},
    {650, 460, 1280, 1024, 0}, {0, 0, 1280, 960, 1},      {272, 204, 1024, 768, 1},
    {0, 0, 640, 480, 1},       {970, 732, 640, 480, 0},
};

const ResolutionPreset k36DPresets[k36DPresetCount] = {
    {0, 0, 752, 480, 0},
    {56, 0, 640, 480, 0},
    {0, 0, 320, 240, 1},
};

const FormatEntry kPixelFormatsColor[kPixelFormatCount] = {{0, u"BAYGR8", kPixelTypeColor}};
const FormatEntry kPixelFormatsMono[kPixelFormatCount] = {{0, u"BAYMONO8", kPixelTypeMono}};
const FormatEntry kSpeedLevels[kSpeedLevelCount] = {{0, u"High", 1}, {1, u"Low", 2}};

namespace {

constexpr CameraCapability Capability500D(const FormatEntry* pixelFormats) {
    return CameraCapability{
        1944,                 // maxHeight
        2,                    // minHeight
        1944,                 // sensorHeight
        2592,                 // maxWidth
        2,                    // minWidth
        2592,                 // sensorWidth
        1,                    // geometryReserved
        {0, 255, 1},          // framesPerTrigger
        {8, 63, 21},          // redGain
        {8, 63, 16},          // greenGain
        {8, 63, 22},          // blueGain
        {8, 63, 8},           // monoGain
        {0, 255, 128},        // saturation
        {0.0f, 10.0f, 1.0f},  // gamma
        {-127, 127, 0},       // contrast
        {40, 200, 80},        // aeTarget
        {16, 60000, 1943},    // exposureTime
        1,                    // formatReserved
        pixelFormats,
        kPixelFormatCount,
        kSpeedLevels,
        kSpeedLevelCount,
    };
}

constexpr CameraCapability Capability36D(const FormatEntry* pixelFormats) {
    return CameraCapability{
        480,                  // maxHeight
        2,                    // minHeight
        480,                  // sensorHeight
        752,                  // maxWidth
        2,                    // minWidth
        752,                  // sensorWidth
        1,                    // geometryReserved
        {0, 255, 1},          // framesPerTrigger
        {16, 64, 21},         // redGain
        {16, 64, 16},         // greenGain
        {16, 64, 22},         // blueGain
        {16, 64, 16},         // monoGain
        {0, 255, 128},        // saturation
        {0.0f, 10.0f, 1.0f},  // gamma
        {-127, 127, 0},       // contrast
        {40, 200, 80},        // aeTarget
        {3, 32765, 479},      // exposureTime
        1,                    // formatReserved
        pixelFormats,
        kPixelFormatCount,
        kSpeedLevels,
        kSpeedLevelCount,
    };
}

}  // namespace

const CameraCapability k500DCapabilityColor = Capability500D(kPixelFormatsColor);
const CameraCapability k500DCapabilityMono = Capability500D(kPixelFormatsMono);
const CameraCapability k36DCapabilityColor = Capability36D(kPixelFormatsColor);
const CameraCapability k36DCapabilityMono = Capability36D(kPixelFormatsMono);

int PresetsOfProduct(u16 productId, const ResolutionPreset** presets) {
    *presets = nullptr;
    if (productId == kProductId500D) *presets = k500DPresets;
    if (productId == kProductId36D) *presets = k36DPresets;
    if (!*presets) return 0;
    return productId == kProductId500D ? k500DPresetCount : k36DPresetCount;
}

u16 FrameRateRegister500D(float value) {
    const float scaled = value * 1000.0f;
    return static_cast<u16>(static_cast<u32>(TruncateToI32(scaled)));
}

float FrameRateFromRegister500D(u16 reg) { return static_cast<float>(reg / 1000.0); }

u16 FrameRateRegister36D(float value) {
    const i32 step = TruncateToI32(static_cast<double>(value) * -906.0);
    return static_cast<u16>(static_cast<u32>(94) - static_cast<u32>(step));
}

float FrameRateFromRegister36D(u16 reg) {
    return static_cast<float>((static_cast<int>(reg) - 94) / 906.0);
}

}  // namespace qz
