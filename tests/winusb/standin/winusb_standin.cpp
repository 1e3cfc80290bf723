// The stand-in winusb.dll: the WinUSB functions as Microsoft documents them,
// over devices that the test program attaches (standin_api.h).
//
// How a device is reached:
// - Each device has a named pipe as its device path. CreateFile on it gives
//   the caller a real overlapped file handle, so CancelIoEx and CloseHandle
//   act on it as on a driver's handle. The server ends of the pipe show which
//   device handles are still open.
// - WinUsb_Initialize finds the device by the pipe's name and opens a
//   connection (an IUsbBackend of the test program).
// - Transfers complete through the caller's OVERLAPPED: Internal holds the
//   NT status (STATUS_PENDING while running), InternalHigh the bytes moved,
//   and the event is set at the end, so WinUsb_GetOverlappedResult is
//   GetOverlappedResult on the device handle.
// - A control transfer that the device does not answer is parked as a pending
//   read on the device handle with the caller's OVERLAPPED: the caller's
//   CancelIoEx ends it with ERROR_OPERATION_ABORTED, as with the real driver.
//   The pipe's PIPE_TRANSFER_TIMEOUT (5 s for the control pipe unless set)
//   ends it with ERROR_SEM_TIMEOUT.
// - Image reads are queued in the order started and completed one after the
//   other by a thread of the connection; a read ends with the camera's short
//   packet or when it is full. WinUsb_AbortPipe returns once every read it
//   cancelled has completed with ERROR_OPERATION_ABORTED.
// - After the device was removed its old connections fail everything with
//   ERROR_DEVICE_NOT_CONNECTED; the device path is gone until it is back.
//
// Only PIPE_TRANSFER_TIMEOUT of the control pipe changes how transfers run;
// the other pipe policies are kept and reported, and the reads behave as
// their defaults say (ALLOW_PARTIAL_READS on, AUTO_FLUSH off: what a read
// leaves of a transfer goes to the next one).
#include <windows.h>
#include <winusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin_api.h"

namespace {

// NT status values the completions carry (Internal of the OVERLAPPED).
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusPending = 0x00000103;
constexpr ULONG_PTR kStatusUnsuccessful = 0xC0000001;  // ERROR_GEN_FAILURE: a stall
constexpr ULONG_PTR kStatusInvalidHandle = 0xC0000008;
constexpr ULONG_PTR kStatusInvalidParameter = 0xC000000D;
constexpr ULONG_PTR kStatusDeviceNotConnected = 0xC000009D;
constexpr ULONG_PTR kStatusIoTimeout = 0xC00000B5;  // ERROR_SEM_TIMEOUT
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;  // ERROR_OPERATION_ABORTED

ULONG_PTR StatusOf(u32 error) {
    switch (error) {
        case kUsbOk:
            return kStatusSuccess;
        case kUsbErrorInvalidHandle:
            return kStatusInvalidHandle;
        case kUsbErrorInvalidParameter:
            return kStatusInvalidParameter;
        case kUsbErrorSemTimeout:
            return kStatusIoTimeout;
        case kUsbErrorOperationAborted:
            return kStatusCancelled;
        case kUsbErrorDeviceNotConnected:
            return kStatusDeviceNotConnected;
        default:
            return kStatusUnsuccessful;
    }
}

constexpr ULONG kDefaultControlTimeoutMs = 5000;
constexpr ULONG kMaximumTransferSize = 2 * 1024 * 1024;
constexpr UCHAR kDeviceDescriptorType = 0x01;
constexpr u32 kMaxEndpoints = 16;

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Ends a transfer: status and length first, then the event, as the I/O
// manager does. Callers hold the connection's lock, and every start of a
// transfer on an OVERLAPPED resets its event under that lock, so a late
// completion cannot signal a transfer started afterwards.
void Complete(OVERLAPPED* ov, u32 error, u32 bytes) {
    ov->InternalHigh = error == kUsbOk ? bytes : 0;
    ov->Internal = StatusOf(error);
    SetEvent(ov->hEvent);
}

// One server end of a device's pipe: listening for a client, or connected
// with a read pending that ends when the client's last handle is closed.
struct PipeInstance {
    HANDLE server = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    char byte = 0;
    bool connected = false;

