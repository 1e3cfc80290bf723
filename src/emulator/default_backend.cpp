// Emulator builds and tests: the default backend reaches the process-wide
// set of emulated cameras. On Windows a camera is held across processes too.
#include "device/usb/usb_backend.h"
#include "emulator/emulated_camera.h"
#ifdef _WIN32
#include "emulator/win/named_hold.h"
#endif

std::unique_ptr<IUsbBackend> CreateDefaultUsbBackend() {
    qz::emu::EmulatedBus& bus = qz::emu::DefaultBus();
#ifdef _WIN32
    if (!bus.HasHostHold()) bus.SetHostHold(qz::emu::MakeNamedHostHold());
#endif
    return bus.CreateBackend();
}

void ReleaseDefaultUsbBackend() { qz::emu::ReleaseDefaultBus(); }
