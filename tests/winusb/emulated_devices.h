#pragma once
// Emulated cameras plugged into the stand-in winusb.dll, so that the
// product's WinUSB backend reaches them through the WinUSB functions.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "emulator/emulated_camera.h"
#include "standin_source.h"

namespace qzstandin {

// What the connections to a device have in flight, counted at the camera.
struct TransferCounts {
    std::atomic<int> reads{0};     // image reads started and not finished
    std::atomic<int> maxReads{0};  // the most at once
    std::atomic<int> controls{0};  // control transfers started and not finished
    std::atomic<int> failedReads{0};
};

// One camera of an emulated bus as a device of the stand-in: attached when
// made, detached when it goes (every connection to it must be closed then).
class EmulatedDevice final : public IStandInDevice {
  public:
    EmulatedDevice(const qz::emu::EmulatedBus& bus, size_t position);
    ~EmulatedDevice();
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    // The stand-in's number of the device; 0 when it could not be attached.
    u32 Number() const { return number_; }
    qz::emu::EmulatedCamera& Camera() { return *camera_; }
    // Takes the camera off the bus; the connections made before stay dead.
    void Unplug();
    void Replug();
    // The device descriptor the device answers, cut to `bytes` (18: whole).
    void SetDescriptorLength(u32 bytes) { descriptorLength_ = bytes; }
    // The interface's endpoints; by default one bulk IN endpoint 0x81, the image's.
    void SetEndpoints(const std::vector<StandInEndpoint>& endpoints);
    QzStandInHandles Handles() const;
    TransferCounts& Counts() { return counts_; }
    // Called on the host's thread with each control transfer before the
    // camera gets it; a test holds the camera back with it. Empty: none.
    void SetBeforeControl(std::function<void(const UsbSetupPacket&)> hook);
    void BeforeControl(const UsbSetupPacket& setup);

    bool IsPresent() override;
    u32 Removals() override { return removals_; }
    const char* FriendlyName() override { return camera_->DriverName(); }
    u8 Address() override { return camera_->UsbAddress(); }
    u32 Connect(IUsbBackend** connection) override;
    void Disconnect(IUsbBackend* connection) override;
    u32 DeviceDescriptor(u8* out, u32 capacity) override;
    u32 Endpoints(StandInEndpoint* out, u32 capacity) override;

  private:
    const qz::emu::EmulatedBus& bus_;
    std::shared_ptr<qz::emu::EmulatedCamera> camera_;
    std::atomic<u32> removals_{0};
    std::atomic<u32> descriptorLength_{18};
    mutable std::mutex lock_;
    std::vector<StandInEndpoint> endpoints_;
    std::function<void(const UsbSetupPacket&)> beforeControl_;
    TransferCounts counts_;
    u32 number_ = 0;
};

// A bus of emulated cameras, each plugged into the stand-in.
struct EmulatedRack {
    // The cameras in QZ_EMULATED_CAMERAS form ("500D-C,36D-M@usb2").
    explicit EmulatedRack(const char* cameras, u32 framesPerSecond = 0);
    qz::emu::EmulatedBus bus;
    std::vector<std::unique_ptr<EmulatedDevice>> devices;
    bool Attached() const;
};

}  // namespace qzstandin