    PipeInstance() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~PipeInstance() {
        if (server != INVALID_HANDLE_VALUE) {
            CancelIoEx(server, &ov);
            DWORD n = 0;
            GetOverlappedResult(server, &ov, &n, TRUE);
            if (connected) DisconnectNamedPipe(server);
            CloseHandle(server);
        }
        if (ov.hEvent) CloseHandle(ov.hEvent);
    }
    PipeInstance(const PipeInstance&) = delete;
    PipeInstance& operator=(const PipeInstance&) = delete;
};

class Connection;

struct Device {
    u32 number = 0;
    IStandInDevice* device = nullptr;
    std::wstring pipeName;  // the part after \\.\pipe\ (with its leading backslash: \name)
    std::unique_ptr<PipeInstance> listening;
    std::vector<std::unique_ptr<PipeInstance>> open;
    std::vector<Connection*> connections;
    std::atomic<u32> uncancellableMs{0};

    std::wstring Path() const { return L"\\\\.\\pipe" + pipeName; }

    void Listen() {
        auto inst = std::make_unique<PipeInstance>();
        inst->server = CreateNamedPipeW(Path().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                        PIPE_UNLIMITED_INSTANCES, 64, 64, 0, nullptr);
        if (inst->server == INVALID_HANDLE_VALUE || !inst->ov.hEvent) return;
        if (!ConnectNamedPipe(inst->server, &inst->ov)) {
            const DWORD e = GetLastError();
            if (e == ERROR_PIPE_CONNECTED) {
                SetEvent(inst->ov.hEvent);
            } else if (e != ERROR_IO_PENDING) {
                return;
            }
        }
        listening = std::move(inst);
    }

    // Brings the pipe's instances up to date: a listening instance that got
    // its client joins the open ones, open ones whose client has gone are
    // closed, and a present device has a listening instance (an absent one
    // none, so that its path cannot be opened).
    void Poll() {
        if (listening && WaitForSingleObject(listening->ov.hEvent, 0) == WAIT_OBJECT_0) {
            std::unique_ptr<PipeInstance> inst = std::move(listening);
            inst->connected = true;
            if (!ReadFile(inst->server, &inst->byte, 1, nullptr, &inst->ov) &&
                GetLastError() != ERROR_IO_PENDING) {
                SetEvent(inst->ov.hEvent);  // already broken
            }
            open.push_back(std::move(inst));
        }
        open.erase(std::remove_if(open.begin(), open.end(),
                                  [](const std::unique_ptr<PipeInstance>& inst) {
                                      return WaitForSingleObject(inst->ov.hEvent, 0) ==
                                             WAIT_OBJECT_0;
                                  }),
                   open.end());
        const bool present = device->IsPresent();
        if (present && !listening) Listen();
        if (!present) listening.reset();
    }
};

std::mutex g_lock;  // the devices and the set of live connections
std::vector<std::unique_ptr<Device>> g_devices;
std::vector<Connection*> g_connections;
u32 g_nextDevice = 1;

Device* FindDevice(u32 number) {
    for (auto& d : g_devices) {
        if (d->number == number) return d.get();
    }
    return nullptr;
}

// One WinUSB interface handle: a connection to a device over one device handle.
class Connection {
  public:
    Connection(Device* device, IUsbBackend* usb, HANDLE file)
        : device_(device), usb_(usb), file_(file), removals_(device->device->Removals()) {
        StandInEndpoint eps[kMaxEndpoints];
        const u32 n = std::min(device->device->Endpoints(eps, kMaxEndpoints), kMaxEndpoints);
        endpoints_.assign(eps, eps + n);
        descriptorLength_ = device->device->DeviceDescriptor(descriptor_, sizeof descriptor_);
        descriptorLength_ = std::min<u32>(descriptorLength_, sizeof descriptor_);
        reader_ = std::thread([this] { ReadLoop(); });
        watcher_ = std::thread([this] { WatchLoop(); });
    }

