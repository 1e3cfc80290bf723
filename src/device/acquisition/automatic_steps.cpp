#include "device/acquisition/automatic_steps.h"

#include <mutex>

#include "device/device_base.h"
#include "device/result_codes.h"
#include "imaging/exposure_control.h"

namespace qz {
namespace {

// The steps were found due when the frame began; a host that switched the
// step off while the frame was converted must not see it act afterwards
// (it may have set its own exposure or gains by then).
bool StillOn(CDeviceBase* device, int (CDeviceBase::*flag)(int*)) {
    int on = 0;
    return (device->*flag)(&on) >= 0 && on != 0;
}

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
    if (e >= 0 && StillOn(device, &CDeviceBase::IsAutoExposureEnabled))
        device->SetExposureTime(static_cast<u16>(e));
}

void RunMonoAutoExposureStep(CDeviceBase* device, u64 sum, u64 count,
                             const ParameterSnapshot& snap) {
    const int e = MonoAutoExposure(MeanOf(sum, count), snap.current.aeTarget,
                                   snap.current.exposureTime, MinimumExposureOf(device));
    if (e >= 0 && StillOn(device, &CDeviceBase::IsAutoExposureEnabled))
        device->SetExposureTime(static_cast<u16>(e));
}

void RunWhiteBalanceStep(CDeviceBase* device, const ColorSums& sums,
                         const ParameterSnapshot& snap) {
    if (!StillOn(device, &CDeviceBase::IsWhiteBalanceActive)) return;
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
