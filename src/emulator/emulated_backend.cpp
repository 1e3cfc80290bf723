// The USB backend of the emulator builds and tests: a host connection to an
// emulated camera of a bus.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "device/usb/usb_backend.h"
#include "emulator/emulator_internal.h"

namespace qz::emu {

// One host connection to an emulated camera: the device instance as a driver
// would expose it, with its control pipe and the image endpoint's reads.
class EmulatedBackend final : public IUsbBackend {
  public:
    explicit EmulatedBackend(std::shared_ptr<const EmulatedBus::Shared> bus)
        : bus_(std::move(bus)) {}
    ~EmulatedBackend() override { Close(); }

    u8 DeviceCount() override { return bus_->PluggedCount(); }

    u32 Open(u8 index) override {
        Close();
        std::shared_ptr<EmulatedCamera> cam = bus_->Plugged(index);
        if (!cam) return kUsbErrorNoMoreItems;
        {
            std::lock_guard<std::mutex> g(cam->impl_->m);
            if (cam->impl_->open) return kUsbErrorAccessDenied;
            cam->impl_->open = true;
        }
        // Another process may have the same camera open.
        std::shared_ptr<IHostHold> hold = Hold();
        if (hold && !hold->TryHold(cam->HoldKey())) {
            std::lock_guard<std::mutex> g(cam->impl_->m);
            cam->impl_->open = false;
            return kUsbErrorAccessDenied;
        }
        hold_ = std::move(hold);
        identity_ = IdentityOf(*cam);
        identity_.usbRelease = cam->UsbRelease();
        cam_ = std::move(cam);
        return kUsbOk;
    }

    u32 Describe(u8 index, UsbDeviceIdentity* identity) override {
        std::shared_ptr<EmulatedCamera> cam = bus_->Plugged(index);
        if (!cam) return kUsbErrorNoMoreItems;
        *identity = IdentityOf(*cam);
        return kUsbOk;
    }

    void Close() override {
        if (!cam_) return;
        {
            std::lock_guard<std::mutex> g(Fw().m);
            CancelPending(kUsbErrorOperationAborted);
            for (Slot& s : slots_) s = Slot{};
            control_ = ControlState::Idle;
            Fw().open = false;
        }
        if (hold_) hold_->Release(cam_->HoldKey());
        hold_.reset();
        cam_.reset();
        identity_ = UsbDeviceIdentity{};
    }

    bool IsOpen() const override { return cam_ != nullptr; }
    const UsbDeviceIdentity& Identity() const override { return identity_; }

    u32 ResetPort() override {
        if (!cam_) return kUsbErrorInvalidHandle;
        std::lock_guard<std::mutex> g(Fw().m);
        return Fw().Reset();
    }

    u32 BeginControl(const UsbSetupPacket& setup, u8* data) override {
        if (!cam_) return kUsbErrorInvalidHandle;
        EmulatedCamera::Impl& fw = Fw();
        std::lock_guard<std::mutex> g(fw.m);
        if (!fw.plugged) return kUsbErrorDeviceNotConnected;
        controlSetup_ = setup;
        if (fw.hangCount > 0) {
            if (fw.hangCount != EmulatedCamera::kForever) --fw.hangCount;
            fw.LogControl(setup, IsUsbDirectionIn(setup.requestType) ? nullptr : data, false);
            control_ = ControlState::Hung;
            return kUsbErrorIoPending;
        }
        controlError_ = fw.HandleControl(setup, data, &controlMoved_);
        control_ = ControlState::Done;
        return kUsbErrorIoPending;
    }

    UsbWaitResult WaitControl(u32 timeoutMs) override {
        if (!cam_) return UsbWaitResult::Failed;
        EmulatedCamera::Impl& fw = Fw();
        std::unique_lock<std::mutex> g(fw.m);
        auto ended = [&] {
            if (control_ == ControlState::Hung && !fw.plugged) {
                control_ = ControlState::Done;
                controlError_ = kUsbErrorDeviceNotConnected;
                controlMoved_ = 0;
            }
            return control_ != ControlState::Hung;
        };
        if (timeoutMs == kUsbInfinite) {
            fw.cv.wait(g, ended);
        } else if (!fw.cv.wait_for(g, std::chrono::milliseconds(timeoutMs), ended)) {
            return UsbWaitResult::TimedOut;
        }
        return control_ == ControlState::Idle ? UsbWaitResult::Failed : UsbWaitResult::Completed;
    }

