#pragma once
// The production USB backend: the camera driver's device interface through
// SetupAPI and WinUSB. Declared without Windows headers so that portable code
// and tests can create it in Windows builds.
#include <memory>

#include "device/usb_backend.h"

std::unique_ptr<IUsbBackend> CreateWinUsbBackend();
