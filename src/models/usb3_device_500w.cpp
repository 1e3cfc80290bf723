// The 5-megapixel USB 3.0 camera.
#include "models/usb3_device_500w.h"

#include <mutex>
#include <new>

#include "device/usb/usb_ids.h"
#include "models/model_common.h"
#include "models/model_tables.h"

namespace {

const qz::ModelDescription kModel = {&qz::k500DCapabilityColor,
                                     &qz::k500DCapabilityMono,
                                     qz::k500DPresets,
                                     qz::k500DPresetCount,
                                     true,
                                     &qz::FrameRateRegister500D};

ModelEntry g_entry = {kProductId500D, kCameraVendorId, &CUSB3Device500W::Create, nullptr};
const CModelRegistration g_registration(g_entry);

// The high byte of bcdUSB of a camera on a USB 3.x link.
constexpr u16 kUsb3Generation = 3;

}  // namespace

CUSB3Device500W::CUSB3Device500W(CCameraChannel* channel) : CUSB3Device(channel) {}

CUSB3Device500W::~CUSB3Device500W() { qz::WriteBackStore(*this, kModel); }

IDevice* CUSB3Device500W::Create(CCameraChannel* channel) {
    IDevice* device = new (std::nothrow) CUSB3Device500W(channel);
    if (device == nullptr) delete channel;
    return device;
}

ModelEntry& CUSB3Device500W::Entry() { return g_entry; }

const ModelEntry* CUSB3Device500W::GetModelEntry() { return &g_entry; }

int CUSB3Device500W::GetModelIndex(int* index) {
    if (!channel) return kResultNoChannel;
    if (index == nullptr) return kResultInvalidArgument;
    *index = channel->isMonochrome ? 10 : 9;
    return kResultOk;
}

int CUSB3Device500W::GetCapability(CameraCapability* capability) {
    return qz::ModelGetCapability(*this, kModel, capability);
}

int CUSB3Device500W::GetResolutionPresets(ResolutionPreset* presets) {
    return qz::ModelGetResolutionPresets(kModel, presets);
}

int CUSB3Device500W::SetResolution(const ResolutionState* state) {
    return qz::ModelSetResolution(*this, kModel, state);
}

int CUSB3Device500W::SetFrameRate(float value) {
    return qz::ModelSetFrameRateRegister(*this, qz::FrameRateRegister500D(value));
}

int CUSB3Device500W::GetFrameRate(float* value) {
    if (!channel) return kResultNoChannel;
    if (value == nullptr) return kResultInvalidArgument;
    *value = qz::FrameRateFromRegister500D(channel->LiveValues().frameRateValue);
    return kResultOk;
}

int CUSB3Device500W::LoadDefaultParameters() { return LoadParameterSet(kDefaultSetIndex); }

int CUSB3Device500W::LoadParameterSet(int index) {
    return qz::ModelLoadParameterSet(*this, kModel, index);
}

int CUSB3Device500W::SaveParameterSet(int index) {
    return qz::ModelSaveParameterSet(*this, kModel, index);
}

int CUSB3Device500W::ApplyStoredParameters() {
    if (!channel) return kResultNoChannel;
    CParameterStore& store = qz::StoreOf(*this, kModel);
    qz::TakeActiveSet(*this, kModel, store);
    {
        std::lock_guard<std::mutex> guard(store.BlockLock());
        DeviceInfo& info = store.Block().deviceInfo;
        // This camera runs only its 8-bit format, whatever was stored.
        info.pixelType = channel->isMonochrome ? qz::kPixelTypeMono : qz::kPixelTypeColor;
        // The high speed level needs a USB 3.x link.
        if (info.speedLevel == 1 && (channel->UsbRelease() >> 8) != kUsb3Generation)
            info.speedLevel = 2;
    }
    return qz::ApplyStoreToCamera(*this, kModel, store);
}

int CUSB3Device500W::GetSensorGeometry(u32 geometry[kSensorGeometryFields]) {
    return qz::ModelGetSensorGeometry(*this, kModel, geometry);
}

int CUSB3Device500W::GetSettingRanges(CameraCapability* ranges) {
    return qz::ModelGetSettingRanges(*this, kModel, ranges);
}
