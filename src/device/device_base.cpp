#include "device/device_base.h"

#include <algorithm>
#include <cmath>

#include "device/discovery/model_registry.h"
#include "device/result_codes.h"
#include "device/acquisition/frame_conversion.h"
#include "settings/parameter_records.h"

CDeviceBase::CDeviceBase(CCameraChannel* camera)
    : refCount(1),
      channel(camera),
      stopRequested(0),
      outputX(0),
      outputY(0),
      outputWidth(0),
      outputHeight(0),
      binMode(0),
      defectList{},
      defectCount(0),
      frameMeans(0),
      transferTimeoutMs(kDefaultTransferTimeoutMs) {
    if (channel) channel->Enable(true);
    frameQueue.monitor = &linkMonitor;
}

CDeviceBase::~CDeviceBase() {
    if (channel) {
        channel->Enable(false);
        channel.reset();  // closes the USB device
    }
}

int CDeviceBase::AddRef() { return refCount.fetch_add(1) + 1; }

int CDeviceBase::Release() {
    const int count = refCount.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return count;
}

int CDeviceBase::Initialize() {
    if (!channel || !channel->IsOpen()) return kResultNotOpen;
    return ApplyStoredParameters();
}

u8 CDeviceBase::GetUsbAddress() { return channel ? channel->UsbAddress() : 0; }

void* CDeviceBase::GetDeviceHandle() { return channel ? channel->DeviceHandle() : nullptr; }

int CDeviceBase::IsMonochrome() { return channel ? channel->isMonochrome : 1; }

int CDeviceBase::GetModelIndex(int* index) {
    if (!channel) return kResultNoChannel;
    if (!index) return kResultInvalidArgument;
    *index = 0;  // "Unkown"
    return kResultOk;
}

int CDeviceBase::SetSerialNumber(const u8* data, int length, int* written) {
    if (!channel) return kResultNoChannel;
    if (!data) return kResultInvalidArgument;
    length = std::min(length, qz::kUserDataSize);
    const int result = channel->WriteUserData(data, length);
    if (result == kResultOk && written) *written = length;
    return result;
}

int CDeviceBase::GetSerialNumber(u8* buffer, int length, int* read) {
    if (!channel) return kResultNoChannel;
    if (!buffer) return kResultInvalidArgument;
    length = std::min(length, qz::kUserDataSize);
    const int result = channel->ReadUserData(buffer, length);
    if (result == kResultOk && read) *read = length;
    return result;
}

int CDeviceBase::GetFrameSize(int* width, int* height) {
    if (!channel) return kResultNoChannel;
    if (!width || !height) return kResultInvalidArgument;
    *width = outputWidth;
    *height = outputHeight;
    return kResultOk;
}

bool CDeviceBase::CheckWindow(i32 x, i32 y, i32 width, i32 height) {
    u32 g[kSensorGeometryFields] = {};
    if (GetSensorGeometry(g) == 0) return false;
    const i64 maxHeight = g[0], minHeight = g[1], maxWidth = g[3], minWidth = g[4];
    const i64 X = x, Y = y, W = width, H = height;
    // y must stay strictly below its bound while x may reach it.
    if (X < 0 || X > maxWidth - minWidth) return false;
    if (Y < 0 || Y >= maxHeight - minHeight) return false;
    if (W < minWidth || X + W > maxWidth) return false;
    if (H < minHeight || Y + H > maxHeight) return false;
    return ((x | y | width | height) & 1) == 0;
}

void CDeviceBase::SetOutputGeometry(i32 x, i32 y, i32 width, i32 height, i32 mode) {
    outputX = x;
    outputY = y;
    outputWidth = width;
    outputHeight = height;
    binMode = mode;
}

int CDeviceBase::SetResolution(const ResolutionState* state) {
    if (!channel) return kResultNoChannel;
    if (!state) return kResultInvalidArgument;
    if (state->isRoi != 1 || !CheckWindow(state->x, state->y, state->width, state->height))
        return kResultNotSupported;
    const CameraWindow window{state->x, state->y, state->width, state->height};
    const int result = channel->SelectWindow(window, false, true);
    if (result < 0) return result;
    SetOutputGeometry(window.x, window.y, window.width, window.height, 0);
    LoadDefectList(this);
    UpdateTransferTimeout();
    return result;
}

