#pragma once
// The stand-in winusb.dll of the WinUSB tests: the WinUSB functions the
// backend calls, over USB devices that the test program plugs in. A device is
// reached through a device path of its own (a named pipe, so that CreateFile,
// CancelIoEx and CloseHandle work on it as on a driver's device handle); its
// control requests and image reads go to an IUsbBackend the test program
// supplies, in practice an emulated camera's.
//
// Test programs only: the stand-in never ships.
#include "device/usb/usb_backend.h"
#include "settings/qz_types.h"

// One endpoint of the device's interface (alternate setting 0).
struct StandInEndpoint {
    u8 pipeType = 2;  // as USBD_PIPE_TYPE: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    u8 address = 0;   // bEndpointAddress, bit 7 set for IN
    u16 maxPacket = 0;
    bool image = false;  // the endpoint the camera streams on
};

// A device as a test program plugs it in. The stand-in calls it from the
// caller's threads and from its own, so every method must be thread-safe.
class IStandInDevice {
  public:
    // Attached to the bus now.
    virtual bool IsPresent() = 0;
    // Number of times the device was removed: a connection made before the
    // last removal reaches nothing any more.
    virtual u32 Removals() = 0;
    // What enumeration tells about the device.
    virtual const char* FriendlyName() = 0;
    virtual u8 Address() = 0;
    // Opens a connection whose control requests and image reads reach the
    // device: kUsbOk with *connection set, or an error number.
    virtual u32 Connect(IUsbBackend** connection) = 0;
    virtual void Disconnect(IUsbBackend* connection) = 0;
    // The device descriptor as the device answers GET_DESCRIPTOR; its length.
    virtual u32 DeviceDescriptor(u8* out, u32 capacity) = 0;
    // The endpoints of the interface; their number.
    virtual u32 Endpoints(StandInEndpoint* out, u32 capacity) = 0;

  protected:
    ~IStandInDevice() = default;
};

extern "C" {

// One present device interface.
struct QzStandInInterface {
    wchar_t path[96];  // zero-terminated
    char name[64];     // zero-terminated
    u8 address;
    u32 device;  // the number Attach gave
    // From the device descriptor, as enumeration's hardware ID tells them.
    u16 vendorId;
    u16 productId;
};

// Handles open on a device.
struct QzStandInHandles {
    u32 interfaces;  // WinUSB interface handles not freed
    u32 files;       // device handles (CreateFile) not closed
};

// Makes a device known; it is listed while present. Returns its number (from
// 1), or 0 when the stand-in could not take it.
typedef u32 (*QzStandInAttachFn)(IStandInDevice* device);
// Forgets a device: nonzero when it is gone, 0 while a connection to it is open.
typedef int (*QzStandInDetachFn)(u32 device);
// The present devices in the order attached: copies up to `capacity` entries
// and returns how many there are.
typedef u32 (*QzStandInListFn)(QzStandInInterface* out, u32 capacity);
typedef void (*QzStandInHandlesFn)(u32 device, QzStandInHandles* out);
// The device halts its image endpoint: the reads pending on it and every read
// started later fail as stalled until the pipe is reset.
typedef void (*QzStandInHaltImageEndpointFn)(u32 device);
// From now on control transfers of the device that get no answer ignore
// cancellation; the driver ends each `ms` after it started, with
// ERROR_SEM_TIMEOUT. 0 (the default) makes them cancellable again.
typedef void (*QzStandInUncancellableControlsFn)(u32 device, u32 ms);
}
