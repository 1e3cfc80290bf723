// Emulator builds and tests: the default backend reaches the process-wide
// set of emulated cameras.
#include "device/usb/usb_backend.h"
#include "emulator/emulated_camera.h"

std::unique_ptr<IUsbBackend> CreateDefaultUsbBackend() {
    return qz::emu::DefaultBus().CreateBackend();
}

void ReleaseDefaultUsbBackend() { qz::emu::ReleaseDefaultBus(); }
