#include "device/usb3_device.h"

#include "device/acquisition/acquisition_loops.h"

using qz::UsbFamily;

CUSB3Device::CUSB3Device(CCameraChannel* channel) : CDeviceBase(channel) {}

int CUSB3Device::SetSpeedLevel(int level) {
    if (level != 1 && level != 2) return kResultNotSupported;
    return CDeviceBase::SetSpeedLevel(level);
}

int CUSB3Device::AcquireContinuous() { return qz::RunContinuousLoop(*this, UsbFamily::Usb3); }

int CUSB3Device::AcquireTriggered(int frames, u8* buffer) {
    return qz::RunCommandedLoop(*this, UsbFamily::Usb3, frames, buffer);
}

int CUSB3Device::AcquireOnDemand() { return qz::RunOnDemandLoop(*this, UsbFamily::Usb3); }

int CUSB3Device::GetTransferSize() { return static_cast<int>(qz::kUsb3ReadLength); }

int CUSB3Device::GetRawFrameSize() {
    const i32 w = outputWidth.load(), h = outputHeight.load();
    if (w <= 0 || h <= 0) return 0;
    const u32 mode = channel ? channel->LiveValues().acquisitionMode : 0;
    return static_cast<int>(qz::RawFrameSizeOf(UsbFamily::Usb3, static_cast<u64>(w) * h, mode));
}

void CUSB3Device::UpdateTransferTimeout() { RefreshTransferTimeout(UsbFamily::Usb3); }
