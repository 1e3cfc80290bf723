#include "device/usb/usb_device.h"

#include <utility>

namespace {
const UsbDeviceIdentity kClosedIdentity{};
}

CUsbDevice::CUsbDevice() : backend_(CreateDefaultUsbBackend()) {}

CUsbDevice::CUsbDevice(std::unique_ptr<IUsbBackend> backend) : backend_(std::move(backend)) {}

CUsbDevice::~CUsbDevice() { Close(); }

u8 CUsbDevice::DeviceCount() { return backend_ ? backend_->DeviceCount() : 0; }

bool CUsbDevice::Open(u8 n) {
    if (!backend_) {
        lastError_ = kUsbErrorInvalidHandle;
        return false;
    }
    std::lock_guard<std::mutex> guard(controlLock_);
    open_ = false;
    bulkTransferSize_ = 0;
    const u32 error = backend_->Open(n);
    lastError_ = error;
    open_ = error == kUsbOk && backend_->IsOpen();
    return open_;
}

void CUsbDevice::Close() {
    if (!backend_) return;
    std::lock_guard<std::mutex> guard(controlLock_);
    open_ = false;
    bulkTransferSize_ = 0;
    backend_->Close();
}

bool CUsbDevice::IsOpen() const { return open_; }

bool CUsbDevice::Describe(u8 n, UsbDeviceIdentity* identity) {
    if (!backend_ || !identity) return false;
    *identity = UsbDeviceIdentity{};
    return backend_->Describe(n, identity) == kUsbOk;
}

void* CUsbDevice::DeviceHandle() const {
    return open_ ? static_cast<void*>(backend_.get()) : nullptr;
}

bool CUsbDevice::Reset() {
    if (!open_) {
        lastError_ = kUsbErrorInvalidHandle;
        return false;
    }
    const u32 error = backend_->ResetPort();
    lastError_ = error;
    return error == kUsbOk;
}

u32 CUsbDevice::LastError() const { return lastError_; }

u16 CUsbDevice::VendorId() const { return open_ ? backend_->Identity().vendorId : 0; }
u16 CUsbDevice::ProductId() const { return open_ ? backend_->Identity().productId : 0; }
u16 CUsbDevice::UsbRelease() const { return open_ ? backend_->Identity().usbRelease : 0; }
u8 CUsbDevice::UsbAddress() const { return open_ ? backend_->Identity().usbAddress : 0; }
const char* CUsbDevice::DriverName() const {
    return (open_ ? backend_->Identity() : kClosedIdentity).driverName;
}

bool CUsbDevice::ControlTransfer(const UsbControlRequest& request, u8* buffer, u16 length,
                                 u32* transferred) {
    if (transferred) *transferred = 0;
    if (length != 0 && buffer == nullptr) {
        lastError_ = kUsbErrorInvalidParameter;
        return false;
    }
    std::lock_guard<std::mutex> guard(controlLock_);
    if (!open_) {
        lastError_ = kUsbErrorInvalidHandle;
        return false;
    }
    UsbSetupPacket setup;
    setup.requestType = MakeUsbRequestType(request.direction, request.type, request.target);
    setup.request = request.request;
    setup.value = request.value;
    setup.index = request.index;
    setup.length = length;
    u32 error = backend_->BeginControl(setup, buffer);
    if (error != kUsbErrorIoPending && error != kUsbOk) {
        lastError_ = error;
        return false;
    }
    if (backend_->WaitControl(controlTimeoutMs_) == UsbWaitResult::TimedOut) {
        // The device does not answer: cancel, allow the cancellation a moment,
        // cancel once more and then wait for the transfer's end in any case, so
        // the caller's buffer is free when we return.
        backend_->AbortControl();
        if (backend_->WaitControl(kControlAbortGraceMs) == UsbWaitResult::TimedOut) {
            backend_->AbortControl();
            backend_->WaitControl(kUsbInfinite);
        }
    }
    u32 moved = 0;
    error = backend_->FinishControl(&moved);
    lastError_ = error;
    if (transferred) *transferred = moved;
    return error == kUsbOk;
}

