#include "device/channel/camera_channel.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>

#include "device/result_codes.h"

namespace {

void SleepFor(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void PutHighFirst(u8* out, i32 value) {
    const u16 v = static_cast<u16>(value);
    out[0] = static_cast<u8>(v >> 8);
    out[1] = static_cast<u8>(v & 0xFF);
}

// The wIndex of the speed request for a level: 0 is sent as 3, 1 as 0, 2 as
// 1 and 3 as 2.
u16 SpeedLevelCode(int level) { return static_cast<u16>(level == 0 ? 3 : level - 1); }

}  // namespace

CCameraChannel::CCameraChannel()
    : isMonochrome(0),
      mirror(nullptr),
      mirrorEffects(nullptr),
      mirrorStore(nullptr),
      pause_(SleepFor) {}

CCameraChannel::CCameraChannel(std::unique_ptr<IUsbBackend> backend)
    : CUsbDevice(std::move(backend)),
      isMonochrome(0),
      mirror(nullptr),
      mirrorEffects(nullptr),
      mirrorStore(nullptr),
      pause_(SleepFor) {}

CCameraChannel::~CCameraChannel() { Close(); }

void CCameraChannel::SetPauseFunction(std::function<void(int)> pause) {
    pause_ = pause ? std::move(pause) : std::function<void(int)>(SleepFor);
}

void CCameraChannel::Pause(int milliseconds) { pause_(milliseconds); }

void CCameraChannel::UpdateMonochrome() {
    const char* name = DriverName();
    const std::size_t n = name ? std::strlen(name) : 0;
    isMonochrome = (n >= 2 && (name[n - 1] == 'm' || name[n - 1] == 'M')) ? 1 : 0;
}

int CCameraChannel::SendRequest(u8 code, bool in, u16 value, u16 index, u8* data, u16 length) {
    if (!IsOpen()) return kResultNotOpen;
    bool done;
    u32 moved = 0;
    {
        // Setting up the control endpoint and running the transfer is one
        // step: the host threads, the acquisition thread and the processing
        // thread share the endpoint.
        std::lock_guard<std::mutex> guard(requestLock_);
        done = VendorRequest(in ? UsbDirection::In : UsbDirection::Out, code, value, index, data,
                             length, &moved);
    }
    // A camera may end a reply early (a legal transfer); every reply of the
    // protocol has a fixed length, so a short one is a request the camera did
    // not complete, and the bytes that did not arrive are never taken as data.
    if (done && in && moved < length) done = false;
    return done ? kResultOk : kResultRequestFailed;
}

void CCameraChannel::ResetDevice() { Reset(); }

template <typename Change>
void CCameraChannel::Commit(Change change) {
    std::lock_guard<std::mutex> guard(params.Lock());
    change(params.current);
    ChangeMirror([&](DeviceInfo& m, EffectInfo*) { change(m); });
}

DeviceInfo CCameraChannel::LiveValues() {
    std::lock_guard<std::mutex> guard(params.Lock());
    return params.current;
}

int CCameraChannel::Enable(bool on) {
    u8 payload = on ? 1 : 0;
    return SendRequest(qz::kRequestEnable, false, 0, 0, &payload, 1);
}

int CCameraChannel::SelectPreset(u8 index, bool force, bool readBack) {
    const DeviceInfo live = LiveValues();
    if (!force && live.usePreset != 0 && live.PresetIndex() == index) return kResultInvalidArgument;
    // The exposure time may be read back.
    qz::SettingsChange change(params.settingsGeneration);
    const int sent = SendRequest(qz::kRequestSelectPreset, false, 0, index, nullptr, 0);
    if (sent != kResultOk) return sent;
    // The camera restarts with the new geometry after a reset.
    ResetDevice();
    u16 exposure = 0;
    const bool haveExposure = readBack && ReadExposureTime(&exposure) == kResultOk;
    std::lock_guard<std::mutex> guard(params.Lock());
    params.current.usePreset = 1;
    params.current.SetPresetIndex(index);
    if (haveExposure) params.current.exposureTime = exposure;
    ChangeMirror([&](DeviceInfo& m, EffectInfo*) {
        m.usePreset = 1;
        m.SetPresetIndex(index);
        if (readBack) m.exposureTime = params.current.exposureTime;
    });
    return kResultOk;
}

int CCameraChannel::SendWindowRequest(const CameraWindow& window) {
    u8 payload[8];
    PutHighFirst(payload + 0, window.y);
    PutHighFirst(payload + 2, window.height - 1);
    PutHighFirst(payload + 4, window.x);
    PutHighFirst(payload + 6, window.width - 1);
    return SendRequest(qz::kRequestWindow, false, 0, 0, payload, sizeof payload);
}

int CCameraChannel::WriteWindow(const CameraWindow& window) {
    const int sent = SendWindowRequest(window);
    if (sent != kResultOk) return sent;
    ResetDevice();
    return kResultOk;
}

int CCameraChannel::SelectWindow(const CameraWindow& window, bool force, bool readBack) {
    const DeviceInfo live = LiveValues();
    if (!force && live.usePreset == 0 && live.roiX == window.x && live.roiY == window.y &&
        live.roiWidth == window.width && live.roiHeight == window.height)
        return kResultOk;
    // The exposure time may be read back.
    qz::SettingsChange change(params.settingsGeneration);
    const int written = WriteWindow(window);
    if (written != kResultOk) return written;
    u16 exposure = 0;
    const bool haveExposure = readBack && ReadExposureTime(&exposure) == kResultOk;
    Commit([&](DeviceInfo& d) {
        d.usePreset = 0;
        d.roiX = window.x;
        d.roiY = window.y;
        d.roiWidth = window.width;
        d.roiHeight = window.height;
    });
    // The mirror takes the live exposure time, read back or not.
    {
        std::lock_guard<std::mutex> guard(params.Lock());
        if (haveExposure) params.current.exposureTime = exposure;
        ChangeMirror(
            [&](DeviceInfo& m, EffectInfo*) { m.exposureTime = params.current.exposureTime; });
    }
    return kResultOk;
}

int CCameraChannel::SetPixelType(int code) {
    const DeviceInfo live = LiveValues();
    if (code == live.pixelType) return kResultOk;
    u16 index;
    if (isMonochrome) {
        if (code == 0)
            index = 0;
        else if (code == 2)
            index = 1;
        else
            return kResultNotSupported;
    } else {
        if (code == 10)
            index = 0;
        else if (code == 12)
            index = 1;
        else
            return kResultNotSupported;
    }
    if (!IsOpen()) return kResultNotOpen;
    const int sent = SendRequest(qz::kRequestPixelType, false, 0, index, nullptr, 0);
    // A camera that refuses the format keeps its 8-bit default.
    const i32 accepted = sent == kResultOk ? code : (isMonochrome ? 0 : 10);
    Commit([&](DeviceInfo& d) { d.pixelType = accepted; });
    return kResultOk;
}

int CCameraChannel::SetSpeedLevel(int level) {
    const DeviceInfo live = LiveValues();
    if (level >= 0 && static_cast<u32>(level) == live.speedLevel) return kResultOk;
    if (level < 0 || level > 3) return kResultInvalidArgument;
    const int sent =
        SendRequest(qz::kRequestSpeedLevel, false, 0, SpeedLevelCode(level), nullptr, 0);
    if (sent != kResultOk) return sent;
    Commit([&](DeviceInfo& d) { d.speedLevel = static_cast<u32>(level); });
    return kResultOk;
}

int CCameraChannel::SetFrameRateValue(u16 value) {
    const DeviceInfo live = LiveValues();
    if (value == live.frameRateValue) return kResultOk;
    u8 payload[2] = {static_cast<u8>(value & 0xFF), static_cast<u8>(value >> 8)};
    const int sent = SendRequest(qz::kRequestFrameRate, false, 0, 0, payload, sizeof payload);
    if (sent != kResultOk) return sent;
    Commit([&](DeviceInfo& d) { d.frameRateValue = value; });
    return kResultOk;
}

void CCameraChannel::UpdateContinuousStream() {
    std::lock_guard<std::mutex> guard(params.Lock());
    const DeviceInfo& d = params.current;
    params.continuousStream =
        (d.acquisitionMode == 0 || (d.acquisitionMode == 1 && d.framesPerTrigger == 0)) ? 1 : 0;
}

int CCameraChannel::SetAcquisitionMode(int mode) {
    // Only 0 and 1 are modes; the construction value 3 is none.
    if (mode != 0 && mode != 1) return kResultInvalidArgument;
    const DeviceInfo live = LiveValues();
    if (static_cast<u32>(mode) == live.acquisitionMode) return kResultOk;
    const u8 code = mode == 0 ? qz::kRequestContinuousMode : qz::kRequestTriggeredMode;
    // Until the gains and the exposure time are written again below, the
    // camera's frames show neither.
    qz::SettingsChange change(params.settingsGeneration);
    const int sent = SendRequest(code, false, 0, 0, nullptr, 0);
    if (sent != kResultOk) return sent;
    bool mirrored;
    {
        std::lock_guard<std::mutex> guard(params.Lock());
        params.current.acquisitionMode = static_cast<u32>(mode);
        mirrored = mirror != nullptr;
        ChangeMirror(
            [&](DeviceInfo& m, EffectInfo*) { m.acquisitionMode = static_cast<u32>(mode); });
    }
    UpdateContinuousStream();
    if (!mirrored) return kResultOk;
    // A camera in service loses its gains and exposure time with a mode
    // change: write them again once it has settled. The pauses run outside
    // the request lock.
    Pause(qz::kModeChangePauseMs);
    const DeviceInfo now = LiveValues();
    WriteColorGains(now.redGain, now.greenGain, now.blueGain);
    const int exposure = SendRequest(qz::kRequestWriteRegister, false, now.exposureTime,
                                     qz::kExposureRegister, nullptr, 0);
    Pause(qz::kModeResendPauseMs);
    return exposure;
}

int CCameraChannel::SetExposureTime(u16 value) {
    const DeviceInfo live = LiveValues();
    if (value == live.exposureTime) return kResultOk;
    qz::SettingsChange change(params.settingsGeneration);
    const int sent =
        SendRequest(qz::kRequestWriteRegister, false, value, qz::kExposureRegister, nullptr, 0);
    if (sent != kResultOk) return sent;
    Commit([&](DeviceInfo& d) { d.exposureTime = value; });
    return kResultOk;
}

int CCameraChannel::SetColorGains(u8 red, u8 green, u8 blue) {
    if (isMonochrome) return kResultNotSupported;
    const DeviceInfo live = LiveValues();
    if (red == live.redGain && green == live.greenGain && blue == live.blueGain) return kResultOk;
    qz::SettingsChange change(params.settingsGeneration);
    const int sent = WriteColorGains(red, green, blue);
    if (sent != kResultOk) return sent;
    Commit([&](DeviceInfo& d) {
        d.redGain = red;
        d.greenGain = green;
        d.blueGain = blue;
    });
    return kResultOk;
}

int CCameraChannel::WriteColorGains(u8 red, u8 green, u8 blue) {
    if (isMonochrome) return kResultNotSupported;
    u8 payload[3] = {red, green, blue};
    return SendRequest(qz::kRequestGains, false, 0, qz::kGainIndexColor, payload, sizeof payload);
}

int CCameraChannel::WriteMonoGain(u8 gain) {
    if (!isMonochrome) return kResultNotSupported;
    u8 payload[2] = {gain, 0};
    return SendRequest(qz::kRequestGains, false, 0, qz::kGainIndexMono, payload, sizeof payload);
}

int CCameraChannel::SetMonoGain(u8 gain) {
    if (!isMonochrome) return kResultNotSupported;
    const DeviceInfo live = LiveValues();
    if (gain == live.monoGain) return kResultOk;
    qz::SettingsChange change(params.settingsGeneration);
    const int sent = WriteMonoGain(gain);
    if (sent != kResultOk) return sent;
    Commit([&](DeviceInfo& d) { d.monoGain = gain; });
    return kResultOk;
}

int CCameraChannel::ReadExposureTime(u16* out) {
    if (!out) return kResultInvalidArgument;
    u8 reply[qz::kRegisterReplySize] = {};
    const int sent =
        SendRequest(qz::kRequestReadRegister, true, 0, qz::kExposureRegister, reply, sizeof reply);
    if (sent != kResultOk) return sent;
    *out = static_cast<u16>(reply[0] * 256 + reply[1]);
    return kResultOk;
}

int CCameraChannel::ReadDefectTable(u8* buffer, u16 entries) {
    if (entries == 0) return kResultOk;
    if (!buffer) return kResultInvalidArgument;
    const int total = entries * 4;
    for (int offset = 0; offset < total; offset += qz::kMemoryChunkSize) {
        const int chunk = std::min(qz::kMemoryChunkSize, total - offset);
        const int sent = SendRequest(qz::kRequestReadMemory, true, 0,
                                     static_cast<u16>(qz::kDefectTableAddress + offset),
                                     buffer + offset, static_cast<u16>(chunk));
        if (sent != kResultOk) return sent;
    }
    return kResultOk;
}

int CCameraChannel::WriteUserData(const u8* data, int length) {
    if (!data || length < 1 || length > qz::kUserDataSize) return kResultInvalidArgument;
    u8 payload[qz::kUserDataSize];
    std::memcpy(payload, data, static_cast<std::size_t>(length));
    return SendRequest(qz::kRequestWriteUserData, false, 0, qz::kUserDataAddress, payload,
                       static_cast<u16>(length));
}

int CCameraChannel::ReadUserData(u8* buffer, int length) {
    if (!buffer || length < 1 || length > qz::kUserDataSize) return kResultInvalidArgument;
    return SendRequest(qz::kRequestReadMemory, true, 0, qz::kUserDataAddress, buffer,
                       static_cast<u16>(length));
}

void CCameraChannel::ChangeEffectFlag(u32 flag, bool on) {
    std::lock_guard<std::mutex> guard(params.Lock());
    if (on)
        params.effectFlags |= flag;
    else
        params.effectFlags &= ~flag;
    ChangeMirror([&](DeviceInfo&, EffectInfo* effects) {
        if (!effects) return;
        if (on)
            effects->effectFlags |= flag;
        else
            effects->effectFlags &= ~flag;
    });
}

bool CCameraChannel::TestEffectFlag(u32 flag) {
    std::lock_guard<std::mutex> guard(params.Lock());
    return (params.effectFlags & flag) != 0;
}

void CCameraChannel::ApplyToneValues(float gamma, u8 saturation, i16 brightness, i16 contrast) {
    // Brightness and contrast follow the flags in force before this step.
    params.StoreGamma(gamma);
    if (!isMonochrome) {
        params.StoreSaturation(saturation);
        params.StoreBrightness(brightness);
    }
    params.StoreContrast(contrast);
    std::lock_guard<std::mutex> guard(params.Lock());
    ChangeMirror([&](DeviceInfo& m, EffectInfo*) {
        m.gamma = gamma;
        if (!isMonochrome) {
            m.saturation = saturation;
            m.brightness = brightness;
        }
        m.contrast = contrast;
    });
}

int CCameraChannel::ApplyParameterBlock(DeviceInfo* block, EffectInfo* effects, int setIndex,
                                        CParameterStore* store) {
    DeviceInfo wanted{};
    u32 wantedFlags = 0;
    {
        std::lock_guard<std::mutex> guard(params.Lock());
        mirror = block;
        mirrorEffects = block ? effects : nullptr;
        mirrorStore = block ? store : nullptr;
        // The sequence works from a copy: the block is the mirror, and a step
        // writes live values into it before a later step compares with it.
        ChangeMirror([&](DeviceInfo& m, EffectInfo* e) {
            wanted = m;
            wantedFlags = e ? e->effectFlags : 0;
        });
    }
    if (!block) return kResultInvalidArgument;

    if (wanted.usePreset != 0) {
        const u8 preset = wanted.PresetIndex();
        if (SendRequest(qz::kRequestSelectPreset, false, 0, preset, nullptr, 0) == kResultOk) {
            ResetDevice();
            Commit([&](DeviceInfo& d) {
                d.usePreset = 1;
                d.SetPresetIndex(preset);
            });
        }
    } else {
        const CameraWindow window{wanted.roiX, wanted.roiY, wanted.roiWidth, wanted.roiHeight};
        if (WriteWindow(window) == kResultOk) {
            std::lock_guard<std::mutex> guard(params.Lock());
            auto take = [&](DeviceInfo& d) {
                d.usePreset = 0;
                d.roiX = window.x;
                d.roiY = window.y;
                d.roiWidth = window.width;
                d.roiHeight = window.height;
            };
            take(params.current);
            ChangeMirror([&](DeviceInfo& m, EffectInfo*) {
                take(m);
                m.exposureTime = params.current.exposureTime;
            });
        }
    }

    SetAcquisitionMode(static_cast<int>(wanted.acquisitionMode));

    Commit([&](DeviceInfo& d) { d.framesPerTrigger = wanted.framesPerTrigger; });
    UpdateContinuousStream();

    SetSpeedLevel(static_cast<int>(wanted.speedLevel));
    SetFrameRateValue(wanted.frameRateValue);
    if (!isMonochrome)
        SetColorGains(wanted.redGain, wanted.greenGain, wanted.blueGain);
    else
        SetMonoGain(wanted.monoGain);
    SetExposureTime(wanted.exposureTime);
    Commit([&](DeviceInfo& d) { d.aeTarget = wanted.aeTarget; });

    ApplyToneValues(wanted.gamma, wanted.saturation, wanted.brightness, wanted.contrast);
    {
        std::lock_guard<std::mutex> guard(params.Lock());
        if (effects) params.effectFlags = wantedFlags;
        params.parameterSetIndex = setIndex;
    }
    return kResultOk;
}

int CCameraChannel::ApplyParameterSet(int index, const ParameterSet* sets) {
    if (!sets) return kResultInvalidArgument;
    if (index < 0 || (index > 3 && index != 255)) return kResultNotSupported;
    const ParameterSet& r = sets[index == 255 ? 4 : index];

    SetSpeedLevel(static_cast<int>(r.speedLevel));
    SetFrameRateValue(r.frameRateValue);
    SetColorGains(r.redGain, r.greenGain, r.blueGain);  // a monochrome camera refuses
    if (isMonochrome) SetMonoGain(r.monoGain);
    SetExposureTime(r.exposureTime);
    Commit([&](DeviceInfo& d) { d.aeTarget = r.aeTarget; });

    ApplyToneValues(r.gamma, r.saturation, r.brightness, r.contrast);
    {
        // The set's flags become the live flags; the store's effect record
        // keeps its own.
        std::lock_guard<std::mutex> guard(params.Lock());
        params.effectFlags = r.effectFlags;
        params.parameterSetIndex = index;
    }
    return kResultOk;
}