int CDeviceBase::GetResolution(ResolutionState* state) {
    if (!channel) return kResultNoChannel;
    if (!state) return kResultInvalidArgument;
    const DeviceInfo live = channel->LiveValues();
    if (live.usePreset != 0) {
        state->isRoi = 0;
        state->SetPresetIndex(live.PresetIndex());
    } else {
        state->isRoi = 1;
        state->x = live.roiX;
        state->y = live.roiY;
        state->width = live.roiWidth;
        state->height = live.roiHeight;
    }
    return kResultOk;
}

int CDeviceBase::SetPixelType(int code) {
    if (!channel) return kResultNoChannel;
    return channel->SetPixelType(code);
}

int CDeviceBase::GetPixelType(int* code) {
    if (!channel) return kResultNoChannel;
    if (!code) return kResultInvalidArgument;
    *code = channel->LiveValues().pixelType;
    return kResultOk;
}

int CDeviceBase::SetSpeedLevel(int level) {
    if (!channel) return kResultNoChannel;
    const int result = channel->SetSpeedLevel(level);
    // The time-out follows the level in force, changed or not.
    UpdateTransferTimeout();
    return result;
}

int CDeviceBase::GetSpeedLevel(int* level) {
    if (!channel) return kResultNoChannel;
    if (!level) return kResultInvalidArgument;
    *level = static_cast<int>(channel->LiveValues().speedLevel);
    return kResultOk;
}

int CDeviceBase::SetFrameRate(float) {
    if (!channel) return kResultNoChannel;
    return kResultNotSupported;
}

int CDeviceBase::GetFrameRate(float* value) {
    if (!channel) return kResultNoChannel;
    if (!value) return kResultInvalidArgument;
    return kResultNotSupported;
}

int CDeviceBase::SetAcquisitionMode(int mode) {
    if (!channel) return kResultNoChannel;
    return channel->SetAcquisitionMode(mode);
}

int CDeviceBase::GetAcquisitionMode(int* mode) {
    if (!channel) return kResultNoChannel;
    if (!mode) return kResultInvalidArgument;
    *mode = static_cast<int>(channel->LiveValues().acquisitionMode);
    return kResultOk;
}

int CDeviceBase::SetFramesPerTrigger(int count) {
    if (!channel) return kResultNoChannel;
    if (count < 0) return kResultInvalidArgument;
    {
        std::lock_guard<std::mutex> guard(channel->params.Lock());
        channel->params.current.framesPerTrigger = static_cast<u32>(count);
        channel->ChangeMirror(
            [&](DeviceInfo& m, EffectInfo*) { m.framesPerTrigger = static_cast<u32>(count); });
    }
    channel->UpdateContinuousStream();
    return kResultOk;
}

int CDeviceBase::GetFramesPerTrigger(int* count) {
    if (!channel) return kResultNoChannel;
    if (!count) return kResultInvalidArgument;
    *count = static_cast<int>(channel->LiveValues().framesPerTrigger);
    return kResultOk;
}

int CDeviceBase::SoftwareTrigger() {
    if (!channel) return kResultNoChannel;
    if (channel->LiveValues().acquisitionMode != 1) return kResultNotTriggered;
    triggerEvent.Set();
    return kResultOk;
}

int CDeviceBase::SetExposureTime(u16 value) {
    if (!channel) return kResultNoChannel;
    const int result = channel->SetExposureTime(value);
    if (result == kResultOk) UpdateTransferTimeout();
    return result;
}

int CDeviceBase::GetExposureTime(u16* value) {
    if (!channel) return kResultNoChannel;
    if (!value) return kResultInvalidArgument;
    *value = channel->LiveValues().exposureTime;
    return kResultOk;
}

int CDeviceBase::SetAutoExposureTarget(u8 target) {
    if (!channel) return kResultNoChannel;
    std::lock_guard<std::mutex> guard(channel->params.Lock());
    channel->params.current.aeTarget = target;
    channel->ChangeMirror([&](DeviceInfo& m, EffectInfo*) { m.aeTarget = target; });
    return kResultOk;
}

int CDeviceBase::GetAutoExposureTarget(u8* target) {
    if (!channel) return kResultNoChannel;
    if (!target) return kResultInvalidArgument;
    *target = channel->LiveValues().aeTarget;
    return kResultOk;
}

int CDeviceBase::SetColorGains(u8 red, u8 green, u8 blue) {
    if (!channel) return kResultNoChannel;
    if (channel->isMonochrome) return kResultNotSupported;
    return channel->SetColorGains(red, green, blue);
}

