// Production module: the default backend is WinUSB.
#include "device/usb/usb_backend.h"
#include "device/usb/winusb/winusb_backend.h"

std::unique_ptr<IUsbBackend> CreateDefaultUsbBackend() { return CreateWinUsbBackend(); }

// WinUSB keeps nothing for the process.
void ReleaseDefaultUsbBackend() {}
