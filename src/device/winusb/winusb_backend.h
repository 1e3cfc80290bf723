#pragma once
// The production USB backend: the camera driver's device interface through
// SetupAPI and WinUSB. Declared without Windows headers so that portable code
// and tests can create it in Windows builds.
#include <memory>
#include <string>

#include "device/usb_backend.h"

std::unique_ptr<IUsbBackend> CreateWinUsbBackend();

// The device interface class of the camera driver in its registry form
// ("{034C71AF-...}"): the value the driver package writes as each camera's
// DeviceInterfaceGUIDs, so that the enumeration above finds the camera.
std::string CameraInterfaceClassText();
