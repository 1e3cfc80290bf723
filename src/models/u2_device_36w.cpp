// The 0.36-megapixel USB 2.0 camera.
#include "models/u2_device_36w.h"

#include <new>

#include "device/usb/usb_ids.h"
#include "models/model_common.h"
#include "models/model_tables.h"

namespace {

const qz::ModelDescription kModel = {
    &qz::k36DCapabilityColor, &qz::k36DCapabilityMono, qz::k36DPresets, qz::k36DPresetCount, false,
    &qz::FrameRateRegister36D};

ModelEntry g_entry = {kProductId36D, kCameraVendorId, &CU2Device36W::Create, nullptr};
const CModelRegistration g_registration(g_entry);

// The camera needs a moment after its programming before it streams.
constexpr int kSettleTimeMs = 50;

}  // namespace

CU2Device36W::CU2Device36W(CCameraChannel* channel) : CUSB2Device(channel) {}

CU2Device36W::~CU2Device36W() { qz::WriteBackStore(*this, kModel); }

IDevice* CU2Device36W::Create(CCameraChannel* channel) {
    IDevice* device = new (std::nothrow) CU2Device36W(channel);
    if (device == nullptr) delete channel;
    return device;
}

ModelEntry& CU2Device36W::Entry() { return g_entry; }

const ModelEntry* CU2Device36W::GetModelEntry() { return &g_entry; }

int CU2Device36W::GetModelIndex(int* index) {
    if (!channel) return kResultNoChannel;
    if (index == nullptr) return kResultInvalidArgument;
    *index = channel->isMonochrome ? 2 : 1;
    return kResultOk;
}

int CU2Device36W::GetCapability(CameraCapability* capability) {
    return qz::ModelGetCapability(*this, kModel, capability);
}

int CU2Device36W::GetResolutionPresets(ResolutionPreset* presets) {
    return qz::ModelGetResolutionPresets(kModel, presets);
}

int CU2Device36W::SetResolution(const ResolutionState* state) {
    return qz::ModelSetResolution(*this, kModel, state);
}

int CU2Device36W::SetFrameRate(float value) {
    return qz::ModelSetFrameRateRegister(*this, qz::FrameRateRegister36D(value));
}

int CU2Device36W::GetFrameRate(float* value) {
    if (!channel) return kResultNoChannel;
    if (value == nullptr) return kResultInvalidArgument;
    *value = qz::FrameRateFromRegister36D(channel->LiveValues().frameRateValue);
    return kResultOk;
}

int CU2Device36W::LoadDefaultParameters() { return LoadParameterSet(kDefaultSetIndex); }

int CU2Device36W::LoadParameterSet(int index) {
    return qz::ModelLoadParameterSet(*this, kModel, index);
}

int CU2Device36W::SaveParameterSet(int index) {
    return qz::ModelSaveParameterSet(*this, kModel, index);
}

int CU2Device36W::ApplyStoredParameters() {
    if (!channel) return kResultNoChannel;
    CParameterStore& store = qz::StoreOf(*this, kModel);
    qz::TakeActiveSet(*this, kModel, store);
    // No adjustment: the pixel type and the speed level stay as stored.
    const int result = qz::ApplyStoreToCamera(*this, kModel, store);
    if (result < 0) return result;
    channel->Pause(kSettleTimeMs);
    return result;
}

int CU2Device36W::GetSensorGeometry(u32 geometry[kSensorGeometryFields]) {
    return qz::ModelGetSensorGeometry(*this, kModel, geometry);
}

int CU2Device36W::GetSettingRanges(CameraCapability* ranges) {
    return qz::ModelGetSettingRanges(*this, kModel, ranges);
}
