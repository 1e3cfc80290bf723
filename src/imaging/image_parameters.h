#pragma once
// Live parameters of one open camera: the DeviceInfo values, the effect flags,
// the gamma, tone and saturation lookup tables and the parameter lock.
//
// The tables are rebuilt lazily: setters store a value and mark its table in
// tableDirty; the frame-processing thread calls the Update* operations before
// a frame and they rebuild what is marked. Only that thread rebuilds tables,
// so it may read them without the lock.
#include <cstddef>
#include <mutex>
#include <type_traits>

#include "imaging/settings_generation.h"
#include "settings/parameter_records.h"
#include "settings/qz_types.h"

// tableDirty bits.
inline constexpr u32 kGammaTableDirty = 0x1;
inline constexpr u32 kToneTableDirty = 0x2;
inline constexpr u32 kSaturationTableDirty = 0x4;
inline constexpr u32 kAllTablesDirty = 0x7;

inline constexpr std::size_t kGammaTableSize = 256;
inline constexpr std::size_t kToneTableSize = 256;
inline constexpr std::size_t kSaturationTableSize = 256 * 256;  // row = green, column = colour

// The leading part of the live parameters: what the conversion copies as its
// per-frame snapshot, and what the store keeps as its "DeviceInfo" and
// "EffectInfo" records. effectFlags is aligned like EffectInfo, so from
// effectFlags on this struct matches EffectInfo byte for byte on both builds
// (offset 64 on 64-bit, 60 on 32-bit, as in the store block).
//
// The frame counters are plain i32 so that the struct stays trivially
// copyable and keeps the record layout; the due test changes them with
// std::atomic_ref (the interlocked operations), always under the parameter
// lock, so the snapshot copy never races with them.
struct ParameterSnapshot {
    DeviceInfo current;  // the live values
    alignas(alignof(EffectInfo)) u32 effectFlags;
    u32 tableDirty;       // kGammaTableDirty | kToneTableDirty | kSaturationTableDirty
    i32 aeFrameCount;     // auto-exposure frame counter
    i32 wbFrameCount;     // white-balance frame counter
    u8* gammaTable;       // 256 entries
    u8* toneTable;        // 256 entries
    u8* saturationTable;  // 256 rows of 256
};

static_assert(std::is_trivially_copyable_v<ParameterSnapshot>);
static_assert(std::is_standard_layout_v<ParameterSnapshot>);
static_assert(offsetof(ParameterSnapshot, current) == 0);
static_assert(offsetof(ParameterSnapshot, effectFlags) == (sizeof(void*) == 8 ? 64 : 60));
static_assert(offsetof(ParameterSnapshot, tableDirty) - offsetof(ParameterSnapshot, effectFlags) ==
              offsetof(EffectInfo, reserved4));
static_assert(offsetof(ParameterSnapshot, aeFrameCount) -
                  offsetof(ParameterSnapshot, effectFlags) ==
              offsetof(EffectInfo, reserved8));
static_assert(offsetof(ParameterSnapshot, gammaTable) - offsetof(ParameterSnapshot, effectFlags) ==
              offsetof(EffectInfo, reserved16));
static_assert(sizeof(ParameterSnapshot) - offsetof(ParameterSnapshot, effectFlags) ==
              sizeof(EffectInfo));

class ImageParameters : public ParameterSnapshot {
  public:
    // Construction values; builds the three tables (gamma, tone, saturation).
    ImageParameters();
    ImageParameters(const ImageParameters&) = delete;
    ImageParameters& operator=(const ImageParameters&) = delete;

    // Under the lock: rebuild the table when its dirty bit is set, clear the bit.
    void UpdateGammaTable();
    void UpdateToneTable();
    void UpdateSaturationTable();

    // Under the lock, the way the tone setters change the live values:
    // gamma is stored and its table marked when it differs by more than 0.01;
    // brightness (contrast) only when EFFECT_BRIGHTNESS (EFFECT_CONTRAST) is
    // set and the value differs; saturation when it differs. Each returns
    // whether the live value changed.
    bool StoreGamma(float value);
    bool StoreBrightness(i16 value);
    bool StoreContrast(i16 value);
    bool StoreSaturation(u8 value);

    // Per-frame start of a conversion: under the lock, copies the leading
    // part into 'out' and runs the due tests (advancing the frame counters).
    // A frame the camera made before the live exposure time and gains had
    // reached it (its stamp, see SettingsGeneration) is not counted: the
    // steps only measure frames that show the values they compute from.
    struct DueSteps {
        bool autoExposure;
        bool whiteBalance;
        // The frame's stamp; for a frame made for the current values, the
        // stamp of now, so that a step can tell whether another one changed
        // the camera since.
        qz::SettingsStamp settings;
    };
    DueSteps TakeSnapshot(ParameterSnapshot& out,
                          qz::SettingsStamp frame = qz::kCurrentSettingsStamp);

    // The parameter lock; guards the fields above against the setters.
    std::mutex& Lock() { return lock_; }

    // Table storage, in this order.
    u8 gammaStorage[kGammaTableSize];
    u8 toneStorage[kToneTableSize];
    u8 saturationStorage[kSaturationTableSize];

    i32 parameterSetIndex;  // the parameter set applied last
    i32 continuousStream;   // 1 while frames flow without a trigger limit
    // Counts the changes of the exposure time and the gains, for the frame
    // stamps of the acquisition.
    qz::SettingsGeneration settingsGeneration;

  private:
    std::mutex lock_;
};

namespace qz {

// The table formulas, in single precision. They write whole tables and are
// used by ImageParameters and by the tests.

// G[i] = truncate(pow((i + 0.5) / 256, gamma) * 256 - 0.5), low 8 bits.
void BuildGammaTable(float gamma, u8* table);

// Brightness and contrast take part only when their flag is in effectFlags.
void BuildToneTable(i16 brightness, i16 contrast, u32 effectFlags, u8* table);

// S[r * 256 + c] = truncate(clamp(r + (c - r) * s, 0, 255)), s = saturation * 1.2 / 128.
void BuildSaturationTable(u8 saturation, u8* table);

// Single-precision power as used by the gamma table; the same bits in every
// build (the C runtimes' powf differ in the last place).
float PowF(float x, float y);

// The auto-exposure / white-balance due rule on one frame counter: when the
// stream flows and the flag is on, increment the counter (interlocked); when
// it reaches 'period' set it back to 0 and report the step as due.
bool AdvanceDueCounter(i32& counter, bool active, i32 period);

}  // namespace qz
