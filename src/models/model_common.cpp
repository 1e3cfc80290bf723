// What both camera models do alike on their own tables and stores.
#include "models/model_common.h"

#include <cstring>
#include <mutex>

#include "device/acquisition/frame_conversion.h"
#include "models/model_tables.h"

namespace qz {

CParameterStore& StoreOf(CDeviceBase& device, const ModelDescription& model) {
    const bool mono = device.channel && device.channel->isMonochrome != 0;
    return GetParameterStore(StoreFor(model.usb3Model, mono));
}

const CameraCapability& CapabilityOf(CDeviceBase& device, const ModelDescription& model) {
    const bool mono = device.channel && device.channel->isMonochrome != 0;
    return mono ? *model.capabilityMono : *model.capabilityColor;
}

int ModelGetCapability(CDeviceBase& device, const ModelDescription& model, CameraCapability* out) {
    if (!device.channel) return kResultNoChannel;
    if (out == nullptr) return kResultInvalidArgument;
    std::memcpy(out, &CapabilityOf(device, model), sizeof(CameraCapability));
    return kResultOk;
}

int ModelGetResolutionPresets(const ModelDescription& model, ResolutionPreset* out) {
    if (out != nullptr)
        std::memcpy(out, model.presets, sizeof(ResolutionPreset) * model.presetCount);
    return model.presetCount;
}

int ModelGetSensorGeometry(CDeviceBase& device, const ModelDescription& model,
                           u32 geometry[kSensorGeometryFields]) {
    if (geometry == nullptr) return 0;
    const CameraCapability& record = CapabilityOf(device, model);
    const u32 fields[kSensorGeometryFields] = {
        record.maxHeight, record.minHeight,   record.sensorHeight,    record.maxWidth,
        record.minWidth,  record.sensorWidth, record.geometryReserved};
    std::memcpy(geometry, fields, sizeof(fields));
    return 1;
}

void ReloadDefects(CDeviceBase& device) { LoadDefectList(&device); }

void ApplyGeometryOf(CDeviceBase& device, const ModelDescription& model, const DeviceInfo& live) {
    if (live.usePreset != 0) {
        const int index = live.PresetIndex();
        // A stored index beyond the table (a damaged store) falls back to the first preset.
        const ResolutionPreset& p = model.presets[index < model.presetCount ? index : 0];
        device.SetOutputGeometry(p.x, p.y, p.width, p.height, p.binMode);
    } else {
        device.SetOutputGeometry(live.roiX, live.roiY, live.roiWidth, live.roiHeight, 0);
    }
}

int ModelSetResolution(CDeviceBase& device, const ModelDescription& model,
                       const ResolutionState* state) {
    if (!device.channel) return kResultNoChannel;
    if (state == nullptr) return kResultInvalidArgument;
    if (state->isRoi == 0) {
        const u8 index = state->PresetIndex();
        if (index >= model.presetCount) return kResultInvalidArgument;
        const int result = device.channel->SelectPreset(index, false, true);
        if (result < 0) return result;
        const ResolutionPreset& p = model.presets[index];
        device.SetOutputGeometry(p.x, p.y, p.width, p.height, p.binMode);
    } else {
        if (state->isRoi != 1) return kResultNotSupported;
        if (!device.CheckWindow(state->x, state->y, state->width, state->height))
            return kResultNotSupported;
        const CameraWindow window{state->x, state->y, state->width, state->height};
        const int result = device.channel->SelectWindow(window, false, true);
        if (result < 0) return result;
        device.SetOutputGeometry(window.x, window.y, window.width, window.height, 0);
    }
    ReloadDefects(device);
    device.UpdateTransferTimeout();
    return kResultOk;
}

int ModelSetFrameRateRegister(CDeviceBase& device, u16 reg) {
    if (!device.channel) return kResultNoChannel;
    return device.channel->SetFrameRateValue(reg);
}

int ModelLoadParameterSet(CDeviceBase& device, const ModelDescription& model, int index) {
    if (!device.channel) return kResultNoChannel;
    CParameterStore& store = StoreOf(device, model);
    if (ParameterSetRecord(index) < 0) return kResultNotSupported;
    // The sets as they are now: another camera of the store may save one.
    ParameterSet sets[5];
    {
        std::lock_guard<std::mutex> guard(store.BlockLock());
        std::memcpy(sets, store.GetParameterSets(), sizeof(sets));
    }
    device.channel->ApplyParameterSet(index, sets);
    // The set may bring another exposure time and speed level: bulk reads
    // timed for the old ones would expire before a long exposure ends.
    device.UpdateTransferTimeout();
    {
        std::lock_guard<std::mutex> guard(store.BlockLock());
        store.Block().parameterTeam = static_cast<u32>(index);
    }
    store.WriteBack();
    return kResultOk;
}

int ModelSaveParameterSet(CDeviceBase& device, const ModelDescription& model, int index) {
    if (!device.channel) return kResultNoChannel;
    CParameterStore& store = StoreOf(device, model);
    const int record = ParameterSetRecord(index);
    if (record < 0) return kResultNotSupported;
    ImageParameters& params = device.channel->params;
    ParameterSet set;
    std::memset(&set, 0, sizeof(set));
    {
        // The tone values and the flags change under the parameter lock.
        std::lock_guard<std::mutex> guard(params.Lock());
        const DeviceInfo& live = params.current;
        set.speedLevel = live.speedLevel;
        set.frameRateValue = live.frameRateValue;
        set.redGain = live.redGain;
        set.greenGain = live.greenGain;
        set.blueGain = live.blueGain;
        set.monoGain = live.monoGain;
        set.exposureTime = live.exposureTime;
        set.aeTarget = live.aeTarget;
        set.gamma = live.gamma;
        set.saturation = live.saturation;
        set.brightness = live.brightness;
        set.contrast = live.contrast;
        set.effectFlags = params.effectFlags & ~EFFECT_WHITE_BALANCE;
    }
    {
        std::lock_guard<std::mutex> guard(store.BlockLock());
        store.GetParameterSets()[record] = set;
    }
    store.WriteBack();
    return kResultOk;
}

namespace {

bool InSpeedLevelList(const CameraCapability& capability, u32 level) {
    for (u32 i = 0; i < capability.speedLevelCount; ++i)
        if (static_cast<u32>(capability.speedLevels[i].value) == level) return true;
    return false;
}

template <typename T>
void Widen(CapabilityRange<T>& range, T value) {
    if (value < range.minimum) range.minimum = value;
    if (value > range.maximum) range.maximum = value;
}

// The fields a parameter set shares with the DeviceInfo, widened into the ranges.
template <typename Record>
void WidenBy(CameraCapability& ranges, const Record& r) {
    Widen(ranges.redGain, r.redGain);
    Widen(ranges.greenGain, r.greenGain);
    Widen(ranges.blueGain, r.blueGain);
    Widen(ranges.monoGain, r.monoGain);
    Widen(ranges.saturation, r.saturation);
    Widen(ranges.gamma, r.gamma);
    Widen(ranges.contrast, r.contrast);
    Widen(ranges.aeTarget, r.aeTarget);
    Widen(ranges.exposureTime, r.exposureTime);
}

CameraCapability RangesOf(const CameraCapability& capability, const ParameterBlock& defaults) {
    CameraCapability ranges = capability;
    WidenBy(ranges, defaults.deviceInfo);
    for (const ParameterSet& set : defaults.sets) WidenBy(ranges, set);
    Widen(ranges.framesPerTrigger, defaults.deviceInfo.framesPerTrigger);
    return ranges;
}

// What a stored value is checked against: the setting ranges, and the
// frame-rate registers of the settings 0 .. 1 with the store's own.
struct StoredLimits {
    CameraCapability ranges;
    CapabilityRange<u16> frameRate;
};

StoredLimits LimitsOf(CDeviceBase& device, const ModelDescription& model,
                      const ParameterBlock& defaults) {
    const u16 slowest = model.frameRateRegister(0.0f);
    StoredLimits limits{RangesOf(CapabilityOf(device, model), defaults),
                        {slowest, slowest, defaults.deviceInfo.frameRateValue}};
    Widen(limits.frameRate, model.frameRateRegister(1.0f));
    Widen(limits.frameRate, defaults.deviceInfo.frameRateValue);
    for (const ParameterSet& set : defaults.sets) Widen(limits.frameRate, set.frameRateValue);
    return limits;
}

// A value outside its range (a NaN is outside every range) falls back.
template <typename T, typename R>
void Check(T& value, const CapabilityRange<R>& range, T fallback) {
    if (!(value >= range.minimum && value <= range.maximum)) value = fallback;
}

// The fields a parameter set shares with the DeviceInfo.
template <typename Record>
void CheckShared(Record& r, const Record& fallback, const StoredLimits& limits) {
    const CameraCapability& ranges = limits.ranges;
    if (!InSpeedLevelList(ranges, r.speedLevel)) r.speedLevel = fallback.speedLevel;
    Check(r.frameRateValue, limits.frameRate, fallback.frameRateValue);
    Check(r.redGain, ranges.redGain, fallback.redGain);
    Check(r.greenGain, ranges.greenGain, fallback.greenGain);
    Check(r.blueGain, ranges.blueGain, fallback.blueGain);
    Check(r.monoGain, ranges.monoGain, fallback.monoGain);
    Check(r.exposureTime, ranges.exposureTime, fallback.exposureTime);
    Check(r.aeTarget, ranges.aeTarget, fallback.aeTarget);
    Check(r.gamma, ranges.gamma, fallback.gamma);
    Check(r.saturation, ranges.saturation, fallback.saturation);
    Check(r.contrast, ranges.contrast, fallback.contrast);
}

bool CameraPixelType(bool mono, i32 code) {
    return mono ? code == 0 || code == 2 : code == 10 || code == 12;
}

// Brings every stored value within what the camera would be set to; under
// the store's lock.
void CheckStoredValues(ParameterBlock& block, const ParameterBlock& defaults,
                       const StoredLimits& limits, bool mono) {
    if (ParameterSetRecord(static_cast<int>(block.parameterTeam)) < 0) {
        // A damaged index: the first set, and the index that goes with it,
        // so the camera never reports a set it does not run.
        block.parameterTeam = 0;
    }
    for (int i = 0; i < 5; ++i) {
        CheckShared(block.sets[i], defaults.sets[i], limits);
        block.sets[i].effectFlags &= ~EFFECT_WHITE_BALANCE;
    }
    DeviceInfo& info = block.deviceInfo;
    CheckShared(info, defaults.deviceInfo, limits);
    Check(info.framesPerTrigger, limits.ranges.framesPerTrigger,
          defaults.deviceInfo.framesPerTrigger);
    if (!CameraPixelType(mono, info.pixelType)) info.pixelType = defaults.deviceInfo.pixelType;
}

}  // namespace

CameraCapability SettingRanges(CDeviceBase& device, const ModelDescription& model) {
    return RangesOf(CapabilityOf(device, model), StoreOf(device, model).Defaults());
}

int ModelGetSettingRanges(CDeviceBase& device, const ModelDescription& model,
                          CameraCapability* out) {
    if (!device.channel) return kResultNoChannel;
    if (out == nullptr) return kResultInvalidArgument;
    *out = SettingRanges(device, model);
    return kResultOk;
}

void TakeActiveSet(CDeviceBase& device, const ModelDescription& model, CParameterStore& store) {
    const ParameterBlock& defaults = store.Defaults();
    const StoredLimits limits = LimitsOf(device, model, defaults);
    const bool mono = device.channel && device.channel->isMonochrome != 0;

    std::lock_guard<std::mutex> guard(store.BlockLock());
    ParameterBlock& block = store.Block();
    CheckStoredValues(block, defaults, limits, mono);
    const ParameterSet& set = block.sets[ParameterSetRecord(static_cast<int>(block.parameterTeam))];
    DeviceInfo& info = block.deviceInfo;
    info.speedLevel = set.speedLevel;
    info.frameRateValue = set.frameRateValue;
    info.redGain = set.redGain;
    info.greenGain = set.greenGain;
    info.blueGain = set.blueGain;
    info.monoGain = set.monoGain;
    info.exposureTime = set.exposureTime;
    info.aeTarget = set.aeTarget;
    info.gamma = set.gamma;
    info.saturation = set.saturation;
    info.brightness = set.brightness;
    info.contrast = set.contrast;
    block.effectInfo.effectFlags = set.effectFlags;
}

namespace {

// Only a resolution that SetResolution would accept is programmed: a window
// of any size reaches the frame buffers and the output media type.
bool StoredResolutionValid(CDeviceBase& device, const ModelDescription& model,
                           const DeviceInfo& info) {
    if (info.usePreset != 0) return info.PresetIndex() < model.presetCount;
    return device.CheckWindow(info.roiX, info.roiY, info.roiWidth, info.roiHeight);
}

void RepairStoredValues(CDeviceBase& device, const ModelDescription& model,
                        CParameterStore& store) {
    std::lock_guard<std::mutex> guard(store.BlockLock());
    DeviceInfo& info = store.Block().deviceInfo;
    const DeviceInfo& defaults = store.Defaults().deviceInfo;
    if (!StoredResolutionValid(device, model, info)) {
        info.usePreset = defaults.usePreset;
        info.roiX = defaults.roiX;
        info.roiY = defaults.roiY;
        info.roiWidth = defaults.roiWidth;
        info.roiHeight = defaults.roiHeight;
    }
    if (info.acquisitionMode > 1) info.acquisitionMode = defaults.acquisitionMode;
}

}  // namespace

int ApplyStoreToCamera(CDeviceBase& device, const ModelDescription& model, CParameterStore& store) {
    RepairStoredValues(device, model, store);
    ParameterBlock& block = store.Block();
    int team;
    {
        std::lock_guard<std::mutex> guard(store.BlockLock());
        team = static_cast<int>(block.parameterTeam);
    }
    const bool newInService = device.channel->mirrorStore == nullptr;
    const int result =
        device.channel->ApplyParameterBlock(&block.deviceInfo, &block.effectInfo, team, &store);
    if (newInService) StoreCameraInService();
    if (result < 0) return result;
    // The pixel type and the resolution as the store now holds them: the
    // camera's own values, since the block is its mirror.
    const DeviceInfo applied = store.Snapshot().deviceInfo;
    device.SetPixelType(applied.pixelType);
    ApplyGeometryOf(device, model, applied);
    ReloadDefects(device);
    device.UpdateTransferTimeout();
    // The set taken at open and the repairs reach the key as any change does.
    store.MarkChanged();
    return result;
}

void WriteBackStore(CDeviceBase& device, const ModelDescription& model) {
    // A camera that was only opened to be looked at (its identity read for
    // the device list) never took its store into service: nothing to write.
    if (!device.channel || device.channel->mirrorStore == nullptr) return;
    StoreOf(device, model).WriteBack();
    StoreCameraOutOfService();
}

}  // namespace qz
