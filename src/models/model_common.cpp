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

}  // namespace

void TakeActiveSet(CParameterStore& store, const CameraCapability& capability) {
    std::lock_guard<std::mutex> guard(store.BlockLock());
    ParameterBlock& block = store.Block();
    int record = ParameterSetRecord(static_cast<int>(block.parameterTeam));
    if (record < 0) {
        // A damaged index: the first set, and the index that goes with it,
        // so the camera never reports a set it does not run.
        record = 0;
        block.parameterTeam = 0;
    }
    const ParameterSet& set = block.sets[record];
    DeviceInfo& info = block.deviceInfo;
    // A level the model does not offer would be refused by the camera and
    // leave the stream timed for no level at all: take the store's default.
    info.speedLevel = InSpeedLevelList(capability, set.speedLevel)
                          ? set.speedLevel
                          : store.Defaults().deviceInfo.speedLevel;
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
