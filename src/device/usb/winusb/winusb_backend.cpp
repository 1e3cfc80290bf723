// The camera driver's instances through SetupAPI, transfers through WinUSB.
#include "device/usb/winusb/winusb_backend.h"

#include <windows.h>
#include <setupapi.h>
#include <winusb.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Device interface class of the camera driver.
const GUID kCameraInterfaceClass = {
    0x034C71AF, 0x50E8, 0x46F6, {0xA1, 0xB0, 0xD2, 0x05, 0x79, 0x40, 0x26, 0xDC}};

constexpr ULONG kControlPipeTimeoutMs = 10000;
constexpr u32 kMaxInstances = 255;  // the count is a byte
constexpr UCHAR kDeviceDescriptorType = 0x01;

u32 LastWinError() {
    const DWORD e = GetLastError();
    return e == 0 ? kUsbErrorGenFailure : static_cast<u32>(e);
}

// The present interfaces of the driver's class. Member indexes whose query
// fails with another error than ERROR_NO_MORE_ITEMS count nothing; the index
// still advances.
class InterfaceList {
  public:
    InterfaceList()
        : set_(SetupDiGetClassDevsW(&kCameraInterfaceClass, nullptr, nullptr,
                                    DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
    ~InterfaceList() {
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;

    bool Valid() const { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO Set() const { return set_; }

    // Finds the n-th interface that enumerates successfully; false when none.
    bool Find(u32 n, SP_DEVICE_INTERFACE_DATA* out) const {
        if (!Valid()) return false;
        u32 found = 0;
        for (DWORD index = 0; index < 4 * kMaxInstances; ++index) {
            SP_DEVICE_INTERFACE_DATA data;
            std::memset(&data, 0, sizeof data);
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set_, nullptr, &kCameraInterfaceClass, index, &data)) {
                if (GetLastError() == ERROR_NO_MORE_ITEMS) return false;
                continue;
            }
            if (found == n) {
                *out = data;
                return true;
            }
            ++found;
        }
        return false;
    }

    u32 Count() const {
        if (!Valid()) return 0;
        u32 count = 0;
        for (DWORD index = 0; index < 4 * kMaxInstances && count < kMaxInstances; ++index) {
            SP_DEVICE_INTERFACE_DATA data;
            std::memset(&data, 0, sizeof data);
            data.cbSize = sizeof data;
            if (SetupDiEnumDeviceInterfaces(set_, nullptr, &kCameraInterfaceClass, index, &data)) {
                ++count;
            } else if (GetLastError() == ERROR_NO_MORE_ITEMS) {
                break;
            }
        }
        return count;
    }

  private:
    HDEVINFO set_;
};

// Four hex digits after `tag` in a hardware ID ("USB\\VID_1234&PID_5678...").
bool HexAfter(const char* text, const char* tag, u16* out) {
    const char* at = std::strstr(text, tag);
    if (!at) return false;
    at += std::strlen(tag);
    u32 v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = at[i];
        u32 d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<u32>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<u32>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<u32>(c - 'A' + 10);
        } else {
            return false;
        }
        v = v * 16 + d;
    }
    *out = static_cast<u16>(v);
    return true;
}

// The driver's interfaces as SetupAPI lists them now; each call takes a fresh
// snapshot.
class SetupApiInterfaceSource final : public IWinUsbInterfaceSource {
  public:
    u32 Count() override {
        InterfaceList list;
        return list.Count();
    }