    Device* device() const { return device_; }
    IUsbBackend* usb() const { return usb_; }

    bool Dead() const { return device_->device->Removals() != removals_; }

    // ---- descriptors and pipes ----

    BOOL GetDescriptor(UCHAR type, PUCHAR buffer, ULONG length, PULONG transferred) {
        if (transferred) *transferred = 0;
        if (Dead()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
        if (type != kDeviceDescriptorType) return Fail(ERROR_GEN_FAILURE);  // the device stalls
        if (!buffer && length) return Fail(ERROR_INVALID_PARAMETER);
        const ULONG n = std::min<ULONG>(length, descriptorLength_);
        std::memcpy(buffer, descriptor_, n);
        if (transferred) *transferred = n;
        return TRUE;
    }

    BOOL QueryInterfaceSettings(UCHAR alternate, PUSB_INTERFACE_DESCRIPTOR out) {
        if (!out) return Fail(ERROR_INVALID_PARAMETER);
        if (alternate != 0) return Fail(ERROR_NO_MORE_ITEMS);
        std::memset(out, 0, sizeof *out);
        out->bLength = sizeof *out;
        out->bDescriptorType = 0x04;
        out->bNumEndpoints = static_cast<UCHAR>(endpoints_.size());
        out->bInterfaceClass = 0xFF;
        return TRUE;
    }

    BOOL QueryPipe(UCHAR alternate, UCHAR index, PWINUSB_PIPE_INFORMATION out) {
        if (!out) return Fail(ERROR_INVALID_PARAMETER);
        if (alternate != 0 || index >= endpoints_.size()) return Fail(ERROR_NO_MORE_ITEMS);
        const StandInEndpoint& e = endpoints_[index];
        out->PipeType = static_cast<USBD_PIPE_TYPE>(e.pipeType);
        out->PipeId = e.address;
        out->MaximumPacketSize = e.maxPacket;
        out->Interval = e.pipeType == 3 ? 1 : 0;
        return TRUE;
    }

    BOOL SetPipePolicy(UCHAR pipe, ULONG policy, ULONG length, PVOID value) {
        if (!KnownPipe(pipe) || !value) return Fail(ERROR_INVALID_PARAMETER);
        if (policy == MAXIMUM_TRANSFER_SIZE) return Fail(ERROR_INVALID_PARAMETER);  // read-only
        ULONG v = 0;
        if (policy == PIPE_TRANSFER_TIMEOUT) {
            if (length != sizeof(ULONG)) return Fail(ERROR_INVALID_PARAMETER);
            std::memcpy(&v, value, sizeof v);
        } else {
            if (length != sizeof(UCHAR)) return Fail(ERROR_INVALID_PARAMETER);
            v = *static_cast<const UCHAR*>(value);
        }
        std::lock_guard<std::mutex> g(m_);
        policies_[{pipe, policy}] = v;
        return TRUE;
    }

    BOOL GetPipePolicy(UCHAR pipe, ULONG policy, PULONG length, PVOID value) {
        if (!KnownPipe(pipe) || !length || !value) return Fail(ERROR_INVALID_PARAMETER);
        const bool wide = policy == PIPE_TRANSFER_TIMEOUT || policy == MAXIMUM_TRANSFER_SIZE;
        const ULONG size = wide ? sizeof(ULONG) : sizeof(UCHAR);
        if (*length < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::lock_guard<std::mutex> g(m_);
        const ULONG v = Policy(pipe, policy);
        if (wide) {
            std::memcpy(value, &v, sizeof v);
        } else {
            *static_cast<UCHAR*>(value) = static_cast<UCHAR>(v);
        }
        *length = size;
        return TRUE;
    }

    // ---- control pipe ----

    BOOL ControlTransfer(const WINUSB_SETUP_PACKET& packet, PUCHAR buffer, ULONG length,
                         PULONG transferred, LPOVERLAPPED ov) {
        if (transferred) *transferred = 0;
        if (length < packet.Length || (packet.Length && !buffer))
            return Fail(ERROR_INVALID_PARAMETER);
        if (!ov)
            return Synchronously(transferred, [&](LPOVERLAPPED own) {
                return ControlTransfer(packet, buffer, length, nullptr, own);
            });
        if (!ov->hEvent) return Fail(ERROR_INVALID_PARAMETER);
        if (Dead()) return Fail(ERROR_DEVICE_NOT_CONNECTED);

        std::unique_lock<std::mutex> g(m_);
        if (control_.active) return Fail(ERROR_BUSY);
        ResetEvent(ov->hEvent);
        ov->Internal = kStatusPending;
        ov->InternalHigh = 0;
        UsbSetupPacket setup;
        setup.requestType = packet.RequestType;
        setup.request = packet.Request;
        setup.value = packet.Value;
        setup.index = packet.Index;
        setup.length = packet.Length;
        const u32 started = usb_->BeginControl(setup, buffer);
        if (started != kUsbErrorIoPending && started != kUsbOk) {
            ov->Internal = StatusOf(started);
            return Fail(started);
        }
        if (usb_->WaitControl(0) != UsbWaitResult::TimedOut) {
            u32 moved = 0;
            const u32 error = usb_->FinishControl(&moved);
            Complete(ov, error, moved);
            if (error != kUsbOk) return Fail(ERROR_IO_PENDING);  // the failure is in ov
            if (transferred) *transferred = moved;
            return TRUE;
        }
        // No answer: park it until it is cancelled, times out or the device goes.
        const u32 uncancellableMs = device_->uncancellableMs.load();
        control_ = Control{};
        control_.active = true;
        control_.ov = ov;
        control_.limitMs = uncancellableMs ? uncancellableMs : Policy(0, PIPE_TRANSFER_TIMEOUT);
        if (uncancellableMs == 0) {
            control_.onHandle = !ReadFile(file_, &control_.byte, 1, nullptr, ov) &&
                                GetLastError() == ERROR_IO_PENDING;
            if (!control_.onHandle) {
                ResetEvent(ov->hEvent);
                ov->Internal = kStatusPending;
            }
        }
        cv_.notify_all();
        return Fail(ERROR_IO_PENDING);
    }

    // ---- image pipe ----

    BOOL ReadPipe(UCHAR pipe, PUCHAR buffer, ULONG length, PULONG transferred, LPOVERLAPPED ov) {
        if (transferred) *transferred = 0;
        if (!KnownPipe(pipe) || pipe == 0) return Fail(ERROR_INVALID_PARAMETER);
        if (!IsImagePipe(pipe)) return Fail(ERROR_INVALID_FUNCTION);
        if (!buffer || length == 0) return Fail(ERROR_INVALID_PARAMETER);
        if (!ov)
            return Synchronously(transferred, [&](LPOVERLAPPED own) {
                return ReadPipe(pipe, buffer, length, nullptr, own);
            });
        if (!ov->hEvent) return Fail(ERROR_INVALID_PARAMETER);
        if (Dead()) return Fail(ERROR_DEVICE_NOT_CONNECTED);

        std::lock_guard<std::mutex> g(m_);
        ResetEvent(ov->hEvent);
        ov->Internal = kStatusPending;
        ov->InternalHigh = 0;
        Read r;
        r.ov = ov;
        r.serial = ++started_;
        if (halted_) {
            r.error = kUsbErrorGenFailure;
        } else {
            const u32 e = usb_->BeginRead(buffer, length, &r.context);
            if (e != kUsbErrorIoPending) {
                --started_;
                ov->Internal = StatusOf(e);
                return Fail(e == kUsbOk ? ERROR_GEN_FAILURE : e);
            }
        }
        reads_.push_back(r);
        cv_.notify_all();
        return Fail(ERROR_IO_PENDING);
    }

    BOOL AbortPipe(UCHAR pipe) {
        if (!KnownPipe(pipe) || pipe == 0) return Fail(ERROR_INVALID_PARAMETER);
        if (!IsImagePipe(pipe)) return TRUE;  // nothing runs on the others
        if (Dead()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
        AbortReads();
        return TRUE;
    }

    BOOL FlushPipe(UCHAR pipe) {
        if (!KnownPipe(pipe) || pipe == 0) return Fail(ERROR_INVALID_PARAMETER);
        if (Dead()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
        return TRUE;  // the driver keeps no data of its own: nothing to drop
    }

    // Clears the endpoint's halt; the camera restarts its stream on it.
    BOOL ResetPipe(UCHAR pipe) {
        if (!KnownPipe(pipe) || pipe == 0) return Fail(ERROR_INVALID_PARAMETER);
        if (Dead()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
        if (!IsImagePipe(pipe)) return TRUE;
        {
            std::lock_guard<std::mutex> g(m_);
            halted_ = false;
        }
        const u32 e = usb_->ResetPort();
        return e == kUsbOk ? TRUE : Fail(e);
    }

    void Halt() {
        {
            std::lock_guard<std::mutex> g(m_);
            halted_ = true;
            haltedThrough_ = started_;
        }
        usb_->AbortReads();
    }

    // ---- completion ----

    BOOL GetOverlappedResult(LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
        if (!ov || !transferred) return Fail(ERROR_INVALID_PARAMETER);
        std::unique_lock<std::mutex> g(m_);
        if (control_.active && control_.ov == ov && control_.onHandle) {
            g.unlock();
            // Parked on the device handle: its end comes from the cancellation.
            DWORD n = 0;
            if (!::GetOverlappedResult(file_, ov, &n, wait) &&
                GetLastError() == ERROR_IO_INCOMPLETE)
                return FALSE;
            usb_->AbortControl();
            g.lock();
            cv_.wait(g, [&] { return control_.ended; });
            control_.active = false;
            ov->InternalHigh = control_.error == kUsbOk ? control_.moved : 0;
            ov->Internal = StatusOf(control_.error);
            *transferred = static_cast<DWORD>(ov->InternalHigh);
            return control_.error == kUsbOk ? TRUE : Fail(control_.error);
        }
        g.unlock();
        return ::GetOverlappedResult(file_, ov, transferred, wait);
    }

    // Ends everything and joins the threads; the connection is out of the
    // registry already.
    void Shut() {
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
            cv_.notify_all();
        }
        usb_->AbortControl();
        AbortReads();
        reader_.join();
        watcher_.join();
        std::lock_guard<std::mutex> g(m_);
        if (control_.active && control_.onHandle) {
            DWORD n = 0;
            CancelIoEx(file_, control_.ov);
            ::GetOverlappedResult(file_, control_.ov, &n, TRUE);
        }
    }

  private:
    struct Read {
        UsbReadContext context = kNoUsbRead;
        OVERLAPPED* ov = nullptr;
        u64 serial = 0;
        u32 error = kUsbOk;  // for reads that fail without reaching the device
    };
    struct Control {
        bool active = false;
        bool onHandle = false;  // parked as a pending read of the device handle
        bool watched = false;
        bool ended = false;
        OVERLAPPED* ov = nullptr;
        ULONG limitMs = 0;  // 0: no limit
        u32 error = kUsbOk;
        u32 moved = 0;
        char byte = 0;
    };

    bool KnownPipe(UCHAR pipe) const {
        if (pipe == 0) return true;
        for (const StandInEndpoint& e : endpoints_) {
            if (e.address == pipe) return true;
        }
        return false;
    }
    bool IsImagePipe(UCHAR pipe) const {
        for (const StandInEndpoint& e : endpoints_) {
            if (e.address == pipe) return e.image && e.pipeType == 2 && (pipe & 0x80) != 0;
        }
        return false;
    }

    ULONG Policy(UCHAR pipe, ULONG policy) {
        if (policy == MAXIMUM_TRANSFER_SIZE) return kMaximumTransferSize;
        auto it = policies_.find({pipe, policy});
        if (it != policies_.end()) return it->second;
        if (policy == PIPE_TRANSFER_TIMEOUT) return pipe == 0 ? kDefaultControlTimeoutMs : 0;
        if (policy == ALLOW_PARTIAL_READS) return TRUE;
        return 0;
    }

    // Runs an overlapped call on an OVERLAPPED of our own and waits for it.
    template <class Start>
    BOOL Synchronously(PULONG transferred, Start start) {
        OVERLAPPED own{};
        own.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!own.hEvent) return FALSE;
        BOOL ok = start(&own);
        DWORD n = 0;
        if (ok || GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(&own, &n, TRUE);
        const DWORD e = GetLastError();
        CloseHandle(own.hEvent);
        if (transferred) *transferred = ok ? n : 0;
        SetLastError(ok ? 0 : e);
        return ok;
    }

    // Cancels the reads started so far and waits for their completions.
    void AbortReads() {
        u64 through;
        {
            std::lock_guard<std::mutex> g(m_);
            through = started_;
        }
        usb_->AbortReads();
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return finished_ >= through; });
    }

    void ReadLoop() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [&] { return !reads_.empty() || stopping_; });
            if (reads_.empty()) return;
            const Read r = reads_.front();
            g.unlock();
            u32 error = r.error;
            u32 n = 0;
            if (r.context != kNoUsbRead) {
                usb_->WaitRead(r.context, kUsbInfinite);
                error = usb_->FinishRead(r.context, &n);
            }
            g.lock();
            if (Dead()) {
                error = kUsbErrorDeviceNotConnected;
            } else if (error == kUsbErrorOperationAborted && r.serial <= haltedThrough_) {
                error = kUsbErrorGenFailure;  // cancelled by the halt: it failed as stalled
            }
            Complete(r.ov, error, n);
            reads_.pop_front();
            finished_ = r.serial;
            cv_.notify_all();
        }
    }

