#pragma once
// The least a concrete device needs for the conversion code to run: the
// conversion tests and the conversion benchmark convert frames on it.
#include "device/channel/camera_channel.h"
#include "device/device_base.h"
#include "device/result_codes.h"

class ConversionDevice : public CDeviceBase {
  public:
    explicit ConversionDevice(CCameraChannel* channel) : CDeviceBase(channel) {}
    int GetCapability(CameraCapability*) override { return kResultNotSupported; }
    int GetResolutionPresets(ResolutionPreset*) override { return 0; }
    int BeginAcquisition() override { return 0; }
    void StopAcquisition() override {}
    int RunAcquisition() override { return 0; }
    int RunProcessing(FrameCallback, void*) override { return 0; }
    const ModelEntry* GetModelEntry() override { return nullptr; }
    int ApplyStoredParameters() override { return 0; }
    int AcquireContinuous() override { return 0; }
    int AcquireTriggered(int, u8*) override { return 0; }
    int AcquireOnDemand() override { return 0; }
    void UpdateTransferTimeout() override {}
};

struct ReleaseDevice {
    void operator()(CDeviceBase* d) const { d->Release(); }
};
