// Emulator builds and tests: the default backend reaches the process-wide
// set of emulated cameras. In the module's build a camera is also held across
// processes.
#include "device/usb/usb_backend.h"
#include "emulator/emulated_camera.h"
#ifdef QZ_EMULATOR_HOST_HOLD
#include "emulator/win/named_hold.h"
#endif

std::unique_ptr<IUsbBackend> CreateDefaultUsbBackend() {
    qz::emu::EmulatedBus& bus = qz::emu::DefaultBus();
#ifdef QZ_EMULATOR_HOST_HOLD
    if (!bus.HasHostHold()) bus.SetHostHold(qz::emu::MakeNamedHostHold());
#endif
    return bus.CreateBackend();
}

void ReleaseDefaultUsbBackend() { qz::emu::ReleaseDefaultBus(); }