    void WatchLoop() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [&] { return (control_.active && !control_.watched) || stopping_; });
            if (!control_.active || control_.watched) return;
            control_.watched = true;
            const ULONG limit = control_.limitMs;
            g.unlock();
            const bool timedOut =
                usb_->WaitControl(limit ? limit : kUsbInfinite) == UsbWaitResult::TimedOut;
            if (timedOut) usb_->AbortControl();
            u32 moved = 0;
            u32 error = usb_->FinishControl(&moved);
            if (timedOut) error = kUsbErrorSemTimeout;
            g.lock();
            control_.error = error;
            control_.moved = moved;
            control_.ended = true;
            if (control_.onHandle) {
                CancelIoEx(file_, control_.ov);  // wakes the caller unless it cancelled itself
            } else {
                Complete(control_.ov, error, moved);
                control_.active = false;
            }
            cv_.notify_all();
        }
    }

    Device* device_;
    IUsbBackend* usb_;
    HANDLE file_;
    const u32 removals_;
    std::vector<StandInEndpoint> endpoints_;
    u8 descriptor_[64] = {};
    u32 descriptorLength_ = 0;

    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::pair<UCHAR, ULONG>, ULONG> policies_;
    std::deque<Read> reads_;
    u64 started_ = 0;   // serial of the last read started
    u64 finished_ = 0;  // serial of the last read completed
    u64 haltedThrough_ = 0;
    bool halted_ = false;
    bool stopping_ = false;
    Control control_;
    std::thread reader_;
    std::thread watcher_;
};

