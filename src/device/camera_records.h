#pragma once
// The records through which a camera model describes itself to the pin, the
// pages and the control interfaces: its capability ranges, its resolution
// presets, a resolution request and the entries of its selectable lists.
// They cross the COM interfaces by value, so their layouts are fixed here.
#include <cstddef>
#include <type_traits>

#include "settings/qz_types.h"

// One entry of a selectable list (pixel formats, speed levels).
struct FormatEntry {
    u32 index;          // position in the list, from 0
    char16_t name[32];  // UTF-16 text shown to the user, zero-terminated
    i32 value;          // what the matching setter takes
};

// Minimum, maximum and default of one adjustable parameter.
template <typename T>
struct CapabilityRange {
    T minimum;
    T maximum;
    T defaultValue;
};

// Sensor geometry and the ranges of a camera model and colour variant. The
// first seven fields are the geometry that GetSensorGeometry hands out.
struct CameraCapability {
    u32 maxHeight;
    u32 minHeight;
    u32 sensorHeight;
    u32 maxWidth;
    u32 minWidth;
    u32 sensorWidth;
    u32 geometryReserved;
    CapabilityRange<u32> framesPerTrigger;
    CapabilityRange<u8> redGain;
    CapabilityRange<u8> greenGain;
    CapabilityRange<u8> blueGain;
    CapabilityRange<u8> monoGain;
    CapabilityRange<u8> saturation;
    CapabilityRange<float> gamma;
    CapabilityRange<i16> contrast;
    CapabilityRange<u8> aeTarget;
    CapabilityRange<u16> exposureTime;
    u32 formatReserved;
    const FormatEntry* pixelFormats;
    u32 pixelFormatCount;
    const FormatEntry* speedLevels;
    u32 speedLevelCount;
};

// Number of leading u32 fields of CameraCapability that form the geometry.
inline constexpr int kSensorGeometryFields = 7;

// One resolution preset of a model.
struct ResolutionPreset {
    i32 x;        // left edge of the sensor window
    i32 y;        // top edge
    i32 width;    // output width in pixels
    i32 height;   // output height in pixels
    i32 binMode;  // 0 plain window, 1 binning, 2 skipping, 3 summing
};

// A resolution request or report. With isRoi 0 the first byte of x is the
// preset index and the other fields are not used; with isRoi 1 the four
// fields are a region of interest. Writing the preset index rewrites only that
// byte, as the callers expect of the overlapping field.
struct ResolutionState {
    i32 x;
    i32 y;
    i32 width;
    i32 height;
    u8 isRoi;

    u8 PresetIndex() const { return static_cast<u8>(static_cast<u32>(x) & 0xFFu); }
    void SetPresetIndex(u8 index) {
        x = static_cast<i32>((static_cast<u32>(x) & 0xFFFFFF00u) | index);
    }
};

static_assert(std::is_standard_layout_v<FormatEntry> && std::is_trivially_copyable_v<FormatEntry>);
static_assert(sizeof(char16_t) == 2);
static_assert(offsetof(FormatEntry, index) == 0);
static_assert(offsetof(FormatEntry, name) == 4);
static_assert(offsetof(FormatEntry, value) == 68);
static_assert(sizeof(FormatEntry) == 72);

static_assert(std::is_standard_layout_v<CameraCapability> &&
              std::is_trivially_copyable_v<CameraCapability>);
static_assert(offsetof(CameraCapability, maxHeight) == 0);
static_assert(offsetof(CameraCapability, geometryReserved) == 24);
static_assert(offsetof(CameraCapability, framesPerTrigger) == 28);
static_assert(offsetof(CameraCapability, redGain) == 40);
static_assert(offsetof(CameraCapability, greenGain) == 43);
static_assert(offsetof(CameraCapability, blueGain) == 46);
static_assert(offsetof(CameraCapability, monoGain) == 49);
static_assert(offsetof(CameraCapability, saturation) == 52);
static_assert(offsetof(CameraCapability, gamma) == 56);
static_assert(offsetof(CameraCapability, contrast) == 68);
static_assert(offsetof(CameraCapability, aeTarget) == 74);
static_assert(offsetof(CameraCapability, exposureTime) == 78);
static_assert(offsetof(CameraCapability, formatReserved) == 84);
static_assert(offsetof(CameraCapability, pixelFormats) == 88);
static_assert(offsetof(CameraCapability, pixelFormatCount) == 88 + sizeof(void*));
static_assert(offsetof(CameraCapability, speedLevels) == (sizeof(void*) == 8 ? 104 : 96));
static_assert(offsetof(CameraCapability, speedLevelCount) == (sizeof(void*) == 8 ? 112 : 100));
static_assert(sizeof(CameraCapability) == (sizeof(void*) == 8 ? 120 : 104));

static_assert(std::is_standard_layout_v<ResolutionPreset> && sizeof(ResolutionPreset) == 20);
static_assert(offsetof(ResolutionPreset, binMode) == 16);

static_assert(std::is_standard_layout_v<ResolutionState> &&
              std::is_trivially_copyable_v<ResolutionState>);
static_assert(offsetof(ResolutionState, y) == 4);
static_assert(offsetof(ResolutionState, width) == 8);
static_assert(offsetof(ResolutionState, height) == 12);
static_assert(offsetof(ResolutionState, isRoi) == 16);
static_assert(sizeof(ResolutionState) == 20);
