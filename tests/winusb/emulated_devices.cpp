#include "emulated_devices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qzstandin {

namespace {

// The emulator's connection with what it has in flight counted.
class CountingBackend final : public IUsbBackend {
  public:
    CountingBackend(std::unique_ptr<IUsbBackend> inner, EmulatedDevice& device)
        : inner_(std::move(inner)), device_(device), counts_(device.Counts()) {}
    ~CountingBackend() override {
        counts_.reads -= reads_;
        if (control_) --counts_.controls;
    }

    u8 DeviceCount() override { return inner_->DeviceCount(); }
    u32 Open(u8 index) override { return inner_->Open(index); }
    void Close() override { inner_->Close(); }
    bool IsOpen() const override { return inner_->IsOpen(); }
    u32 Describe(u8 index, UsbDeviceIdentity* identity) override {
        return inner_->Describe(index, identity);
    }
    const UsbDeviceIdentity& Identity() const override { return inner_->Identity(); }
    u32 ResetPort() override { return inner_->ResetPort(); }

    u32 BeginControl(const UsbSetupPacket& setup, u8* data) override {
        device_.BeforeControl(setup);
        const u32 r = inner_->BeginControl(setup, data);
        if ((r == kUsbErrorIoPending || r == kUsbOk) && !control_.exchange(true))
            ++counts_.controls;
        return r;
    }
    UsbWaitResult WaitControl(u32 timeoutMs) override { return inner_->WaitControl(timeoutMs); }
    void AbortControl() override { inner_->AbortControl(); }
    u32 FinishControl(u32* transferred) override {
        const u32 r = inner_->FinishControl(transferred);
        if (control_.exchange(false)) --counts_.controls;
        return r;
    }

    u16 BulkMaxPacketSize() const override { return inner_->BulkMaxPacketSize(); }
    u32 SetBulkTransferSize(u32 bytes) override { return inner_->SetBulkTransferSize(bytes); }
    u32 BeginRead(u8* buffer, u32 length, UsbReadContext* context) override {
        const u32 r = inner_->BeginRead(buffer, length, context);
        if (r == kUsbErrorIoPending) {
            ++reads_;
            const int now = ++counts_.reads;
            int seen = counts_.maxReads;
            while (now > seen && !counts_.maxReads.compare_exchange_weak(seen, now)) {
            }
        }
        return r;
    }
    UsbWaitResult WaitRead(UsbReadContext context, u32 timeoutMs) override {
        return inner_->WaitRead(context, timeoutMs);
    }
    u32 FinishRead(UsbReadContext context, u32* bytes) override {
        const u32 r = inner_->FinishRead(context, bytes);
        if (r != kUsbErrorInvalidHandle) {
            --reads_;
            --counts_.reads;
            if (r != kUsbOk) ++counts_.failedReads;
        }
        return r;
    }
    u32 AbortReads() override { return inner_->AbortReads(); }

  private:
    std::unique_ptr<IUsbBackend> inner_;
    EmulatedDevice& device_;
    TransferCounts& counts_;
    std::atomic<int> reads_{0};
    std::atomic<bool> control_{false};
};

}  // namespace

EmulatedDevice::EmulatedDevice(const qz::emu::EmulatedBus& bus, size_t position)
    : bus_(bus), camera_(bus.Camera(position)) {
    StandInEndpoint image;
    image.pipeType = 2;
    image.address = 0x81;
    image.maxPacket = camera_ ? camera_->BulkMaxPacketSize() : 512;
    image.image = true;
    endpoints_.push_back(image);
    if (camera_ && StandIn().attach) number_ = StandIn().attach(this);
}

EmulatedDevice::~EmulatedDevice() {
    // The stand-in still calls a device with a connection open: going now
    // would leave it a dangling device.
    if (number_ != 0 && !StandIn().detach(number_)) {
        std::fputs("an emulated device went while a connection to it was open\n", stderr);
        std::abort();
    }
}

