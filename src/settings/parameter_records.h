#pragma once
// The parameter records shared by the live parameters, the per-model stores
// and the registry. Plain little-endian structures with the natural alignment
// of their fields; they are copied whole, so their layout is fixed here and
// pinned by the static_asserts below.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "settings/qz_types.h"

// ---- effectFlags bits -------------------------------------------------------
inline constexpr u32 EFFECT_GAMMA = 0x0001;          // gamma table applied
inline constexpr u32 EFFECT_BRIGHTNESS = 0x0002;     // brightness in the tone curve (colour)
inline constexpr u32 EFFECT_CONTRAST = 0x0004;       // contrast in the tone curve
inline constexpr u32 EFFECT_SATURATION = 0x0008;     // saturation table applied (colour)
inline constexpr u32 EFFECT_MIRROR = 0x0010;         // mirrored left to right
inline constexpr u32 EFFECT_FLIP = 0x0020;           // flipped top to bottom
inline constexpr u32 EFFECT_GREY = 0x0040;           // colour camera delivers grey pixels
inline constexpr u32 EFFECT_NEGATIVE = 0x0080;       // inverted image
inline constexpr u32 EFFECT_WHITE_BALANCE = 0x0100;  // one-shot white balance running
inline constexpr u32 EFFECT_AUTO_EXPOSURE = 0x1000;  // auto exposure on
inline constexpr u32 EFFECT_BIT13 = 0x2000;          // kept and stored, never acted on

// The flags that need one of the lookup tables.
inline constexpr u32 EFFECT_TABLE_MASK =
    EFFECT_GAMMA | EFFECT_BRIGHTNESS | EFFECT_CONTRAST | EFFECT_SATURATION;

// ---- DeviceInfo (60 bytes) -----------------------------------------------------
// A camera's adjustable parameters. When usePreset is non-zero the resolution
// is a preset whose index lives in the byte at offset 12, which is also the
// low byte of roiX: selecting a preset rewrites that byte only, so the other
// bytes of the region of interest keep whatever they held. The index is
// therefore reached through PresetIndex()/SetPresetIndex() rather than a field
// of its own. All our targets are little-endian x86, so the low byte of roiX
// is the byte at offset 12.
struct DeviceInfo {
    u32 speedLevel;      // sensor speed level (1 high, 2 low)
    u16 frameRateValue;  // frame-rate register value
    u8 padding6[2];
    u32 acquisitionMode;  // 0 continuous, 1 triggered
    i32 roiX;             // region of interest (usePreset 0); low byte = preset index
    i32 roiY;
    i32 roiWidth;
    i32 roiHeight;
    u32 usePreset;         // 1 preset selected, 0 region of interest
    i32 pixelType;         // 10/12 colour, 0/2 monochrome
    u32 framesPerTrigger;  // 0 unlimited
    u8 redGain;
    u8 greenGain;
    u8 blueGain;
    u8 monoGain;
    u16 exposureTime;  // exposure time register value
    u8 aeTarget;       // target mean brightness of auto exposure
    u8 padding47;
    float gamma;
    u8 saturation;
    u8 padding53;
    i16 brightness;
    i16 contrast;
    u8 padding58[2];

    u8 PresetIndex() const { return static_cast<u8>(static_cast<u32>(roiX) & 0xFFu); }
    void SetPresetIndex(u8 index) {
        roiX = static_cast<i32>((static_cast<u32>(roiX) & 0xFFFFFF00u) | index);
    }
};

// Offset of the byte that carries the preset index.
inline constexpr std::size_t kPresetIndexOffset = 12;

// ---- EffectInfo (40 bytes on 64-bit, 28 on 32-bit) -----------------------------
// The effect-flags word and the words that follow it in the live parameters
// (table-dirty bits, the two frame counters, the three table pointers). The
// store keeps them byte for byte and never interprets anything but the flags;
// the pointer slots are pointer-sized, which makes the record 8-aligned on
// 64-bit (it sits at offset 64 of the store block there, 60 on 32-bit).
struct EffectInfo {
    u32 effectFlags;
    u32 reserved4;                 // 7 in the default blocks (table-dirty bits)
    u32 reserved8[2];              // 0 (frame counters)
    std::uintptr_t reserved16[3];  // 0 (table pointers)
};