    void AbortControl() override {
        if (!cam_) return;
        EmulatedCamera::Impl& fw = Fw();
        std::lock_guard<std::mutex> g(fw.m);
        if (control_ == ControlState::Hung) {
            control_ = ControlState::Done;
            controlError_ = kUsbErrorOperationAborted;
            controlMoved_ = 0;
            fw.cv.notify_all();
        }
    }

    u32 FinishControl(u32* transferred) override {
        *transferred = 0;
        if (!cam_) return kUsbErrorInvalidHandle;
        std::lock_guard<std::mutex> g(Fw().m);
        if (control_ == ControlState::Idle) return kUsbErrorInvalidHandle;
        if (control_ == ControlState::Hung) {
            controlError_ = kUsbErrorOperationAborted;
            controlMoved_ = 0;
        }
        control_ = ControlState::Idle;
        *transferred = controlMoved_;
        return controlError_;
    }

    u16 BulkMaxPacketSize() const override { return cam_ ? cam_->BulkMaxPacketSize() : 0; }

    u32 SetBulkTransferSize(u32 bytes) override {
        if (!cam_) return kUsbErrorInvalidHandle;
        std::lock_guard<std::mutex> g(Fw().m);
        Fw().Tick();
        if (!Fw().plugged) return kUsbErrorDeviceNotConnected;
        Fw().bulkTransferSize = bytes;
        return kUsbOk;
    }

    u32 BeginRead(u8* buffer, u32 length, UsbReadContext* context) override {
        *context = kNoUsbRead;
        if (!cam_) return kUsbErrorInvalidHandle;
        EmulatedCamera::Impl& fw = Fw();
        std::lock_guard<std::mutex> g(fw.m);
        fw.Tick();
        if (!fw.plugged) return kUsbErrorDeviceNotConnected;
        int free = -1;
        for (int i = 0; i < kUsbMaxPendingReads; ++i) {
            if (!slots_[i].inUse) {
                free = i;
                break;
            }
        }
        if (free < 0 || pendingCount_ >= kUsbMaxPendingReads) return kUsbErrorBusy;
        Slot& s = slots_[free];
        s = Slot{};
        s.inUse = true;
        s.buffer = buffer;
        s.length = length;
        s.epoch = fw.epoch;
        s.serial = ++serial_ & kUsbReadSerialMask;
        order_[(orderHead_ + pendingCount_) % kUsbMaxPendingReads] = static_cast<u16>(free);
        ++pendingCount_;
        *context = (s.serial << kUsbReadSlotBits) | static_cast<u32>(free + 1);
        return kUsbErrorIoPending;
    }

    UsbWaitResult WaitRead(UsbReadContext context, u32 timeoutMs) override {
        if (!cam_) return UsbWaitResult::Failed;
        EmulatedCamera::Impl& fw = Fw();
        std::unique_lock<std::mutex> g(fw.m);
        Slot* s = Find(context);
        if (!s) return UsbWaitResult::Failed;
        const auto start = Clock::now();
        const bool limited = timeoutMs != kUsbInfinite;
        const auto deadline = start + std::chrono::milliseconds(limited ? timeoutMs : 0);
        for (;;) {
            const auto now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            Serve(now, s, &next);
            if (s->done) return UsbWaitResult::Completed;
            if (limited && now >= deadline) return UsbWaitResult::TimedOut;
            const auto until = limited ? std::min(deadline, next) : next;
            if (until == Clock::time_point::max())
                fw.cv.wait(g);
            else
                fw.cv.wait_until(g, until);
        }
    }

    u32 FinishRead(UsbReadContext context, u32* bytes) override {
        *bytes = 0;
        if (!cam_) return kUsbErrorInvalidHandle;
        EmulatedCamera::Impl& fw = Fw();
        std::lock_guard<std::mutex> g(fw.m);
        Slot* s = Find(context);
        if (!s) return kUsbErrorInvalidHandle;
        Clock::time_point next = Clock::time_point::max();
        Serve(Clock::now(), s, &next);
        // A read that has not ended cannot be taken out of the middle of the
        // endpoint's queue: cancel the pending ones, as an abort does.
        if (!s->done) CancelPending(kUsbErrorOperationAborted);
        const u32 error = s->error;
        *bytes = error == kUsbOk ? s->received : 0;
        *s = Slot{};
        return error;
    }

