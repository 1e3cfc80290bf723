#pragma once
// The camera's settings as the standard video controls that capture hosts
// know: one integer per control, with a range, a step, a default and an
// automatic mode where the camera has one. Every control reads and writes
// through the device's own operations, so it shows what the camera's own
// interfaces and pages show, and a change reaches the camera and the model's
// store exactly as theirs do.
#include "device/idevice.h"
#include "settings/qz_types.h"

namespace qz {

enum class VideoControl : u8 {
    Exposure,     // exposure time in the camera's exposure steps; automatic exposure
    Brightness,   // the automatic-exposure target
    Contrast,     // contrast; 0 switches the contrast effect off
    Saturation,   // colour cameras: saturation, with the saturation effect on
    Gamma,        // gamma x 100; 100 switches the gamma effect off
    ColorEnable,  // colour cameras: 0 is grey output
    Gain,         // monochrome: the gain; colour: the green gain, red and blue following
    WhiteBalance  // colour cameras: blue gain minus red gain; automatic: the one-shot balance
};

// Mode flags as hosts pass and read them. A Set with no flag is a manual one.
inline constexpr u32 kControlAuto = 0x1;
inline constexpr u32 kControlManual = 0x2;

struct ControlRange {
    i32 minimum = 0;
    i32 maximum = 0;
    i32 step = 1;
    i32 defaultValue = 0;
    u32 flags = kControlManual;  // the modes the control offers
};

// Keeps the red and blue gains in proportion to the green gain while a host
// moves the green gain. The proportion is taken from the gains as they were
// before the first such move and kept for as long as nobody else changes the
// gains, so that moving the green gain up to where red or blue are clamped
// and back again gives the colour balance back instead of losing it.
class GainRatio {
  public:
    // The red and blue gains for a new green gain, given the gains in force
    // and the ranges of the red and blue gains.
    void Follow(u8 red, u8 green, u8 blue, u8 newGreen, const CameraCapability& capability,
                u8* newRed, u8* newBlue);
    // The gains that the camera took after a Follow.
    void Written(u8 red, u8 green, u8 blue);

  private:
    bool known_ = false;
    u8 written_[3] = {};
    u8 reference_[3] = {};
};

// The range of a control on the camera: from the ranges of the camera's
// settings (GetSettingRanges), which take in what its own defaults set it to.
// -2 for a colour-only control of a monochrome camera, -4 for a null
// pointer, the device's code when it cannot describe itself.
int GetControlRange(IDevice* device, VideoControl control, ControlRange* range);

// The value of a control and the mode in force (kControlAuto while the
// automatic mode runs, else kControlManual), always within the control's
// range: a value set beyond it through the camera's own interfaces reads as
// the nearest end. Results as GetControlRange.
int GetControl(IDevice* device, VideoControl control, i32* value, u32* flags);

// Sets a control. With kControlAuto the automatic mode starts and the value
// is not used; otherwise the value is set and the automatic mode ends. -4
// and nothing changed for a value outside the range or off its step, an
// unknown flag, or kControlAuto on a control that has no automatic mode; -2
// as GetControlRange; a failure of the camera leaves the control as it was.
// The gain ratio is used by the colour gain only and may be null elsewhere.
int SetControl(IDevice* device, VideoControl control, i32 value, u32 flags, GainRatio* ratio);

}  // namespace qz