// The live connection behind a WinUSB handle, or null.
Connection* Lookup(WINUSB_INTERFACE_HANDLE handle) {
    std::lock_guard<std::mutex> g(g_lock);
    for (Connection* c : g_connections) {
        if (c == handle) return c;
    }
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ WinUSB

extern "C" {

WINBOOL WINAPI WinUsb_Initialize(HANDLE file, PWINUSB_INTERFACE_HANDLE out) {
    if (!out) return Fail(ERROR_INVALID_PARAMETER);
    *out = nullptr;
    if (file == nullptr || file == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    DWORD flags = 0;
    alignas(FILE_NAME_INFO) BYTE info[sizeof(FILE_NAME_INFO) + 256 * sizeof(WCHAR)] = {};
    if (GetFileType(file) != FILE_TYPE_PIPE ||
        !GetNamedPipeInfo(file, &flags, nullptr, nullptr, nullptr) ||
        (flags & PIPE_SERVER_END) != 0 ||
        !GetFileInformationByHandleEx(file, FileNameInfo, info, sizeof info - sizeof(WCHAR)))
        return Fail(ERROR_INVALID_FUNCTION);  // not a device handle of ours
    const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(info);
    const std::wstring pipeName(name->FileName, name->FileNameLength / sizeof(WCHAR));

    std::lock_guard<std::mutex> g(g_lock);
    Device* device = nullptr;
    for (auto& d : g_devices) {
        if (d->pipeName == pipeName) device = d.get();
    }
    if (!device) return Fail(ERROR_INVALID_FUNCTION);
    device->Poll();
    if (!device->device->IsPresent()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
    IUsbBackend* usb = nullptr;
    const u32 e = device->device->Connect(&usb);
    if (e != kUsbOk || !usb) return Fail(e != kUsbOk ? e : ERROR_GEN_FAILURE);
    auto* c = new Connection(device, usb, file);
    device->connections.push_back(c);
    g_connections.push_back(c);
    *out = c;
    return TRUE;
}

WINBOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE handle) {
    Connection* c = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = std::find(g_connections.begin(), g_connections.end(), handle);
        if (it == g_connections.end()) return Fail(ERROR_INVALID_HANDLE);
        c = *it;
        g_connections.erase(it);
        auto& list = c->device()->connections;
        list.erase(std::remove(list.begin(), list.end(), c), list.end());
    }
    c->Shut();
    c->device()->device->Disconnect(c->usb());
    delete c;
    return TRUE;
}

WINBOOL WINAPI WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE handle, UCHAR type, UCHAR, USHORT,
                                    PUCHAR buffer, ULONG length, PULONG transferred) {
    Connection* c = Lookup(handle);
    if (!c) return Fail(ERROR_INVALID_HANDLE);
    return c->GetDescriptor(type, buffer, length, transferred);
}

WINBOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate,
                                             PUSB_INTERFACE_DESCRIPTOR out) {
    Connection* c = Lookup(handle);
    if (!c) return Fail(ERROR_INVALID_HANDLE);
    return c->QueryInterfaceSettings(alternate, out);
}

WINBOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate, UCHAR index,
                                PWINUSB_PIPE_INFORMATION out) {
    Connection* c = Lookup(handle);
    if (!c) return Fail(ERROR_INVALID_HANDLE);
    return c->QueryPipe(alternate, index, out);
}

WINBOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, ULONG policy,
                                    ULONG length, PVOID value) {
    Connection* c = Lookup(handle);
    if (!c) return Fail(ERROR_INVALID_HANDLE);
    return c->SetPipePolicy(pipe, policy, length, value);
}

WINBOOL WINAPI WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, ULONG policy,
                                    PULONG length, PVOID value) {
    Connection* c = Lookup(handle);
    if (!c) return Fail(ERROR_INVALID_HANDLE);
    return c->GetPipePolicy(pipe, policy, length, value);
}

WINBOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE handle, WINUSB_SETUP_PACKET setup,
                                      PUCHAR buffer, ULONG length, PULONG transferred,
                                      LPOVERLAPPED ov) {
    Connection* c = Lookup(handle);
    if (!c) return Fail(ERROR_INVALID_HANDLE);
    return c->ControlTransfer(setup, buffer, length, transferred, ov);
}

WINBOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer,
                               ULONG length, PULONG transferred, LPOVERLAPPED ov) {
    Connection* c = Lookup(handle);
    if (!c) return Fail(ERROR_INVALID_HANDLE);
    return c->ReadPipe(pipe, buffer, length, transferred, ov);
}