int CDeviceBase::GetColorGains(u8* red, u8* green, u8* blue) {
    if (!channel) return kResultNoChannel;
    if (channel->isMonochrome) return kResultNotSupported;
    if (!red || !green || !blue) return kResultInvalidArgument;
    const DeviceInfo live = channel->LiveValues();
    *red = live.redGain;
    *green = live.greenGain;
    *blue = live.blueGain;
    return kResultOk;
}

int CDeviceBase::SetMonoGain(u8 gain) {
    if (!channel) return kResultNoChannel;
    if (!channel->isMonochrome) return kResultNotSupported;
    return channel->SetMonoGain(gain);
}

int CDeviceBase::GetMonoGain(u8* gain) {
    if (!channel) return kResultNoChannel;
    if (!channel->isMonochrome) return kResultNotSupported;
    if (!gain) return kResultInvalidArgument;
    *gain = channel->LiveValues().monoGain;
    return kResultOk;
}

// ---- effect flags -------------------------------------------------------------

namespace {

enum class Variant { Any, ColorOnly };

}  // namespace

#define QZ_FLAG_SETTER(Name, Flag, Only)                                                       \
    int CDeviceBase::Name(int on) {                                                            \
        if (!channel) return kResultNoChannel;                                                 \
        if ((Only) == Variant::ColorOnly && channel->isMonochrome) return kResultNotSupported; \
        channel->ChangeEffectFlag(Flag, on != 0);                                              \
        return kResultOk;                                                                      \
    }
#define QZ_FLAG_GETTER(Name, Flag, Only)                                                       \
    int CDeviceBase::Name(int* on) {                                                           \
        if (!channel) return kResultNoChannel;                                                 \
        if ((Only) == Variant::ColorOnly && channel->isMonochrome) return kResultNotSupported; \
        if (!on) return kResultInvalidArgument;                                                \
        *on = channel->TestEffectFlag(Flag) ? 1 : 0;                                           \
        return kResultOk;                                                                      \
    }

QZ_FLAG_SETTER(EnableGamma, EFFECT_GAMMA, Variant::Any)
QZ_FLAG_GETTER(IsGammaEnabled, EFFECT_GAMMA, Variant::Any)
QZ_FLAG_SETTER(EnableBrightness, EFFECT_BRIGHTNESS, Variant::ColorOnly)
QZ_FLAG_GETTER(IsBrightnessEnabled, EFFECT_BRIGHTNESS, Variant::ColorOnly)
QZ_FLAG_SETTER(EnableContrast, EFFECT_CONTRAST, Variant::Any)
QZ_FLAG_GETTER(IsContrastEnabled, EFFECT_CONTRAST, Variant::Any)
QZ_FLAG_SETTER(EnableSaturation, EFFECT_SATURATION, Variant::ColorOnly)
QZ_FLAG_GETTER(IsSaturationEnabled, EFFECT_SATURATION, Variant::ColorOnly)
QZ_FLAG_SETTER(SetGreyOutput, EFFECT_GREY, Variant::Any)
QZ_FLAG_GETTER(GetGreyOutput, EFFECT_GREY, Variant::Any)
QZ_FLAG_SETTER(SetNegative, EFFECT_NEGATIVE, Variant::Any)
QZ_FLAG_GETTER(GetNegative, EFFECT_NEGATIVE, Variant::Any)
QZ_FLAG_SETTER(SetWhiteBalanceActive, EFFECT_WHITE_BALANCE, Variant::Any)
QZ_FLAG_GETTER(IsWhiteBalanceActive, EFFECT_WHITE_BALANCE, Variant::Any)
QZ_FLAG_SETTER(EnableAutoExposure, EFFECT_AUTO_EXPOSURE, Variant::Any)
QZ_FLAG_GETTER(IsAutoExposureEnabled, EFFECT_AUTO_EXPOSURE, Variant::Any)
QZ_FLAG_SETTER(SetReservedEffect, EFFECT_BIT13, Variant::Any)
QZ_FLAG_GETTER(GetReservedEffect, EFFECT_BIT13, Variant::Any)

#undef QZ_FLAG_SETTER
#undef QZ_FLAG_GETTER

int CDeviceBase::SetFlip(int axis, int on) {
    if (!channel) return kResultNoChannel;
    channel->ChangeEffectFlag(axis == 0 ? EFFECT_MIRROR : EFFECT_FLIP, on != 0);
    return kResultOk;
}

