#pragma once
// What both camera models do alike on their own tables and stores:
// resolution selection with the window check, the parameter-set operations
// and bringing a camera into service from its store.
#include "device/device_base.h"
#include "settings/parameter_stores.h"

namespace qz {

// The description of one model that the shared operations need.
struct ModelDescription {
    const CameraCapability* capabilityColor;
    const CameraCapability* capabilityMono;
    const ResolutionPreset* presets;
    int presetCount;
    bool usb3Model;  // picks the 500D (true) or the 36D stores
    // The frame-rate register of a frame-rate setting (0.0 .. 1.0).
    u16 (*frameRateRegister)(float value);
};

// The range of every stored setting on a camera of the device's colour
// variant: the capability's ranges, widened to take in each value that the
// store's own default settings hold (the 0.36-megapixel model's default sets
// give the monochrome gain 8, below its capability range of 16 .. 64). A
// fresh camera is set only to values within them, and so is every camera
// opened on a store, whatever its key held.
CameraCapability SettingRanges(CDeviceBase& device, const ModelDescription& model);
int ModelGetSettingRanges(CDeviceBase& device, const ModelDescription& model,
                          CameraCapability* out);

// The store of the device's model and colour variant.
CParameterStore& StoreOf(CDeviceBase& device, const ModelDescription& model);

// The capability record of the device's colour variant (the colour record
// when there is no channel).
const CameraCapability& CapabilityOf(CDeviceBase& device, const ModelDescription& model);

int ModelGetCapability(CDeviceBase& device, const ModelDescription& model, CameraCapability* out);
int ModelGetResolutionPresets(const ModelDescription& model, ResolutionPreset* out);
int ModelGetSensorGeometry(CDeviceBase& device, const ModelDescription& model,
                           u32 geometry[kSensorGeometryFields]);

// A preset (isRoi 0) or a region of interest (isRoi 1) with the window check;
// then the output geometry, the defect list and the transfer time-out.
int ModelSetResolution(CDeviceBase& device, const ModelDescription& model,
                       const ResolutionState* state);

// Sends the frame-rate register when it differs from the live one.
int ModelSetFrameRateRegister(CDeviceBase& device, u16 reg);

int ModelLoadParameterSet(CDeviceBase& device, const ModelDescription& model, int index);
int ModelSaveParameterSet(CDeviceBase& device, const ModelDescription& model, int index);

// Step one of bringing a camera into service: copies the active set of the
// store (ParameterTeam) into its DeviceInfo and effect flags. First every
// stored value is checked (a key edited or damaged outside the module): an
// index that names no set becomes 0 (set A); in the DeviceInfo and in each of
// the five sets, a value outside its range (SettingRanges, the speed-level
// list, the frame-rate registers of settings 0 .. 1, the camera's pixel
// types), a gamma that is no number, and a one-shot white balance in a set
// fall back field by field to the store's default of that field.
void TakeActiveSet(CDeviceBase& device, const ModelDescription& model, CParameterStore& store);

// The rest of it, after the model's own adjustments of the DeviceInfo:
// applies the block to the camera, then the pixel type, the output geometry,
// the defect list and the transfer time-out. Returns the block's result.
// A stored resolution or acquisition mode that this model would refuse (a
// damaged key) is first replaced by the store's default, so the camera, the
// live values and the output geometry agree on a frame the model can take.
int ApplyStoreToCamera(CDeviceBase& device, const ModelDescription& model, CParameterStore& store);

// The output geometry of the resolution a DeviceInfo names (the preset of
// presetIndex, or the region of interest with binMode 0).
void ApplyGeometryOf(CDeviceBase& device, const ModelDescription& model, const DeviceInfo& info);

// Reloads the defect list for the current window.
void ReloadDefects(CDeviceBase& device);

// Writes the device's store back to its key (after set operations and when
// the camera closes).
void WriteBackStore(CDeviceBase& device, const ModelDescription& model);

}  // namespace qz