WINBOOL WINAPI WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE handle, LPOVERLAPPED ov,
                                          LPDWORD transferred, WINBOOL wait) {
    Connection* c = Lookup(handle);
    if (!c) return Fail(ERROR_INVALID_HANDLE);
    return c->GetOverlappedResult(ov, transferred, wait);
}

WINBOOL WINAPI WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe) {
    Connection* c = Lookup(handle);
    if (!c) return Fail(ERROR_INVALID_HANDLE);
    return c->AbortPipe(pipe);
}

WINBOOL WINAPI WinUsb_FlushPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe) {
    Connection* c = Lookup(handle);
    if (!c) return Fail(ERROR_INVALID_HANDLE);
    return c->FlushPipe(pipe);
}

WINBOOL WINAPI WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe) {
    Connection* c = Lookup(handle);
    if (!c) return Fail(ERROR_INVALID_HANDLE);
    return c->ResetPipe(pipe);
}

// ------------------------------------------------------------ test control

u32 QzStandIn_Attach(IStandInDevice* device) {
    if (!device) return 0;
    std::lock_guard<std::mutex> g(g_lock);
    auto d = std::make_unique<Device>();
    d->number = g_nextDevice++;
    d->device = device;
    d->pipeName = L"\\qz-winusb-standin-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(d->number);
    d->Poll();
    const u32 number = d->number;
    g_devices.push_back(std::move(d));
    return number;
}

