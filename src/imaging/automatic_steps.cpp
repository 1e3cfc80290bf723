#include "imaging/automatic_steps.h"

#include <mutex>

#include "device/device_base.h"
#include "device/result_codes.h"
#include "imaging/exposure_control.h"

namespace qz {

namespace {

// The shortest exposure time of the device's model; 1 when the device does
// not describe itself (the steps then still never reach 0).
u16 MinimumExposureOf(CDeviceBase* device) {
    CameraCapability capability;
    if (device->GetCapability(&capability) != kResultOk) return 1;
    return capability.exposureTime.minimum;
}

}  // namespace

void RunColorAutoExposureStep(CDeviceBase* device, u32 frameMeans, const ParameterSnapshot& snap) {
    const int e = ColorAutoExposure(frameMeans, snap.current.aeTarget, snap.current.exposureTime,
                                    MinimumExposureOf(device));
    if (e >= 0) device->SetExposureTime(static_cast<u16>(e));
}

void RunMonoAutoExposureStep(CDeviceBase* device, u64 sum, u64 count,
                             const ParameterSnapshot& snap) {
    const int e = MonoAutoExposure(MeanOf(sum, count), snap.current.aeTarget,
                                   snap.current.exposureTime, MinimumExposureOf(device));
    if (e >= 0) device->SetExposureTime(static_cast<u16>(e));
}

void RunWhiteBalanceStep(CDeviceBase* device, const ColorSums& sums,
                         const ParameterSnapshot& snap) {
    const WhiteBalanceStep step =
        ComputeWhiteBalance(MeanOf(sums.red, sums.redCount), MeanOf(sums.green, sums.greenCount),
                            MeanOf(sums.blue, sums.blueCount), snap.current.redGain,
                            snap.current.greenGain, snap.current.blueGain);
    if (step.balanced) device->SetWhiteBalanceActive(0);  // live flags and the mirror
    device->SetColorGains(step.redGain, kWhiteBalanceGreenGain, step.blueGain);
}

}  // namespace qz

// The one-shot white balance start: far-off means first go back to the start
// gains, then the step runs from the next due frame.
int CDeviceBase::StartWhiteBalance() {
    if (!channel) return kResultNoChannel;
    bool flowing;
    {
        std::lock_guard<std::mutex> guard(channel->params.Lock());
        flowing = channel->params.continuousStream != 0;
    }
    if (flowing && qz::WhiteBalanceFarOff(frameMeans.load()))
        SetColorGains(qz::kWhiteBalanceStartRed, qz::kWhiteBalanceGreenGain,
                      qz::kWhiteBalanceStartBlue);
    return SetWhiteBalanceActive(1);
}
