#pragma once
// The production USB backend: the camera driver's device interface through
// SetupAPI and WinUSB. Declared without Windows headers so that portable code
// and tests can create it in Windows builds.
#include <memory>
#include <string>

#include "device/usb/usb_backend.h"

// One present device interface of the camera driver, as enumeration tells it
// before anything is opened.
struct WinUsbInterface {
    std::wstring path;       // the interface's device path, opened with CreateFile
    std::string driverName;  // the instance's friendly name, else its description
    u8 usbAddress = 0;
    // From the instance's hardware ID ("USB\\VID_xxxx&PID_xxxx"); 0 when unknown.
    u16 vendorId = 0;
    u16 productId = 0;
};

// Where the backend finds the driver's device interfaces. The product lists
// them with SetupAPI; everything from the device path on is the same whoever
// lists them.
class IWinUsbInterfaceSource {
  public:
    virtual ~IWinUsbInterfaceSource() = default;
    // Number of present interfaces (at most 255).
    virtual u32 Count() = 0;
    // Interface n in enumeration order: kUsbOk, kUsbErrorNoMoreItems when
    // there is no such interface, or the error that kept it from being read.
    virtual u32 Describe(u32 n, WinUsbInterface* out) = 0;
};

// The driver's interface class through SetupAPI.
std::unique_ptr<IWinUsbInterfaceSource> CreateSetupApiInterfaceSource();

// The product's backend: interfaces from SetupAPI.
std::unique_ptr<IUsbBackend> CreateWinUsbBackend();
// The same backend over another list of interfaces.
std::unique_ptr<IUsbBackend> CreateWinUsbBackend(std::unique_ptr<IWinUsbInterfaceSource> source);

// The device interface class of the camera driver in its registry form
// ("{034C71AF-...}"): the value the driver package writes as each camera's
// DeviceInterfaceGUIDs, so that the SetupAPI enumeration finds the camera.
std::string CameraInterfaceClassText();
