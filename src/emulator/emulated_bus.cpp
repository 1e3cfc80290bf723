// The set of emulated cameras that backends count and open.
#include <cstdlib>
#include <mutex>

#include "emulator/emulated_camera.h"
#include "emulator/emulator_internal.h"

namespace qz::emu {

std::shared_ptr<EmulatedCamera> EmulatedBus::Shared::Plugged(u8 n) const {
    std::lock_guard<std::mutex> g(lock);
    u32 seen = 0;
    for (const auto& c : cameras) {
        if (!c->IsPlugged()) continue;
        if (seen == n) return c;
        ++seen;
    }
    return nullptr;
}

u8 EmulatedBus::Shared::PluggedCount() const {
    std::lock_guard<std::mutex> g(lock);
    u32 n = 0;
    for (const auto& c : cameras) n += c->IsPlugged() ? 1 : 0;
    return static_cast<u8>(n > 255 ? 255 : n);
}

EmulatedBus::EmulatedBus() : shared_(std::make_shared<Shared>()) {}
EmulatedBus::~EmulatedBus() = default;

void EmulatedBus::Configure(const std::vector<CameraConfig>& cameras) {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->cameras.clear();
    for (size_t i = 0; i < cameras.size(); ++i) {
        shared_->cameras.push_back(std::make_shared<EmulatedCamera>(cameras[i], static_cast<u32>(i),
                                                                    shared_->framesPerSecond));
    }
}

bool EmulatedBus::Configure(std::string_view list) {
    std::vector<CameraConfig> cameras;
    if (!ParseCameraList(list, &cameras)) return false;
    Configure(cameras);
    return true;
}

void EmulatedBus::ConfigureFromEnvironment() {
    SetFramesPerSecond(ParseFramesPerSecond(std::getenv("QZ_EMULATED_FPS")));
    const char* list = std::getenv("QZ_EMULATED_CAMERAS");
    std::vector<CameraConfig> cameras;
    if (list == nullptr) {
        cameras.push_back(CameraConfig{});
    } else {
        ParseCameraList(list, &cameras);  // items that do not parse are left out
    }
    const Scene scene = ParseScene(std::getenv("QZ_EMULATED_SCENE"));
    for (CameraConfig& c : cameras) c.scene = scene;
    Configure(cameras);
    std::vector<UnplugStep> steps;
    const char* unplug = std::getenv("QZ_EMULATED_UNPLUG");
    if (unplug && ParseUnplugSteps(unplug, &steps) && Size() > 0) {
        for (const UnplugStep& s : steps) Camera(0)->ScheduleUnplug(s.afterFrames, s.forMs);
    }
}

void EmulatedBus::SetFramesPerSecond(u32 fps) {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->framesPerSecond = fps;
    for (const auto& c : shared_->cameras) c->SetFramesPerSecond(fps);
}

void EmulatedBus::SetHostHold(std::shared_ptr<IHostHold> hold) {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->hold = std::move(hold);
}

bool EmulatedBus::HasHostHold() const {
    std::lock_guard<std::mutex> g(shared_->lock);
    return shared_->hold != nullptr;
}

u32 EmulatedBus::FramesPerSecond() const {
    std::lock_guard<std::mutex> g(shared_->lock);
    return shared_->framesPerSecond;
}

size_t EmulatedBus::Size() const {
    std::lock_guard<std::mutex> g(shared_->lock);
    return shared_->cameras.size();
}

std::shared_ptr<EmulatedCamera> EmulatedBus::Camera(size_t position) const {
    std::lock_guard<std::mutex> g(shared_->lock);
    return position < shared_->cameras.size() ? shared_->cameras[position] : nullptr;
}

u8 EmulatedBus::PluggedCount() const { return shared_->PluggedCount(); }

std::shared_ptr<EmulatedCamera> EmulatedBus::PluggedCamera(u8 n) const {
    return shared_->Plugged(n);
}

std::unique_ptr<IUsbBackend> EmulatedBus::CreateBackend() const {
    return MakeEmulatedBackend(shared_);
}

namespace {
std::mutex g_defaultBusLock;
EmulatedBus* g_defaultBus = nullptr;  // under g_defaultBusLock
}  // namespace

EmulatedBus& DefaultBus() {
    std::lock_guard<std::mutex> g(g_defaultBusLock);
    if (g_defaultBus == nullptr) {
        g_defaultBus = new EmulatedBus();
        g_defaultBus->ConfigureFromEnvironment();
    }
    return *g_defaultBus;
}

void ReleaseDefaultBus() {
    EmulatedBus* bus;
    {
        std::lock_guard<std::mutex> g(g_defaultBusLock);
        bus = g_defaultBus;
        g_defaultBus = nullptr;
    }
    delete bus;  // backends still holding cameras keep them alive
}

}  // namespace qz::emu
