#pragma once
// Shared pieces of the camera channel and device tests: an emulated bus with
// one camera, a channel opened on it, a store-like mirror record, a concrete
// device class over CDeviceBase, and helpers that read the request log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device/channel/camera_channel.h"
#include "device/device_base.h"
#include "emulator/emulated_camera.h"
#include "settings/parameter_records.h"

namespace qz::test {

// The store's records that a channel mirrors into.
struct MirrorRecords {
    DeviceInfo info{};
    EffectInfo effects{};
};

// A label per logged request: "B4", "B0/0", "B0/2" (gains with their index),
// "reset".
inline std::string Label(const emu::LoggedRequest& r) {
    if (r.kind == emu::LoggedRequest::Kind::Reset) return "reset";
    char text[16];
    if (r.request == kRequestGains)
        std::snprintf(text, sizeof text, "%02X/%u", r.request, static_cast<unsigned>(r.index));
    else
        std::snprintf(text, sizeof text, "%02X", r.request);
    return text;
}

inline std::vector<std::string> Labels(const std::vector<emu::LoggedRequest>& log) {
    std::vector<std::string> out;
    for (const auto& r : log) out.push_back(Label(r));
    return out;
}

// Records each pause of a channel together with the position in the request
// log at which it happened, so a test sees pauses and requests in one order.
class PauseRecorder {
  public:
    explicit PauseRecorder(emu::EmulatedCamera* camera) : camera_(camera) {}
    std::function<void(int)> Function() {
        return [this](int ms) {
            std::lock_guard<std::mutex> guard(lock_);
            pauses_.push_back({camera_->RequestLog().size(), ms});
        };
    }
    // Requests and pauses ("pause 200") in the order they happened.
    std::vector<std::string> Merged() const {
        const auto log = camera_->RequestLog();
        std::vector<std::string> out;
        std::size_t p = 0;
        std::lock_guard<std::mutex> guard(lock_);
        for (std::size_t i = 0; i <= log.size(); ++i) {
            while (p < pauses_.size() && pauses_[p].position == i)
                out.push_back("pause " + std::to_string(pauses_[p++].ms));
            if (i < log.size()) out.push_back(Label(log[i]));
        }
        return out;
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> guard(lock_);
        return pauses_.size();
    }

  private:
    struct Pause {
        std::size_t position;
        int ms;
    };
    emu::EmulatedCamera* camera_;
    mutable std::mutex lock_;
    std::vector<Pause> pauses_;
};

// Opens instance 0 of a bus holding one camera of the given kind ("500D-C").
inline std::unique_ptr<CCameraChannel> OpenChannel(emu::EmulatedBus& bus) {
    auto channel = std::make_unique<CCameraChannel>(bus.CreateBackend());
    if (!channel->Open(0)) return nullptr;
    channel->UpdateMonochrome();
    return channel;
}

// A concrete device for the tests: the family and model operations do the
// least that lets the common code run. The sensor geometry can be set.
class TestDevice : public CDeviceBase {
  public:
    explicit TestDevice(CCameraChannel* channel) : CDeviceBase(channel) {}

    int GetCapability(CameraCapability*) override { return kResultNotSupported; }
    int GetResolutionPresets(ResolutionPreset*) override { return 0; }
    int ApplyStoredParameters() override {
        ++applyCalls;
        return channel->ApplyParameterBlock(&store.info, &store.effects, 0);
    }
    int AcquireContinuous() override { return 0; }
    int AcquireTriggered(int, u8*) override { return 0; }
    int AcquireOnDemand() override { return 0; }
    void UpdateTransferTimeout() override { ++timeoutUpdates; }
    int GetSensorGeometry(u32 geometry[kSensorGeometryFields]) override {
        if (!hasGeometry) return CDeviceBase::GetSensorGeometry(geometry);
        for (int i = 0; i < kSensorGeometryFields; ++i) geometry[i] = this->geometry[i];
        return 1;
    }

    // maxHeight, minHeight, sensorHeight, maxWidth, minWidth, sensorWidth, reserved
    void SetGeometry(u32 maxHeight, u32 minHeight, u32 maxWidth, u32 minWidth) {
        const u32 g[kSensorGeometryFields] = {maxHeight, minHeight, maxHeight, maxWidth,
                                              minWidth,  maxWidth,  1};
        for (int i = 0; i < kSensorGeometryFields; ++i) geometry[i] = g[i];
        hasGeometry = true;
    }

    MirrorRecords store;
    std::atomic<int> applyCalls{0};
    std::atomic<int> timeoutUpdates{0};  // bumped by whichever thread sets a value
    bool hasGeometry = false;
    u32 geometry[kSensorGeometryFields] = {};
};

// A default block as a 5-megapixel colour camera's store holds it.
inline DeviceInfo DefaultBlock500D() {
    DeviceInfo d{};
    d.speedLevel = 1;
    d.frameRateValue = 0;
    d.acquisitionMode = 0;
    d.usePreset = 1;
    d.SetPresetIndex(0);
    d.pixelType = 10;
    d.framesPerTrigger = 1;
    d.redGain = 21;
    d.greenGain = 16;
    d.blueGain = 22;
    d.monoGain = 8;
    d.exposureTime = 1943;
    d.aeTarget = 80;
    d.gamma = 1.0f;
    d.saturation = 128;
    return d;
}

// The 0.36-megapixel store's default block.
inline DeviceInfo DefaultBlock36D() {
    DeviceInfo d = DefaultBlock500D();
    d.frameRateValue = 190;
    d.SetPresetIndex(1);
    d.monoGain = 30;
    d.exposureTime = 479;
    return d;
}

}  // namespace qz::test
