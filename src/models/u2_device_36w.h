#pragma once
// The 0.36-megapixel USB 2.0 camera (752 x 480 sensor), colour or monochrome.
#include "device/discovery/model_registry.h"
#include "device/usb2_device.h"

class CU2Device36W : public CUSB2Device {
  public:
    // Takes ownership of the channel.
    explicit CU2Device36W(CCameraChannel* channel);
    // Writes the camera's store back before the camera closes.
    ~CU2Device36W() override;

    // The registry's factory: the new object with one reference.
    static IDevice* Create(CCameraChannel* channel);
    // This model's entry in the model registry.
    static ModelEntry& Entry();

    int GetModelIndex(int* index) override;
    int GetCapability(CameraCapability* capability) override;
    int GetResolutionPresets(ResolutionPreset* presets) override;
    int SetResolution(const ResolutionState* state) override;
    int SetFrameRate(float value) override;
    int GetFrameRate(float* value) override;
    int LoadDefaultParameters() override;
    int LoadParameterSet(int index) override;
    int SaveParameterSet(int index) override;
    int ApplyStoredParameters() override;
    int GetSensorGeometry(u32 geometry[kSensorGeometryFields]) override;
    int GetSettingRanges(CameraCapability* ranges) override;
    const ModelEntry* GetModelEntry() override;
};