    u32 Describe(u32 n, WinUsbInterface* out) override {
        InterfaceList list;
        SP_DEVICE_INTERFACE_DATA iface;
        if (!list.Find(n, &iface)) return kUsbErrorNoMoreItems;

        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(list.Set(), &iface, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return LastWinError();
        std::vector<BYTE> detailBytes(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBytes.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA devinfo;
        std::memset(&devinfo, 0, sizeof devinfo);
        devinfo.cbSize = sizeof devinfo;
        if (!SetupDiGetDeviceInterfaceDetailW(list.Set(), &iface, detail, required, nullptr,
                                              &devinfo))
            return LastWinError();

        // The instance's name: its friendly name, else its description.
        char name[64] = {};
        DWORD type = 0;
        if (!SetupDiGetDeviceRegistryPropertyA(list.Set(), &devinfo, SPDRP_FRIENDLYNAME, &type,
                                               reinterpret_cast<PBYTE>(name), sizeof(name) - 1,
                                               nullptr)) {
            std::memset(name, 0, sizeof name);
            if (!SetupDiGetDeviceRegistryPropertyA(list.Set(), &devinfo, SPDRP_DEVICEDESC, &type,
                                                   reinterpret_cast<PBYTE>(name), sizeof(name) - 1,
                                                   nullptr)) {
                std::memset(name, 0, sizeof name);
            }
        }
        name[sizeof(name) - 1] = 0;
        DWORD address = 0;
        out->usbAddress = 0;
        if (SetupDiGetDeviceRegistryPropertyA(list.Set(), &devinfo, SPDRP_ADDRESS, &type,
                                              reinterpret_cast<PBYTE>(&address), sizeof address,
                                              nullptr)) {
            out->usbAddress = static_cast<u8>(address);
        }
        // The identifiers without opening the device: from its hardware ID.
        char hardware[512] = {};
        out->vendorId = out->productId = 0;
        if (SetupDiGetDeviceRegistryPropertyA(list.Set(), &devinfo, SPDRP_HARDWAREID, &type,
                                              reinterpret_cast<PBYTE>(hardware),
                                              sizeof hardware - 2, nullptr)) {
            HexAfter(hardware, "VID_", &out->vendorId);
            HexAfter(hardware, "PID_", &out->productId);
        }
        out->path = detail->DevicePath;
        out->driverName = name;
        return kUsbOk;
    }
};

class WinUsbBackend final : public IUsbBackend {
  public:
    explicit WinUsbBackend(std::unique_ptr<IWinUsbInterfaceSource> source)
        : source_(std::move(source)) {
        controlOv_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~WinUsbBackend() override {
        Close();
        for (Slot& s : slots_) {
            if (s.ov.hEvent) CloseHandle(s.ov.hEvent);
        }
        if (controlOv_.hEvent) CloseHandle(controlOv_.hEvent);
    }

    // More than 255 device paths cannot be numbered by the USB class.
    u8 DeviceCount() override {
        const u32 n = source_ ? source_->Count() : 0;
        return static_cast<u8>(n > 255 ? 255 : n);
    }

    u32 Open(u8 index) override {
        Close();
        if (!source_) return kUsbErrorNoMoreItems;
        WinUsbInterface iface;
        const u32 found = source_->Describe(index, &iface);
        if (found != kUsbOk) return found;

        UsbDeviceIdentity id;
        std::strncpy(id.driverName, iface.driverName.c_str(), sizeof(id.driverName) - 1);
        id.usbAddress = iface.usbAddress;

        file_ = CreateFileW(iface.path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        if (file_ == INVALID_HANDLE_VALUE) return LastWinError();
        if (!WinUsb_Initialize(file_, &usb_)) {
            const u32 e = LastWinError();
            CloseFile();
            return e;
        }

        u8 desc[18] = {};
        ULONG got = 0;
        if (!WinUsb_GetDescriptor(usb_, kDeviceDescriptorType, 0, 0, desc, sizeof desc, &got) ||
            got < sizeof desc) {
            const u32 e = LastWinError();
            CloseFile();
            return e;
        }
        id.usbRelease = static_cast<u16>(desc[2] | desc[3] << 8);
        id.vendorId = static_cast<u16>(desc[8] | desc[9] << 8);
        id.productId = static_cast<u16>(desc[10] | desc[11] << 8);

        // The image endpoint: the interface's first endpoint (position 1 after
        // the control endpoint); when that is not a bulk IN endpoint, the first that is.
        bulkPipe_ = 0;
        bulkPacket_ = 0;
        USB_INTERFACE_DESCRIPTOR ifdesc;
        if (WinUsb_QueryInterfaceSettings(usb_, 0, &ifdesc)) {
            for (UCHAR i = 0; i < ifdesc.bNumEndpoints; ++i) {
                WINUSB_PIPE_INFORMATION pipe;
                if (!WinUsb_QueryPipe(usb_, 0, i, &pipe)) continue;
                if (pipe.PipeType == UsbdPipeTypeBulk && (pipe.PipeId & 0x80) != 0) {
                    bulkPipe_ = pipe.PipeId;
                    bulkPacket_ = pipe.MaximumPacketSize;
                    break;
                }
            }
        }
        ULONG timeout = kControlPipeTimeoutMs;
        WinUsb_SetPipePolicy(usb_, 0, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
        identity_ = id;
        return kUsbOk;
    }

    u32 Describe(u8 index, UsbDeviceIdentity* identity) override {
        if (!source_) return kUsbErrorNoMoreItems;
        WinUsbInterface iface;
        const u32 found = source_->Describe(index, &iface);
        if (found != kUsbOk) return found;
        *identity = UsbDeviceIdentity{};
        std::strncpy(identity->driverName, iface.driverName.c_str(),
                     sizeof(identity->driverName) - 1);
        identity->usbAddress = iface.usbAddress;
        identity->vendorId = iface.vendorId;
        identity->productId = iface.productId;
        return kUsbOk;
    }

    void Close() override {
        if (usb_) {
            if (bulkPipe_) WinUsb_AbortPipe(usb_, bulkPipe_);
            for (Slot& s : slots_) {
                if (s.inUse) {
                    DWORD n = 0;
                    WinUsb_GetOverlappedResult(usb_, &s.ov, &n, TRUE);
                    s.inUse = false;
                }
            }
            if (controlPending_) {
                CancelIoEx(file_, &controlOv_);
                DWORD n = 0;
                WinUsb_GetOverlappedResult(usb_, &controlOv_, &n, TRUE);
                controlPending_ = false;
            }
        }
        CloseFile();
        identity_ = UsbDeviceIdentity{};
        bulkPipe_ = 0;
        bulkPacket_ = 0;
    }

    bool IsOpen() const override { return usb_ != nullptr; }
    const UsbDeviceIdentity& Identity() const override { return identity_; }

    // WinUSB offers no port reset to applications (that needs the hub's
    // kernel-mode port-reset request). The closest user-mode step is to
    // cancel what is queued on the image pipe, drop the data the driver holds
    // for it and reset the pipe, which clears a halt and the data toggle.
    u32 ResetPort() override {
        if (!usb_) return kUsbErrorInvalidHandle;
        if (bulkPipe_ == 0) return kUsbErrorGenFailure;
        WinUsb_AbortPipe(usb_, bulkPipe_);
        WinUsb_FlushPipe(usb_, bulkPipe_);
        if (!WinUsb_ResetPipe(usb_, bulkPipe_)) return LastWinError();
        return kUsbOk;
    }

    u32 BeginControl(const UsbSetupPacket& setup, u8* data) override {
        if (!usb_) return kUsbErrorInvalidHandle;
        if (controlPending_) return kUsbErrorBusy;
        WINUSB_SETUP_PACKET packet;
        packet.RequestType = setup.requestType;
        packet.Request = setup.request;
        packet.Value = setup.value;
        packet.Index = setup.index;
        packet.Length = setup.length;
        ResetEvent(controlOv_.hEvent);
        controlOv_.Internal = controlOv_.InternalHigh = 0;
        controlOv_.Offset = controlOv_.OffsetHigh = 0;
        ULONG moved = 0;
        if (!WinUsb_ControlTransfer(usb_, packet, data, setup.length, &moved, &controlOv_)) {
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) return e == 0 ? kUsbErrorGenFailure : static_cast<u32>(e);
        }
        controlPending_ = true;
        return kUsbErrorIoPending;
    }

    UsbWaitResult WaitControl(u32 timeoutMs) override {
        if (!usb_ || !controlPending_) return UsbWaitResult::Failed;
        const DWORD r = WaitForSingleObject(controlOv_.hEvent,
                                            timeoutMs == kUsbInfinite ? INFINITE : timeoutMs);
        if (r == WAIT_OBJECT_0) return UsbWaitResult::Completed;
        return r == WAIT_TIMEOUT ? UsbWaitResult::TimedOut : UsbWaitResult::Failed;
    }

    void AbortControl() override {
        if (usb_ && controlPending_) CancelIoEx(file_, &controlOv_);
    }

    u32 FinishControl(u32* transferred) override {
        *transferred = 0;
        if (!usb_ || !controlPending_) return kUsbErrorInvalidHandle;
        DWORD moved = 0;
        // Waits: the caller either saw the end or aborted the transfer.
        const BOOL ok = WinUsb_GetOverlappedResult(usb_, &controlOv_, &moved, TRUE);
        controlPending_ = false;
        if (!ok) return LastWinError();
        *transferred = moved;
        return kUsbOk;
    }

    u16 BulkMaxPacketSize() const override { return usb_ ? bulkPacket_ : 0; }

    // WinUSB has no settable driver transfer size (MAXIMUM_TRANSFER_SIZE is a
    // read-only pipe policy) and splits larger requests itself. The closest
    // equivalent is to check the size against that maximum; the reads that
    // the loops start are never larger than it.
    u32 SetBulkTransferSize(u32 bytes) override {
        if (!usb_) return kUsbErrorInvalidHandle;
        if (bulkPipe_ == 0) return kUsbErrorGenFailure;
        ULONG maximum = 0;
        ULONG size = sizeof maximum;
        if (WinUsb_GetPipePolicy(usb_, bulkPipe_, MAXIMUM_TRANSFER_SIZE, &size, &maximum) &&
            maximum != 0 && bytes > maximum) {
            transferSize_ = maximum;
        } else {
            transferSize_ = bytes;
        }
        return kUsbOk;
    }

    u32 BeginRead(u8* buffer, u32 length, UsbReadContext* context) override {
        *context = kNoUsbRead;
        if (!usb_) return kUsbErrorInvalidHandle;
        if (bulkPipe_ == 0) return kUsbErrorGenFailure;
        int free = -1;
        for (int i = 0; i < kUsbMaxPendingReads; ++i) {
            if (!slots_[i].inUse) {
                free = i;
                break;
            }
        }
        if (free < 0) return kUsbErrorBusy;
        Slot& s = slots_[free];
        // Events are made when a slot is first used: most streams need 32.
        if (!s.ov.hEvent) s.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!s.ov.hEvent) return LastWinError();
        ResetEvent(s.ov.hEvent);
        s.ov.Internal = s.ov.InternalHigh = 0;
        s.ov.Offset = s.ov.OffsetHigh = 0;
        ULONG got = 0;
        if (!WinUsb_ReadPipe(usb_, bulkPipe_, buffer, length, &got, &s.ov)) {
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) return e == 0 ? kUsbErrorGenFailure : static_cast<u32>(e);
        }
        s.inUse = true;
        s.serial = ++serial_ & kUsbReadSerialMask;
        *context = (s.serial << kUsbReadSlotBits) | static_cast<u32>(free + 1);
        return kUsbErrorIoPending;
    }

    UsbWaitResult WaitRead(UsbReadContext context, u32 timeoutMs) override {
        Slot* s = Find(context);
        if (!s) return UsbWaitResult::Failed;
        const DWORD r =
            WaitForSingleObject(s->ov.hEvent, timeoutMs == kUsbInfinite ? INFINITE : timeoutMs);
        if (r == WAIT_OBJECT_0) return UsbWaitResult::Completed;
        return r == WAIT_TIMEOUT ? UsbWaitResult::TimedOut : UsbWaitResult::Failed;
    }

    u32 FinishRead(UsbReadContext context, u32* bytes) override {
        *bytes = 0;
        Slot* s = Find(context);
        if (!s) return kUsbErrorInvalidHandle;
        DWORD got = 0;
        BOOL ok = WinUsb_GetOverlappedResult(usb_, &s->ov, &got, FALSE);
        if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) {
            // Still running: the buffer must not be given back while the driver
            // may write it, so cancel the pipe's reads and wait for this one.
            WinUsb_AbortPipe(usb_, bulkPipe_);
            ok = WinUsb_GetOverlappedResult(usb_, &s->ov, &got, TRUE);
        }
        const u32 error = ok ? kUsbOk : LastWinError();
        s->inUse = false;
        if (error != kUsbOk) return error;
        *bytes = got;
        return kUsbOk;
    }

    u32 AbortReads() override {
        if (!usb_) return kUsbErrorInvalidHandle;
        if (bulkPipe_ == 0) return kUsbOk;
        if (!WinUsb_AbortPipe(usb_, bulkPipe_)) return LastWinError();
        for (const Slot& s : slots_) {
            if (s.inUse && !HasOverlappedIoCompleted(&s.ov)) return kUsbErrorIoPending;
        }
        return kUsbOk;
    }

  private:
    struct Slot {
        OVERLAPPED ov{};
        bool inUse = false;
        u32 serial = 0;
    };

    Slot* Find(UsbReadContext context) {
        const u32 index = (context & kUsbReadSlotMask) - 1;
        if (!usb_ || context == kNoUsbRead || index >= static_cast<u32>(kUsbMaxPendingReads))
            return nullptr;
        Slot& s = slots_[index];
        if (!s.inUse || s.serial != (context >> kUsbReadSlotBits)) return nullptr;
        return &s;
    }

    void CloseFile() {
        if (usb_) WinUsb_Free(usb_);
        usb_ = nullptr;
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }

    std::unique_ptr<IWinUsbInterfaceSource> source_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb_ = nullptr;
    UsbDeviceIdentity identity_;
    UCHAR bulkPipe_ = 0;
    u16 bulkPacket_ = 0;
    u32 transferSize_ = 0;
    std::array<Slot, kUsbMaxPendingReads> slots_{};
    u32 serial_ = 0;
    OVERLAPPED controlOv_{};
    bool controlPending_ = false;
};

}  // namespace

std::unique_ptr<IWinUsbInterfaceSource> CreateSetupApiInterfaceSource() {
    return std::make_unique<SetupApiInterfaceSource>();
}

std::unique_ptr<IUsbBackend> CreateWinUsbBackend() {
    return CreateWinUsbBackend(CreateSetupApiInterfaceSource());
}

std::unique_ptr<IUsbBackend> CreateWinUsbBackend(std::unique_ptr<IWinUsbInterfaceSource> source) {
    return std::make_unique<WinUsbBackend>(std::move(source));
}

std::string CameraInterfaceClassText() {
    const GUID& g = kCameraInterfaceClass;
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}
