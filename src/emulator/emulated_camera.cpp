// The emulated camera: its firmware's state at power-on, its identity on the
// bus and what tests read of its state. The firmware's requests, stream,
// faults and log have files of their own.
#include "emulator/emulated_camera.h"

#include "device/usb/usb_ids.h"
#include "emulator/emulator_internal.h"

namespace qz::emu {

EmulatedCamera::Impl::Impl(const CameraConfig& config, const ModelTraits& traits, u32 position,
                           u32 fps)
    : traits(traits),
      model(config.kind, config.scene),
      mono(qz::emu::IsMonochrome(config.kind)),
      fps(fps) {
    st.usePreset = true;
    st.presetIndex = 0;
    st.active = PresetGeometry(traits, 0);
    st.pending = st.active;
    st.frameRateValue = traits.defaultFrameRateValue;
    st.image.exposure = traits.defaultExposure;
    st.image.redGain = traits.defaultRed;
    st.image.greenGain = traits.defaultGreen;
    st.image.blueGain = traits.defaultBlue;
    st.image.monoGain = traits.defaultMonoGain;
    memory = InitialMemory(config, traits, position);
    log.resize(kLogCapacity);
    streamNext = Clock::now();
}

EmulatedCamera::EmulatedCamera(const CameraConfig& config, u32 position, u32 framesPerSecond)
    : config_(config),
      traits_(TraitsOf(config.kind)),
      position_(position),
      impl_(std::make_unique<Impl>(config, traits_, position, framesPerSecond)) {}

EmulatedCamera::~EmulatedCamera() = default;

u16 EmulatedCamera::VendorId() const { return kCameraVendorId; }
u16 EmulatedCamera::ProductId() const {
    return config_.kind == CameraKind::kUnregistered ? config_.productId : traits_.productId;
}
u16 EmulatedCamera::UsbRelease() const {
    if (traits_.usb3Family && config_.usb2Port) return 0x0210;
    return traits_.usbRelease;
}
u8 EmulatedCamera::UsbAddress() const { return static_cast<u8>(position_ + 1); }

std::string EmulatedCamera::HoldKey() const {
    static const char kHex[] = "0123456789abcdef";
    std::string key = "QZCamera-";
    const u16 product = ProductId();
    for (int shift = 12; shift >= 0; shift -= 4) key += kHex[(product >> shift) & 0xF];
    key += '-';
    if (!config_.serial.empty()) return key + config_.serial;
    const u32 n = (position_ + 1) % 10000;
    key += "QZEMU";
    for (u32 d = 1000; d > 0; d /= 10) key += static_cast<char>('0' + n / d % 10);
    return key;
}
const char* EmulatedCamera::DriverName() const {
    return config_.driverName.empty() ? DriverNameOf(config_.kind) : config_.driverName.c_str();
}
u16 EmulatedCamera::BulkMaxPacketSize() const {
    return (traits_.usb3Family && !config_.usb2Port) ? 1024 : 512;
}
bool EmulatedCamera::IsMonochrome() const { return qz::emu::IsMonochrome(config_.kind); }

FirmwareState EmulatedCamera::State() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->st;
}

std::array<u8, 256> EmulatedCamera::Memory() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->memory;
}

std::vector<u8> EmulatedCamera::ExpectedFrame() const {
    FrameGeometry g;
    ImageSettings s;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        g = impl_->st.active;
        s = impl_->st.image;
    }
    std::vector<u8> frame(static_cast<size_t>(g.FrameBytes()));
    impl_->model.Render(g, s, frame.data());
    return frame;
}

u64 EmulatedCamera::FramesStarted() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->framesStarted;
}

u64 EmulatedCamera::FramesCompleted() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->framesCompleted;
}

u32 EmulatedCamera::BulkTransferSize() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->bulkTransferSize;
}

void EmulatedCamera::SetFramesPerSecond(u32 fps) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->fps = fps;
    impl_->streamNext = Clock::now();
    impl_->cv.notify_all();
}

}  // namespace qz::emu
