// Test programs and the test build of the module: the default backend is the
// product's WinUSB backend over the stand-in's devices.
#include "device/usb_backend.h"
#include "standin_source.h"

std::unique_ptr<IUsbBackend> CreateDefaultUsbBackend() { return qzstandin::CreateStandInBackend(); }