// The bus tells the driver of the change, as Plug and Play does: the device
// path goes and comes back.
void EmulatedDevice::Unplug() {
    ++removals_;
    camera_->Unplug();
    if (number_ != 0) StandIn().list(nullptr, 0);
}

void EmulatedDevice::Replug() {
    camera_->Replug();
    if (number_ != 0) StandIn().list(nullptr, 0);
}

void EmulatedDevice::SetEndpoints(const std::vector<StandInEndpoint>& endpoints) {
    std::lock_guard<std::mutex> g(lock_);
    endpoints_ = endpoints;
}

QzStandInHandles EmulatedDevice::Handles() const {
    QzStandInHandles h{};
    if (number_ != 0) StandIn().handles(number_, &h);
    return h;
}

void EmulatedDevice::SetBeforeControl(std::function<void(const UsbSetupPacket&)> hook) {
    std::lock_guard<std::mutex> g(lock_);
    beforeControl_ = std::move(hook);
}

void EmulatedDevice::BeforeControl(const UsbSetupPacket& setup) {
    std::function<void(const UsbSetupPacket&)> hook;
    {
        std::lock_guard<std::mutex> g(lock_);
        hook = beforeControl_;
    }
    if (hook) hook(setup);
}

bool EmulatedDevice::IsPresent() { return camera_->IsPlugged(); }

u32 EmulatedDevice::Connect(IUsbBackend** connection) {
    *connection = nullptr;
    // The bus opens cameras by their place among the plugged ones.
    const u8 plugged = bus_.PluggedCount();
    for (u8 n = 0; n < plugged; ++n) {
        if (bus_.PluggedCamera(n) != camera_) continue;
        std::unique_ptr<IUsbBackend> backend = bus_.CreateBackend();
        const u32 e = backend->Open(n);
        if (e != kUsbOk) return e;
        *connection = new CountingBackend(std::move(backend), *this);
        return kUsbOk;
    }
    return kUsbErrorDeviceNotConnected;
}

void EmulatedDevice::Disconnect(IUsbBackend* connection) { delete connection; }

u32 EmulatedDevice::DeviceDescriptor(u8* out, u32 capacity) {
    const u16 release = camera_->UsbRelease();
    const u16 vendor = camera_->VendorId();
    const u16 product = camera_->ProductId();
    const u8 d[18] = {18,
                      0x01,
                      static_cast<u8>(release),
                      static_cast<u8>(release >> 8),
                      0x00,
                      0x00,
                      0x00,
                      static_cast<u8>(release >= 0x0300 ? 9 : 64),  // bMaxPacketSize0
                      static_cast<u8>(vendor),
                      static_cast<u8>(vendor >> 8),
                      static_cast<u8>(product),
                      static_cast<u8>(product >> 8),
                      0x00,
                      0x01,
                      1,
                      2,
                      0,
                      1};
    const u32 n = std::min<u32>({capacity, descriptorLength_.load(), sizeof d});
    std::memcpy(out, d, n);
    return n;
}

u32 EmulatedDevice::Endpoints(StandInEndpoint* out, u32 capacity) {
    std::lock_guard<std::mutex> g(lock_);
    const u32 n = std::min<u32>(capacity, static_cast<u32>(endpoints_.size()));
    std::copy(endpoints_.begin(), endpoints_.begin() + n, out);
    return n;
}

EmulatedRack::EmulatedRack(const char* cameras, u32 framesPerSecond) {
    bus.SetFramesPerSecond(framesPerSecond);
    bus.Configure(cameras);
    for (size_t i = 0; i < bus.Size(); ++i)
        devices.push_back(std::make_unique<EmulatedDevice>(bus, i));
}

bool EmulatedRack::Attached() const {
    return !devices.empty() && std::all_of(devices.begin(), devices.end(),
                                           [](const auto& d) { return d->Number() != 0; });
}

}  // namespace qzstandin