int CDeviceBase::GetFlip(int axis, int* on) {
    if (!channel) return kResultNoChannel;
    if (!on) return kResultInvalidArgument;
    *on = channel->TestEffectFlag(axis == 0 ? EFFECT_MIRROR : EFFECT_FLIP) ? 1 : 0;
    return kResultOk;
}

// ---- tone values ----------------------------------------------------------------
// The live value changes (and its table is marked) only as the parameters'
// store rule allows; the mirror takes the new value in any case.

int CDeviceBase::SetGamma(float gamma) {
    if (!channel) return kResultNoChannel;
    channel->params.StoreGamma(gamma);
    std::lock_guard<std::mutex> guard(channel->params.Lock());
    channel->ChangeMirror([&](DeviceInfo& m, EffectInfo*) { m.gamma = gamma; });
    return kResultOk;
}

int CDeviceBase::GetGamma(float* gamma) {
    if (!channel) return kResultNoChannel;
    if (!gamma) return kResultInvalidArgument;
    *gamma = channel->LiveValues().gamma;
    return kResultOk;
}

int CDeviceBase::SetBrightness(i16 brightness) {
    if (!channel) return kResultNoChannel;
    if (channel->isMonochrome) return kResultNotSupported;
    channel->params.StoreBrightness(brightness);
    std::lock_guard<std::mutex> guard(channel->params.Lock());
    channel->ChangeMirror([&](DeviceInfo& m, EffectInfo*) { m.brightness = brightness; });
    return kResultOk;
}

int CDeviceBase::GetBrightness(i16* brightness) {
    if (!channel) return kResultNoChannel;
    if (channel->isMonochrome) return kResultNotSupported;
    if (!brightness) return kResultInvalidArgument;
    *brightness = channel->LiveValues().brightness;
    return kResultOk;
}

int CDeviceBase::SetContrast(i16 contrast) {
    if (!channel) return kResultNoChannel;
    channel->params.StoreContrast(contrast);
    std::lock_guard<std::mutex> guard(channel->params.Lock());
    channel->ChangeMirror([&](DeviceInfo& m, EffectInfo*) { m.contrast = contrast; });
    return kResultOk;
}

int CDeviceBase::GetContrast(i16* contrast) {
    if (!channel) return kResultNoChannel;
    if (!contrast) return kResultInvalidArgument;
    *contrast = channel->LiveValues().contrast;
    return kResultOk;
}

int CDeviceBase::SetSaturation(u8 saturation) {
    if (!channel) return kResultNoChannel;
    if (channel->isMonochrome) return kResultNotSupported;
    channel->params.StoreSaturation(saturation);
    std::lock_guard<std::mutex> guard(channel->params.Lock());
    channel->ChangeMirror([&](DeviceInfo& m, EffectInfo*) { m.saturation = saturation; });
    return kResultOk;
}

int CDeviceBase::GetSaturation(u8* saturation) {
    if (!channel) return kResultNoChannel;
    if (channel->isMonochrome) return kResultNotSupported;
    if (!saturation) return kResultInvalidArgument;
    *saturation = channel->LiveValues().saturation;
    return kResultOk;
}

// ---- parameter sets (the models own the stores) -------------------------------------

int CDeviceBase::LoadDefaultParameters() {
    if (!channel) return kResultNoChannel;
    return kResultNotSupported;
}

int CDeviceBase::GetParameterSetIndex(int* index) {
    if (!channel) return kResultNoChannel;
    if (!index) return kResultInvalidArgument;
    std::lock_guard<std::mutex> guard(channel->params.Lock());
    *index = channel->params.parameterSetIndex;
    return kResultOk;
}

int CDeviceBase::LoadParameterSet(int) {
    if (!channel) return kResultNoChannel;
    return kResultNotSupported;
}

int CDeviceBase::SaveParameterSet(int) {
    if (!channel) return kResultNoChannel;
    return kResultNotSupported;
}

const ModelEntry* CDeviceBase::GetModelEntry() { return SentinelModelEntry(); }

int CDeviceBase::IsStopRequested() { return stopRequested.load(); }

int CDeviceBase::GetTransferSize() { return kDefaultTransferSize; }

int CDeviceBase::GetRawFrameSize() { return outputWidth * outputHeight; }

int CDeviceBase::GetSensorGeometry(u32*) { return 0; }  // no geometry known

void CDeviceBase::SetLinkListener(LinkListener listener, void* context) {
    linkMonitor.SetListener(listener, context);
}
