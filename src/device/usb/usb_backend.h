#pragma once
// The seam between the USB device class and whatever reaches the camera: the
// WinUSB driver on Windows, the camera emulator in tests and demo builds.
// One backend object serves one CUsbDevice and has at most one instance open.
#include <memory>

#include "settings/qz_types.h"

// Error numbers of the transport. They have the values of the Win32 codes of
// the same meaning, so the WinUSB backend passes GetLastError() through.
constexpr u32 kUsbOk = 0;
constexpr u32 kUsbErrorAccessDenied = 5;   // the instance is open elsewhere
constexpr u32 kUsbErrorInvalidHandle = 6;  // no instance open
constexpr u32 kUsbErrorGenFailure = 31;    // the device stalled the request
constexpr u32 kUsbErrorInvalidParameter = 87;
constexpr u32 kUsbErrorSemTimeout = 121;           // the transfer timed out
constexpr u32 kUsbErrorBusy = 170;                 // too many reads outstanding
constexpr u32 kUsbErrorWaitTimeout = 258;          // a wait ended before the transfer did
constexpr u32 kUsbErrorNoMoreItems = 259;          // no such device instance
constexpr u32 kUsbErrorIoIncomplete = 996;         // finished before it completed
constexpr u32 kUsbErrorIoPending = 997;            // started, still running
constexpr u32 kUsbErrorOperationAborted = 995;     // cancelled by an abort
constexpr u32 kUsbErrorDeviceNotConnected = 1167;  // the device is gone

// Wait without limit.
constexpr u32 kUsbInfinite = 0xFFFFFFFFu;

// Reads that may be outstanding on the image endpoint at once. The streaming
// loops keep 32 in flight; a commanded frame starts all of its reads before
// the camera sends it (308 for a full 5-megapixel frame).
constexpr int kUsbMaxPendingReads = 1024;

enum class UsbDirection : u8 { Out = 0, In = 1 };
enum class UsbRequestType : u8 { Standard = 0, Class = 1, Vendor = 2 };
enum class UsbTarget : u8 { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };

// The eight bytes of a control transfer's setup stage (fields in host order).
struct UsbSetupPacket {
    u8 requestType = 0;  // bmRequestType
    u8 request = 0;      // bRequest
    u16 value = 0;       // wValue
    u16 index = 0;       // wIndex
    u16 length = 0;      // wLength
};

constexpr u8 MakeUsbRequestType(UsbDirection direction, UsbRequestType type, UsbTarget target) {
    return static_cast<u8>((static_cast<u8>(direction) << 7) | (static_cast<u8>(type) << 5) |
                           static_cast<u8>(target));
}
constexpr bool IsUsbDirectionIn(u8 requestType) { return (requestType & 0x80) != 0; }

// What an open instance reports about itself.
struct UsbDeviceIdentity {
    u16 vendorId = 0;    // idVendor of the device descriptor
    u16 productId = 0;   // idProduct
    u16 usbRelease = 0;  // bcdUSB, 0x0300 for a USB 3.0 link
    u8 usbAddress = 0;
    char driverName[64] = {};  // the driver's name of the instance, zero-terminated bytes
};

enum class UsbWaitResult : u8 {
    Completed,  // the transfer has ended (successfully or not); finish it
    TimedOut,   // still running
    Failed      // the wait itself failed (bad context, device gone before it started)
};

// Identifies one started read of the image endpoint; 0 means none. The
// backends put a slot number (from 1) in the low bits and a serial above it.
using UsbReadContext = u32;
constexpr UsbReadContext kNoUsbRead = 0;
constexpr u32 kUsbReadSlotBits = 11;
constexpr u32 kUsbReadSlotMask = (1u << kUsbReadSlotBits) - 1;
constexpr u32 kUsbReadSerialMask = 0xFFFFFFFFu >> kUsbReadSlotBits;
static_assert(kUsbMaxPendingReads <= static_cast<int>(kUsbReadSlotMask));

class IUsbBackend {
  public:
    virtual ~IUsbBackend() = default;

    // Number of device instances of the camera driver that are present now.
    virtual u8 DeviceCount() = 0;
    // Closes the instance open before, then opens instance `index` (its position
    // in the driver's enumeration). Returns kUsbOk or an error number;
    // kUsbErrorAccessDenied while another host holds the instance open (the
    // driver opens a device exclusively).
    virtual u32 Open(u8 index) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // What the driver tells of instance `index` without opening it: its
    // identifiers, USB address and name (usbRelease is 0: that takes the
    // device descriptor). Works for an instance another host holds open.
    virtual u32 Describe(u8 index, UsbDeviceIdentity* identity) = 0;
    // Valid while open.
    virtual const UsbDeviceIdentity& Identity() const = 0;
    // Resets the device's port (or the closest thing the driver offers).
    virtual u32 ResetPort() = 0;

    // Control endpoint, one transfer at a time. BeginControl returns
    // kUsbErrorIoPending once the transfer runs (data stays owned by the caller
    // until FinishControl), or an error number when it could not start.
    virtual u32 BeginControl(const UsbSetupPacket& setup, u8* data) = 0;
    virtual UsbWaitResult WaitControl(u32 timeoutMs) = 0;
    virtual void AbortControl() = 0;
    // Ends the transfer started last: kUsbOk with the bytes moved, or an error.
    virtual u32 FinishControl(u32* transferred) = 0;

    // Image bulk IN endpoint (position 1 of the device's endpoint list).
    virtual u16 BulkMaxPacketSize() const = 0;
    // Driver transfer size of the endpoint, already rounded to whole packets.
    virtual u32 SetBulkTransferSize(u32 bytes) = 0;
    // Starts an asynchronous read; reads complete in the order started. Returns
    // kUsbErrorIoPending with *context set, or an error number (context 0).
    virtual u32 BeginRead(u8* buffer, u32 length, UsbReadContext* context) = 0;
    virtual UsbWaitResult WaitRead(UsbReadContext context, u32 timeoutMs) = 0;
    // Ends a read and frees its context: kUsbOk with the bytes received, or an
    // error number. A read that has not completed yet is cancelled first.
    virtual u32 FinishRead(UsbReadContext context, u32* bytes) = 0;
    // Cancels every pending read; kUsbOk when none is still running afterwards,
    // kUsbErrorIoPending when some still have to deliver their completion.
    virtual u32 AbortReads() = 0;
};

// The build's default backend: the emulator in test and emulator builds
// (src/emulator/default_backend.cpp), WinUSB in the production module
// (src/device/usb/winusb/default_backend.cpp). Link exactly one of them after qz_core.
std::unique_ptr<IUsbBackend> CreateDefaultUsbBackend();
// Frees what the default backend keeps for the process (the emulated cameras
// of an emulator build), when the module is unloaded; the next
// CreateDefaultUsbBackend makes it anew. No device may be open.
void ReleaseDefaultUsbBackend();