// The stored "EffectInfo" of the 64-bit and of the 32-bit build.
inline constexpr u32 kEffectInfoSize64 = 40;
inline constexpr u32 kEffectInfoSize32 = 28;

// ---- ParameterSet (32 bytes) ---------------------------------------------------
// Everything in DeviceInfo except the acquisition mode, the resolution, the
// pixel type and the frames per trigger, plus the effect flags (never with
// EFFECT_WHITE_BALANCE).
struct ParameterSet {
    u32 speedLevel;
    u16 frameRateValue;
    u8 redGain;
    u8 greenGain;
    u8 blueGain;
    u8 monoGain;
    u16 exposureTime;
    u8 aeTarget;
    u8 padding13[3];
    float gamma;
    u8 saturation;
    u8 padding21;
    i16 brightness;
    i16 contrast;
    u8 padding26[2];
    u32 effectFlags;
};

// ---- layout ------------------------------------------------------------------
static_assert(std::is_standard_layout_v<DeviceInfo> && std::is_trivially_copyable_v<DeviceInfo>);
static_assert(std::is_standard_layout_v<EffectInfo> && std::is_trivially_copyable_v<EffectInfo>);
static_assert(std::is_standard_layout_v<ParameterSet> &&
              std::is_trivially_copyable_v<ParameterSet>);
static_assert(sizeof(float) == 4);

static_assert(sizeof(DeviceInfo) == 60 && alignof(DeviceInfo) == 4);
static_assert(offsetof(DeviceInfo, speedLevel) == 0);
static_assert(offsetof(DeviceInfo, frameRateValue) == 4);
static_assert(offsetof(DeviceInfo, acquisitionMode) == 8);
static_assert(offsetof(DeviceInfo, roiX) == kPresetIndexOffset);
static_assert(offsetof(DeviceInfo, roiY) == 16);
static_assert(offsetof(DeviceInfo, roiWidth) == 20);
static_assert(offsetof(DeviceInfo, roiHeight) == 24);
static_assert(offsetof(DeviceInfo, usePreset) == 28);
static_assert(offsetof(DeviceInfo, pixelType) == 32);
static_assert(offsetof(DeviceInfo, framesPerTrigger) == 36);
static_assert(offsetof(DeviceInfo, redGain) == 40);
static_assert(offsetof(DeviceInfo, greenGain) == 41);
static_assert(offsetof(DeviceInfo, blueGain) == 42);
static_assert(offsetof(DeviceInfo, monoGain) == 43);
static_assert(offsetof(DeviceInfo, exposureTime) == 44);
static_assert(offsetof(DeviceInfo, aeTarget) == 46);
static_assert(offsetof(DeviceInfo, gamma) == 48);
static_assert(offsetof(DeviceInfo, saturation) == 52);
static_assert(offsetof(DeviceInfo, brightness) == 54);
static_assert(offsetof(DeviceInfo, contrast) == 56);

static_assert(offsetof(EffectInfo, effectFlags) == 0);
static_assert(offsetof(EffectInfo, reserved4) == 4);
static_assert(offsetof(EffectInfo, reserved8) == 8);
static_assert(offsetof(EffectInfo, reserved16) == 16);
static_assert(sizeof(EffectInfo) == (sizeof(void*) == 8 ? kEffectInfoSize64 : kEffectInfoSize32));
static_assert(alignof(EffectInfo) == alignof(void*));

static_assert(sizeof(ParameterSet) == 32);
static_assert(offsetof(ParameterSet, speedLevel) == 0);
static_assert(offsetof(ParameterSet, frameRateValue) == 4);
static_assert(offsetof(ParameterSet, redGain) == 6);
static_assert(offsetof(ParameterSet, greenGain) == 7);
static_assert(offsetof(ParameterSet, blueGain) == 8);
static_assert(offsetof(ParameterSet, monoGain) == 9);
static_assert(offsetof(ParameterSet, exposureTime) == 10);
static_assert(offsetof(ParameterSet, aeTarget) == 12);
static_assert(offsetof(ParameterSet, gamma) == 16);
static_assert(offsetof(ParameterSet, saturation) == 20);
static_assert(offsetof(ParameterSet, brightness) == 22);
static_assert(offsetof(ParameterSet, contrast) == 24);
static_assert(offsetof(ParameterSet, effectFlags) == 28);
