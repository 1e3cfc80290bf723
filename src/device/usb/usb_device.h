#pragma once
// The USB device class: one instance of the camera driver, its control
// endpoint and its image bulk endpoint. The camera channel derives from it.
// Nothing above this class knows which backend reaches the device.
#include <atomic>
#include <memory>
#include <mutex>

#include "device/usb/usb_backend.h"
#include "settings/qz_types.h"

// The setup of one control transfer without its length (the length is the
// buffer's). The camera protocol always uses target device and type vendor.
struct UsbControlRequest {
    UsbTarget target = UsbTarget::Device;
    UsbRequestType type = UsbRequestType::Vendor;
    UsbDirection direction = UsbDirection::Out;
    u8 request = 0;
    u16 value = 0;
    u16 index = 0;
};

class CUsbDevice {
  public:
    // Time-out of one control transfer.
    static constexpr u32 kControlTimeoutMs = 10000;
    // Grace period after the first abort of a timed-out control transfer.
    static constexpr u32 kControlAbortGraceMs = 50;

    // Uses the build's default backend. Opens nothing.
    CUsbDevice();
    // Uses the given backend (tests); a null backend gives a device that never opens.
    explicit CUsbDevice(std::unique_ptr<IUsbBackend> backend);
    virtual ~CUsbDevice();
    CUsbDevice(const CUsbDevice&) = delete;
    CUsbDevice& operator=(const CUsbDevice&) = delete;

    // Number of driver instances present, as a byte.
    u8 DeviceCount();
    // Closes the instance open before, then opens instance n. True when open.
    bool Open(u8 n);
    void Close();
    bool IsOpen() const;
    // Identifiers, address and name of instance n without opening it; false
    // when there is no such instance.
    bool Describe(u8 n, UsbDeviceIdentity* identity);
    // An opaque token that is non-null exactly while an instance is open.
    void* DeviceHandle() const;

    // Resets the device's port. False on failure, with the error in LastError().
    bool Reset();
    // Error of the last failed Open, Reset or control transfer (kUsbOk after success).
    u32 LastError() const;

    // Device descriptor fields and what the driver reports; 0 / "" when closed.
    u16 VendorId() const;
    u16 ProductId() const;
    u16 UsbRelease() const;  // bcdUSB
    u8 UsbAddress() const;
    const char* DriverName() const;  // zero-terminated byte string

    // One control transfer of `length` bytes from or to `buffer` (null allowed
    // when length is 0). Waits up to the control time-out; then the transfer is
    // aborted, given the grace period, aborted again and awaited without limit.
    // True when it completed successfully; *transferred gets the bytes moved.
    bool ControlTransfer(const UsbControlRequest& request, u8* buffer, u16 length,
                         u32* transferred = nullptr);
    // Shorthand for a vendor request to the device.
    bool VendorRequest(UsbDirection direction, u8 request, u16 value, u16 index, u8* buffer,
                       u16 length, u32* transferred = nullptr);
    // Tests shorten the control time-out; everything else keeps kControlTimeoutMs.
    void SetControlTimeout(u32 timeoutMs);
    u32 ControlTimeout() const;

    // ---- image bulk endpoint (position 1 of the endpoint list) ----
    // 0 when closed.
    u16 BulkMaxPacketSize() const;
    // Sets the driver transfer size, rounded up to whole packets. False when
    // closed, when the packet size is 0, or when the driver refuses.
    bool SetBulkTransferSize(u32 bytes);
    // The rounded size last set (0 before).
    u32 BulkTransferSize() const;
    // Starts an asynchronous read of up to `length` bytes into `buffer`, which
    // must stay valid until FinishBulkRead. Returns its context (kNoUsbRead on
    // failure). Afterwards BulkLastError() is kUsbErrorIoPending while the read
    // runs, or the error that kept it from starting. At most kUsbMaxPendingReads
    // reads are outstanding; they complete in the order started.
    UsbReadContext BeginBulkRead(u8* buffer, u32 length);
    // Waits until the read has ended (true) or the time-out passed (false).
    // timeoutMs may be kUsbInfinite.
    bool WaitBulkRead(UsbReadContext context, u32 timeoutMs);
    // Ends the read and frees its context: true on success with *bytes received.
    bool FinishBulkRead(UsbReadContext context, u32* bytes);
    // Cancels every pending read of the endpoint.
    void AbortBulk();
    // Error left by the last bulk operation: kUsbErrorIoPending after a read was
    // started, or after an abort when reads still have to deliver their ends;
    // kUsbOk after success; otherwise the failure.
    u32 BulkLastError() const;
    // True when the last BeginBulkRead could not start its read.
    bool BulkStartFailed() const;

  protected:
    IUsbBackend* Backend() { return backend_.get(); }

  private:
    std::unique_ptr<IUsbBackend> backend_;
    mutable std::mutex controlLock_;  // one control transfer at a time
    std::atomic<bool> open_{false};
    std::atomic<u32> lastError_{kUsbOk};
    std::atomic<u32> bulkLastError_{kUsbOk};
    std::atomic<bool> bulkStartFailed_{false};
    std::atomic<u32> controlTimeoutMs_{kControlTimeoutMs};
    u32 bulkTransferSize_ = 0;
};