int QzStandIn_Detach(u32 number) {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = g_devices.begin(); it != g_devices.end(); ++it) {
        if ((*it)->number != number) continue;
        if (!(*it)->connections.empty()) return 0;
        g_devices.erase(it);
        return 1;
    }
    return 1;
}

u32 QzStandIn_List(QzStandInInterface* out, u32 capacity) {
    std::lock_guard<std::mutex> g(g_lock);
    u32 n = 0;
    for (auto& d : g_devices) {
        d->Poll();
        if (!d->device->IsPresent()) continue;
        if (out && n < capacity) {
            QzStandInInterface& e = out[n];
            std::memset(&e, 0, sizeof e);
            const std::wstring path = d->Path();
            std::wcsncpy(e.path, path.c_str(), sizeof(e.path) / sizeof(e.path[0]) - 1);
            std::strncpy(e.name, d->device->FriendlyName(), sizeof(e.name) - 1);
            e.address = d->device->Address();
            e.device = d->number;
        }
        ++n;
    }
    return n;
}

void QzStandIn_Handles(u32 number, QzStandInHandles* out) {
    if (!out) return;
    std::lock_guard<std::mutex> g(g_lock);
    out->interfaces = out->files = 0;
    Device* d = FindDevice(number);
    if (!d) return;
    d->Poll();
    out->interfaces = static_cast<u32>(d->connections.size());
    out->files = static_cast<u32>(d->open.size());
}

void QzStandIn_HaltImageEndpoint(u32 number) {
    std::lock_guard<std::mutex> g(g_lock);
    Device* d = FindDevice(number);
    if (!d) return;
    for (Connection* c : d->connections) c->Halt();
}

void QzStandIn_UncancellableControls(u32 number, u32 ms) {
    std::lock_guard<std::mutex> g(g_lock);
    Device* d = FindDevice(number);
    if (d) d->uncancellableMs = ms;
}

}  // extern "C"
