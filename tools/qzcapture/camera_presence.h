#pragma once
// Why the filter finds no camera: the QZ cameras that Windows sees on the USB
// bus, whether each is bound to WinUSB with the device interface class the
// module looks for, and what the user is told to do about it.
#include <memory>
#include <string>
#include <vector>

// A QZ camera as the device manager knows it.
struct QzUsbDevice {
    std::wstring hardwareId;    // "USB\VID_515A&PID_500C"
    bool winusb = false;        // its function driver is WinUSB
    bool ourInterface = false;  // it has the device interface class of the module
};

// The cameras of our vendor and product ids that are plugged in now.
class IUsbDeviceList {
  public:
    virtual ~IUsbDeviceList() = default;
    virtual std::vector<QzUsbDevice> QzDevices() = 0;
};

// The system's device list, read through SetupAPI.
std::unique_ptr<IUsbDeviceList> SystemUsbDeviceList();

// The exit codes of a command that found no camera, one per cause.
enum NoCameraExit {
    kExitNotPluggedIn = 3,  // no QZ camera on the bus
    kExitNotBound = 4,      // a QZ camera without WinUSB or without the device interface
    kExitInUse = 5,         // bound, but the filter could not open it
};

struct NoCameraDiagnosis {
    int exitCode = kExitNotPluggedIn;
    std::wstring message;  // one or more lines, no trailing newline
};

// Why the filter lists no camera, from the devices plugged in. `inf` is the
// driver package to name in the pnputil line.
NoCameraDiagnosis DiagnoseNoCamera(IUsbDeviceList& devices, const std::wstring& inf);

// The driver package beside the program (driver\qzcamera.inf of the
// installation), or its bare name when it is not there.
std::wstring DriverPackagePath();
