#include "device/video_controls.h"

#include <algorithm>
#include <cmath>

#include "device/result_codes.h"

namespace qz {
namespace {

// The camera takes a new gamma only when it differs from the one in force by
// more than 0.01, so the control moves in steps of 0.02.
constexpr i32 kGammaStep = 2;
constexpr i32 kGammaOff = 100;

i32 GammaValue(float gamma) { return static_cast<i32>(std::lround(gamma * 100.0f)); }

bool ColourOnly(VideoControl control) {
    return control == VideoControl::Saturation || control == VideoControl::ColorEnable ||
           control == VideoControl::WhiteBalance;
}

template <typename T>
ControlRange Span(const CapabilityRange<T>& range, u32 flags = kControlManual) {
    ControlRange r;
    r.minimum = static_cast<i32>(range.minimum);
    r.maximum = static_cast<i32>(range.maximum);
    r.step = 1;
    r.defaultValue = static_cast<i32>(range.defaultValue);
    r.flags = flags;
    return r;
}

ControlRange RangeOf(const CameraCapability& cap, bool mono, VideoControl control) {
    ControlRange r;
    switch (control) {
        case VideoControl::Exposure:
            return Span(cap.exposureTime, kControlAuto | kControlManual);
        case VideoControl::Brightness:
            return Span(cap.aeTarget);
        case VideoControl::Contrast:
            return Span(cap.contrast);
        case VideoControl::Saturation:
            return Span(cap.saturation);
        case VideoControl::Gamma:
            r.step = kGammaStep;
            r.minimum = GammaValue(cap.gamma.minimum);
            r.minimum += (kGammaStep - r.minimum % kGammaStep) % kGammaStep;
            r.maximum = GammaValue(cap.gamma.maximum);
            r.maximum -= (r.maximum - r.minimum) % kGammaStep;
            r.defaultValue = GammaValue(cap.gamma.defaultValue);
            return r;
        case VideoControl::ColorEnable:
            // The defaults set keeps colour output.
            r.minimum = 0;
            r.maximum = 1;
            r.defaultValue = 1;
            return r;
        case VideoControl::Gain:
            return Span(mono ? cap.monoGain : cap.greenGain);
        case VideoControl::WhiteBalance:
            r.minimum = static_cast<i32>(cap.blueGain.minimum) - cap.redGain.maximum;
            r.maximum = static_cast<i32>(cap.blueGain.maximum) - cap.redGain.minimum;
            r.defaultValue = static_cast<i32>(cap.blueGain.defaultValue) - cap.redGain.defaultValue;
            r.flags = kControlAuto | kControlManual;
            return r;
    }
    return r;
}

// The ranges of the camera's settings and its colour variant, once it is
// known to offer the control. The ranges take in every value the camera's
// own defaults set it to, so a fresh camera's values lie within them.
int Describe(IDevice* device, VideoControl control, CameraCapability* cap, bool* mono) {
    if (!device) return kResultNoChannel;
    const int result = device->GetSettingRanges(cap);
    if (result < 0) return result;
    *mono = device->IsMonochrome() != 0;
    if (*mono && ColourOnly(control)) return kResultNotSupported;
    return kResultOk;
}

u8 Clamp(i32 value, const CapabilityRange<u8>& range) {
    if (value < range.minimum) return range.minimum;
    if (value > range.maximum) return range.maximum;
    return static_cast<u8>(value);
}

int SetExposure(IDevice* device, i32 value, bool automatic) {
    if (automatic) return device->EnableAutoExposure(1);
    int wasAuto = 0;
    int result = device->IsAutoExposureEnabled(&wasAuto);
    if (result < 0) return result;
    // Off first, so that the automatic exposure does not override the value.
    if (wasAuto && (result = device->EnableAutoExposure(0)) < 0) return result;
    result = device->SetExposureTime(static_cast<u16>(value));
    if (result < 0 && wasAuto) device->EnableAutoExposure(1);
    return result;
}

int SetContrast(IDevice* device, i32 value) {
    int on = 0;
    int result = device->IsContrastEnabled(&on);
    if (result < 0) return result;
    if (value == 0) {
        // While the effect is on the contrast goes to 0 first, so that the
        // tone table is rebuilt without it.
        result = device->SetContrast(0);
        if (result < 0 || !on) return result;
        return device->EnableContrast(0);
    }
    // The device keeps a contrast only while the effect is on.
    if (!on && (result = device->EnableContrast(1)) < 0) return result;
    result = device->SetContrast(static_cast<i16>(value));
    if (result < 0 && !on) device->EnableContrast(0);
    return result;
}

int SetSaturation(IDevice* device, i32 value) {
    int on = 0;
    int result = device->IsSaturationEnabled(&on);
    if (result < 0) return result;
    if (!on && (result = device->EnableSaturation(1)) < 0) return result;
    result = device->SetSaturation(static_cast<u8>(value));
    if (result < 0 && !on) device->EnableSaturation(0);
    return result;
}

int SetGamma(IDevice* device, i32 value) {
    float old = 0.0f;
    int result = device->GetGamma(&old);
    if (result < 0) return result;
    result = device->SetGamma(static_cast<float>(value) / 100.0f);
    if (result < 0) return result;
    result = device->EnableGamma(value != kGammaOff ? 1 : 0);
    if (result < 0) device->SetGamma(old);
    return result;
}

int SetColourGain(IDevice* device, const CameraCapability& cap, i32 value, GainRatio* ratio) {
    u8 red = 0, green = 0, blue = 0;
    int result = device->GetColorGains(&red, &green, &blue);
    if (result < 0) return result;
    GainRatio once;
    GainRatio* keep = ratio ? ratio : &once;
    u8 newRed = red, newBlue = blue;
    const u8 newGreen = static_cast<u8>(value);
    keep->Follow(red, green, blue, newGreen, cap, &newRed, &newBlue);
    result = device->SetColorGains(newRed, newGreen, newBlue);
    if (result >= 0) keep->Written(newRed, newGreen, newBlue);
    return result;
}

int SetWhiteBalance(IDevice* device, const CameraCapability& cap, i32 value, bool automatic) {
    if (automatic) return device->StartWhiteBalance();
    int running = 0;
    int result = device->IsWhiteBalanceActive(&running);
    if (result < 0) return result;
    // A running one-shot balance would move the gains again.
    if (running && (result = device->SetWhiteBalanceActive(0)) < 0) return result;
    u8 red = 0, green = 0, blue = 0;
    if ((result = device->GetColorGains(&red, &green, &blue)) < 0) {
        if (running) device->SetWhiteBalanceActive(1);
        return result;
    }
    // Blue moves and red stays, unless blue would leave its range.
    i32 newRed = Clamp(red, cap.redGain);
    i32 newBlue = newRed + value;
    if (newBlue > cap.blueGain.maximum) {
        newBlue = cap.blueGain.maximum;
        newRed = newBlue - value;
    } else if (newBlue < cap.blueGain.minimum) {
        newBlue = cap.blueGain.minimum;
        newRed = newBlue - value;
    }
    result = device->SetColorGains(static_cast<u8>(newRed), green, static_cast<u8>(newBlue));
    if (result < 0 && running) device->SetWhiteBalanceActive(1);
    return result;
}

}  // namespace

void GainRatio::Follow(u8 red, u8 green, u8 blue, u8 newGreen, const CameraCapability& capability,
                       u8* newRed, u8* newBlue) {
    // Gains that someone else set start a new proportion.
    if (!known_ || red != written_[0] || green != written_[1] || blue != written_[2]) {
        reference_[0] = red;
        reference_[1] = green;
        reference_[2] = blue;
        known_ = true;
    }
    const i32 base = reference_[1];
    auto scaled = [&](u8 gain) -> i32 {
        // Without a green gain there is no proportion: the gain stays.
        if (base == 0) return gain;
        return (2 * gain * newGreen + base) / (2 * base);
    };
    *newRed = Clamp(scaled(reference_[0]), capability.redGain);
    *newBlue = Clamp(scaled(reference_[2]), capability.blueGain);
}

void GainRatio::Written(u8 red, u8 green, u8 blue) {
    written_[0] = red;
    written_[1] = green;
    written_[2] = blue;
}

int GetControlRange(IDevice* device, VideoControl control, ControlRange* range) {
    if (!range) return kResultInvalidArgument;
    CameraCapability cap{};
    bool mono = false;
    const int result = Describe(device, control, &cap, &mono);
    if (result < 0) return result;
    *range = RangeOf(cap, mono, control);
    return kResultOk;
}

int GetControl(IDevice* device, VideoControl control, i32* value, u32* flags) {
    if (!value || !flags) return kResultInvalidArgument;
    CameraCapability cap{};
    bool mono = false;
    int result = Describe(device, control, &cap, &mono);
    if (result < 0) return result;
    i32 v = 0;
    int on = 0;
    u8 red = 0, green = 0, blue = 0;
    switch (control) {
        case VideoControl::Exposure: {
            u16 exposure = 0;
            if ((result = device->GetExposureTime(&exposure)) < 0) return result;
            if ((result = device->IsAutoExposureEnabled(&on)) < 0) return result;
            v = exposure;
            break;
        }
        case VideoControl::Brightness: {
            u8 target = 0;
            if ((result = device->GetAutoExposureTarget(&target)) < 0) return result;
            v = target;
            break;
        }
        case VideoControl::Contrast: {
            int enabled = 0;
            if ((result = device->IsContrastEnabled(&enabled)) < 0) return result;
            i16 contrast = 0;
            if (enabled && (result = device->GetContrast(&contrast)) < 0) return result;
            v = contrast;
            break;
        }
        case VideoControl::Saturation: {
            u8 saturation = 0;
            if ((result = device->GetSaturation(&saturation)) < 0) return result;
            v = saturation;
            break;
        }
        case VideoControl::Gamma: {
            int enabled = 0;
            if ((result = device->IsGammaEnabled(&enabled)) < 0) return result;
            float gamma = 1.0f;
            if (enabled && (result = device->GetGamma(&gamma)) < 0) return result;
            v = enabled ? GammaValue(gamma) : kGammaOff;
            break;
        }
        case VideoControl::ColorEnable: {
            int grey = 0;
            if ((result = device->GetGreyOutput(&grey)) < 0) return result;
            v = grey ? 0 : 1;
            break;
        }
        case VideoControl::Gain:
            if (mono) {
                if ((result = device->GetMonoGain(&green)) < 0) return result;
            } else if ((result = device->GetColorGains(&red, &green, &blue)) < 0) {
                return result;
            }
            v = green;
            break;
        case VideoControl::WhiteBalance:
            if ((result = device->GetColorGains(&red, &green, &blue)) < 0) return result;
            if ((result = device->IsWhiteBalanceActive(&on)) < 0) return result;
            v = static_cast<i32>(blue) - red;
            break;
    }
    // The custom interfaces take any value of a setting's type: one set
    // beyond the range reads as the nearest end, so that a host's slider
    // never stands outside its own scale.
    const ControlRange range = RangeOf(cap, mono, control);
    *value = std::clamp(v, range.minimum, range.maximum);
    *flags = on ? kControlAuto : kControlManual;
    return kResultOk;
}

int SetControl(IDevice* device, VideoControl control, i32 value, u32 flags, GainRatio* ratio) {
    if (flags & ~(kControlAuto | kControlManual)) return kResultInvalidArgument;
    CameraCapability cap{};
    bool mono = false;
    const int result = Describe(device, control, &cap, &mono);
    if (result < 0) return result;
    const ControlRange range = RangeOf(cap, mono, control);
    const bool automatic = (flags & kControlAuto) != 0;
    if (automatic && !(range.flags & kControlAuto)) return kResultInvalidArgument;
    if (!automatic && (value < range.minimum || value > range.maximum ||
                       (value - range.minimum) % range.step != 0))
        return kResultInvalidArgument;
    switch (control) {
        case VideoControl::Exposure:
            return SetExposure(device, value, automatic);
        case VideoControl::Brightness:
            return device->SetAutoExposureTarget(static_cast<u8>(value));
        case VideoControl::Contrast:
            return SetContrast(device, value);
        case VideoControl::Saturation:
            return SetSaturation(device, value);
        case VideoControl::Gamma:
            return SetGamma(device, value);
        case VideoControl::ColorEnable:
            return device->SetGreyOutput(value == 0 ? 1 : 0);
        case VideoControl::Gain:
            if (mono) return device->SetMonoGain(static_cast<u8>(value));
            return SetColourGain(device, cap, value, ratio);
        case VideoControl::WhiteBalance:
            return SetWhiteBalance(device, cap, value, automatic);
    }
    return kResultNotSupported;
}

}  // namespace qz