    u32 AbortReads() override {
        if (!cam_) return kUsbErrorInvalidHandle;
        EmulatedCamera::Impl& fw = Fw();
        std::lock_guard<std::mutex> g(fw.m);
        Clock::time_point next = Clock::time_point::max();
        // Data the camera had sent by now has reached its reads.
        Serve(Clock::now(), nullptr, &next);
        CancelPending(kUsbErrorOperationAborted);
        fw.cv.notify_all();
        return kUsbOk;
    }

  private:
    enum class ControlState : u8 { Idle, Done, Hung };
    struct Slot {
        bool inUse = false;
        bool done = false;
        bool stalled = false;
        u8* buffer = nullptr;
        u32 length = 0;
        u32 received = 0;
        u32 error = kUsbOk;
        u32 serial = 0;
        u64 epoch = 0;
    };

    EmulatedCamera::Impl& Fw() const { return *cam_->impl_; }
    std::shared_ptr<IHostHold> Hold() const {
        std::lock_guard<std::mutex> g(bus_->lock);
        return bus_->hold;
    }

    static UsbDeviceIdentity IdentityOf(const EmulatedCamera& cam) {
        UsbDeviceIdentity id;
        id.vendorId = cam.VendorId();
        id.productId = cam.ProductId();
        id.usbAddress = cam.UsbAddress();
        std::strncpy(id.driverName, cam.DriverName(), sizeof(id.driverName) - 1);
        return id;
    }

    Slot* Find(UsbReadContext context) {
        const u32 index = (context & kUsbReadSlotMask) - 1;
        if (context == kNoUsbRead || index >= static_cast<u32>(kUsbMaxPendingReads)) return nullptr;
        Slot& s = slots_[index];
        if (!s.inUse || s.serial != (context >> kUsbReadSlotBits)) return nullptr;
        return &s;
    }

    void Complete(Slot& s, u32 error, u32 received) {
        s.done = true;
        s.error = error;
        s.received = received;
        orderHead_ = (orderHead_ + 1) % kUsbMaxPendingReads;
        --pendingCount_;
    }

    // Serves pending reads in order, up to and including `target` (all when null).
    void Serve(Clock::time_point now, const Slot* target, Clock::time_point* next) {
        EmulatedCamera::Impl& fw = Fw();
        while (pendingCount_ > 0) {
            Slot& s = slots_[order_[orderHead_]];
            const bool last = &s == target;
            if (!fw.plugged) {
                Complete(s, kUsbErrorDeviceNotConnected, 0);
            } else if (s.epoch != fw.epoch) {
                Complete(s, kUsbErrorOperationAborted, 0);
            } else if (s.stalled) {
                return;
            } else if (fw.timeoutCount > 0) {
                s.stalled = true;
                if (fw.timeoutCount != EmulatedCamera::kForever) --fw.timeoutCount;
                return;
            } else {
                u32 n = 0;
                if (!fw.ServeRead(s.buffer, s.length, &n, now, next)) return;
                Complete(s, kUsbOk, n);
            }
            if (last) return;
        }
    }

    void CancelPending(u32 error) {
        while (pendingCount_ > 0) Complete(slots_[order_[orderHead_]], error, 0);
    }

    std::shared_ptr<const EmulatedBus::Shared> bus_;
    std::shared_ptr<EmulatedCamera> cam_;
    std::shared_ptr<IHostHold> hold_;  // the camera held for this host while open
    UsbDeviceIdentity identity_;

    ControlState control_ = ControlState::Idle;
    UsbSetupPacket controlSetup_;
    u32 controlError_ = kUsbOk;
    u32 controlMoved_ = 0;

    std::array<Slot, kUsbMaxPendingReads> slots_{};
    std::array<u16, kUsbMaxPendingReads> order_{};
    int orderHead_ = 0;
    int pendingCount_ = 0;
    u32 serial_ = 0;
};

std::unique_ptr<IUsbBackend> MakeEmulatedBackend(std::shared_ptr<const EmulatedBus::Shared> bus) {
    return std::make_unique<EmulatedBackend>(std::move(bus));
}

}  // namespace qz::emu
