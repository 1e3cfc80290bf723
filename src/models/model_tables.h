#pragma once
// The constant tables of the two camera models: resolution presets,
// selectable lists, capability records, and the frame-rate register mapping
// of each model.
#include "device/camera_records.h"
#include "settings/qz_types.h"

namespace qz {

// ---- 5-megapixel USB 3.0 camera (2592 x 1944) ---------------------------------
inline constexpr int k500DPresetCount = 8;
extern const ResolutionPreset k500DPresets[k500DPresetCount];
extern const CameraCapability k500DCapabilityColor;
extern const CameraCapability k500DCapabilityMono;

// ---- 0.36-megapixel USB 2.0 camera (752 x 480) ------------------------------
inline constexpr int k36DPresetCount = 3;
extern const ResolutionPreset k36DPresets[k36DPresetCount];
extern const CameraCapability k36DCapabilityColor;
extern const CameraCapability k36DCapabilityMono;

// The presets of the model with this product id (null and 0 for another),
// known without opening a camera.
int PresetsOfProduct(u16 productId, const ResolutionPreset** presets);

// ---- selectable lists, shared by both models -------------------------------
inline constexpr u32 kPixelFormatCount = 1;
inline constexpr u32 kSpeedLevelCount = 2;
extern const FormatEntry kPixelFormatsColor[kPixelFormatCount];  // {0, "BAYGR8", 10}
extern const FormatEntry kPixelFormatsMono[kPixelFormatCount];   // {0, "BAYMONO8", 0}
extern const FormatEntry kSpeedLevels[kSpeedLevelCount];         // {0, "High", 1}, {1, "Low", 2}

// ---- frame-rate register -----------------------------------------------------
// 5-megapixel model: register = value * 1000 (single precision), truncated
// toward zero, as 16 bits; read back as register / 1000.
u16 FrameRateRegister500D(float value);
float FrameRateFromRegister500D(u16 reg);

// 0.36-megapixel model: register = 94 - truncate(value * -906), as 16 bits,
// so 0.0 .. 1.0 map to 94 .. 1000; read back as (register - 94) / 906.
u16 FrameRateRegister36D(float value);
float FrameRateFromRegister36D(u16 reg);

// Pixel type a colour or monochrome camera of either model runs with.
inline constexpr i32 kPixelTypeColor = 10;  // "BAYGR8"
inline constexpr i32 kPixelTypeMono = 0;    // "BAYMONO8"

}  // namespace qz
