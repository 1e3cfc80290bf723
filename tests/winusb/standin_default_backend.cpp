// Test programs and the test build of the module: the default backend is the
// product's WinUSB backend over the stand-in's devices.
#include "device/usb/usb_backend.h"
#include "standin_source.h"

std::unique_ptr<IUsbBackend> CreateDefaultUsbBackend() { return qzstandin::CreateStandInBackend(); }

// The stand-in's cameras belong to the test program, not to the module.
void ReleaseDefaultUsbBackend() {}