bool CUsbDevice::VendorRequest(UsbDirection direction, u8 request, u16 value, u16 index, u8* buffer,
                               u16 length, u32* transferred) {
    UsbControlRequest r;
    r.direction = direction;
    r.request = request;
    r.value = value;
    r.index = index;
    return ControlTransfer(r, buffer, length, transferred);
}

void CUsbDevice::SetControlTimeout(u32 timeoutMs) { controlTimeoutMs_ = timeoutMs; }
u32 CUsbDevice::ControlTimeout() const { return controlTimeoutMs_; }

u16 CUsbDevice::BulkMaxPacketSize() const { return open_ ? backend_->BulkMaxPacketSize() : 0; }

bool CUsbDevice::SetBulkTransferSize(u32 bytes) {
    if (!open_) {
        bulkLastError_ = kUsbErrorInvalidHandle;
        return false;
    }
    const u32 packet = backend_->BulkMaxPacketSize();
    if (packet == 0) {
        bulkLastError_ = kUsbErrorInvalidParameter;
        return false;
    }
    const u64 rounded = (static_cast<u64>(bytes) + packet - 1) / packet * packet;
    if (rounded > 0xFFFFFFFFull) {
        bulkLastError_ = kUsbErrorInvalidParameter;
        return false;
    }
    const u32 error = backend_->SetBulkTransferSize(static_cast<u32>(rounded));
    bulkLastError_ = error;
    if (error != kUsbOk) return false;
    bulkTransferSize_ = static_cast<u32>(rounded);
    return true;
}

u32 CUsbDevice::BulkTransferSize() const { return bulkTransferSize_; }

UsbReadContext CUsbDevice::BeginBulkRead(u8* buffer, u32 length) {
    UsbReadContext context = kNoUsbRead;
    u32 error;
    if (!open_) {
        error = kUsbErrorInvalidHandle;
    } else if (buffer == nullptr || length == 0) {
        error = kUsbErrorInvalidParameter;
    } else {
        error = backend_->BeginRead(buffer, length, &context);
        if (error != kUsbErrorIoPending) context = kNoUsbRead;
    }
    bulkLastError_ = error;
    bulkStartFailed_ = error != kUsbErrorIoPending;
    return context;
}

bool CUsbDevice::WaitBulkRead(UsbReadContext context, u32 timeoutMs) {
    if (!open_ || context == kNoUsbRead) {
        bulkLastError_ = kUsbErrorInvalidHandle;
        return false;
    }
    const UsbWaitResult r = backend_->WaitRead(context, timeoutMs);
    if (r == UsbWaitResult::Completed) {
        bulkLastError_ = kUsbOk;
        return true;
    }
    bulkLastError_ = r == UsbWaitResult::TimedOut ? kUsbErrorWaitTimeout : kUsbErrorInvalidHandle;
    return false;
}

bool CUsbDevice::FinishBulkRead(UsbReadContext context, u32* bytes) {
    if (bytes) *bytes = 0;
    if (!open_ || context == kNoUsbRead) {
        bulkLastError_ = kUsbErrorInvalidHandle;
        return false;
    }
    u32 received = 0;
    const u32 error = backend_->FinishRead(context, &received);
    bulkLastError_ = error;
    if (error != kUsbOk) return false;
    if (bytes) *bytes = received;
    return true;
}

void CUsbDevice::AbortBulk() {
    if (!open_) {
        bulkLastError_ = kUsbErrorInvalidHandle;
        return;
    }
    bulkLastError_ = backend_->AbortReads();
}

u32 CUsbDevice::BulkLastError() const { return bulkLastError_; }
bool CUsbDevice::BulkStartFailed() const { return bulkStartFailed_; }
