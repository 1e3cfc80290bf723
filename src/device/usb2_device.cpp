#include "device/usb2_device.h"

#include "device/acquisition/acquisition_loops.h"

using qz::UsbFamily;

CUSB2Device::CUSB2Device(CCameraChannel* channel) : CDeviceBase(channel) {}

int CUSB2Device::AcquireContinuous() { return qz::RunContinuousLoop(*this, UsbFamily::Usb2); }

int CUSB2Device::AcquireTriggered(int frames, u8* buffer) {
    return qz::RunCommandedLoop(*this, UsbFamily::Usb2, frames, buffer);
}

int CUSB2Device::AcquireOnDemand() { return qz::RunOnDemandLoop(*this, UsbFamily::Usb2); }

int CUSB2Device::GetTransferSize() {
    const u64 F = static_cast<u64>(outputWidth.load()) * static_cast<u64>(outputHeight.load());
    return static_cast<int>(qz::TransferSizeOf(UsbFamily::Usb2, F));
}

int CUSB2Device::GetRawFrameSize() {
    const i32 w = outputWidth.load(), h = outputHeight.load();
    if (w <= 0 || h <= 0) return 0;
    const u32 mode = channel ? channel->LiveValues().acquisitionMode : 0;
    return static_cast<int>(qz::RawFrameSizeOf(UsbFamily::Usb2, static_cast<u64>(w) * h, mode));
}

void CUSB2Device::UpdateTransferTimeout() { RefreshTransferTimeout(UsbFamily::Usb2); }
