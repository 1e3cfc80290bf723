// Helpers of the tests that open cameras through the model registry.
#include "store_test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "device/discovery/model_registry.h"

namespace qz::test {

namespace {

const char* const kValueNames[] = {
    CParameterStore::kVersionValue, CParameterStore::kDeviceInfoValue,
    CParameterStore::kEffectInfoValue, CParameterStore::kParameterTeamValue,
    CParameterStore::kTeamParameterValue};

std::string StorePath(StoreId id) { return std::string(kStoreRootKey) + StoreSubkey(id); }

class StoreKeyGuard : public ::testing::Environment {
  public:
    StoreKeyGuard() {
        // The stores exist (and have opened their keys) before we look.
        GetParameterStore(StoreId::k500DColor);
        for (int i = 0; i < kStoreCount; ++i) {
            const StoreId id = static_cast<StoreId>(i);
            for (const char* name : kValueNames) {
                std::vector<u8> value;
                if (ReadUserValue(StorePath(id), name, &value)) saved_[StorePath(id)][name] = value;
            }
        }
    }

    void TearDown() override {
        for (int i = 0; i < kStoreCount; ++i) {
            const StoreId id = static_cast<StoreId>(i);
            GetParameterStore(id).Save();  // closes the key: nothing more at exit
            const std::string path = StorePath(id);
            DeleteUserSettingsKey(path.c_str());
            auto key = OpenUserSettingsKey(path.c_str());
            if (key == nullptr) continue;
            for (const auto& [name, value] : saved_[path])
                key->SetValue(name.c_str(), value.data(), static_cast<u32>(value.size()));
        }
    }

  private:
    std::map<std::string, std::map<std::string, std::vector<u8>>> saved_;
};

}  // namespace

void GuardModuleStoreKeys() {
    static bool registered = [] {
        ::testing::AddGlobalTestEnvironment(new StoreKeyGuard);
        return true;
    }();
    (void)registered;
}

// Taken before the first test runs.
[[maybe_unused]] const bool g_keysGuarded = (GuardModuleStoreKeys(), true);

void ResetModuleStores() {
    for (int i = 0; i < kStoreCount; ++i)
        GetParameterStore(static_cast<StoreId>(i)).ResetToDefaults();
}

bool ReadUserValue(const std::string& path, const char* name, std::vector<u8>* out) {
    auto key = OpenUserSettingsKey(path.c_str());
    if (key == nullptr) return false;
    std::vector<u8> buffer(1024);
    u32 size = static_cast<u32>(buffer.size());
    if (!key->QueryValue(name, buffer.data(), &size)) return false;
    buffer.resize(size);
    *out = buffer;
    return true;
}

void UseCameras(const std::vector<qz::emu::CameraConfig>& cameras) {
    qz::emu::DefaultBus().Configure(cameras);
}

void UseCameras(const char* list) { ASSERT_TRUE(qz::emu::DefaultBus().Configure(list)) << list; }

std::shared_ptr<qz::emu::EmulatedCamera> Camera(size_t position) {
    return qz::emu::DefaultBus().Camera(position);
}

std::string Describe(const qz::emu::LoggedRequest& request) {
    if (request.kind == qz::emu::LoggedRequest::Kind::Reset)
        return request.accepted ? "reset" : "reset x";
    char text[64];
    std::snprintf(text, sizeof(text), "%02X v%u i%u (", request.request, request.value,
                  request.index);
    std::string out = text;
    if (!request.in()) {
        const auto payload = request.Payload();
        for (size_t i = 0; i < payload.size(); ++i) {
            std::snprintf(text, sizeof(text), i == 0 ? "%02X" : " %02X", payload[i]);
            out += text;
        }
    }
    out += ")";
    if (!request.accepted) out += " x";
    return out;
}

std::vector<std::string> Wire(const qz::emu::EmulatedCamera& camera) {
    std::vector<std::string> out;
    for (const auto& r : camera.RequestLog()) out.push_back(Describe(r));
    return out;
}

std::vector<std::string> WireOf(const qz::emu::EmulatedCamera& camera,
                                std::initializer_list<int> codes, bool withResets) {
    std::vector<std::string> out;
    for (const auto& r : camera.RequestLog()) {
        const bool reset = r.kind == qz::emu::LoggedRequest::Kind::Reset;
        if (reset ? withResets : std::find(codes.begin(), codes.end(), r.request) != codes.end())
            out.push_back(Describe(r));
    }
    return out;
}

void NoPauses(IDevice* device) {
    if (device != nullptr && Base(device)->channel)
        Base(device)->channel->SetPauseFunction([](int) {});
}

CameraStream::CameraStream(IDevice* device) : device_(device) {
    int w = 0, h = 0;
    device_->GetFrameSize(&w, &h);
    frameBytes_ = static_cast<size_t>((((w * 24 + 31) / 8) & ~3) * h);
    device_->BeginAcquisition();
    running_ = true;
    acquisition_ = std::thread([this] { device_->RunAcquisition(); });
    processing_ = std::thread([this] { device_->RunProcessing(OnFrame, this); });
}

CameraStream::~CameraStream() { Stop(); }

void CameraStream::Stop() {
    if (!running_) return;
    running_ = false;
    device_->StopAcquisition();
    acquisition_.join();
    processing_.join();
}

int CameraStream::OnFrame(const u8* bgr, void* context) {
    auto* s = static_cast<CameraStream*>(context);
    unsigned sum = 0;
    for (size_t i = 0; i < s->frameBytes_; ++i) sum += bgr[i];
    {
        std::lock_guard<std::mutex> guard(s->lock_);
        s->checksum_ += sum;
        ++s->frames_;
    }
    s->arrived_.notify_all();
    return 0;
}

int CameraStream::Frames() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

bool CameraStream::AwaitMoreFrames(int more) {
    std::unique_lock<std::mutex> guard(lock_);
    const int target = frames_ + more;
    return arrived_.wait_for(guard, std::chrono::seconds(60), [&] { return frames_ >= target; });
}

void CameraTest::SetUp() {
    GuardModuleStoreKeys();
    ResetModuleStores();
}

void CameraTest::TearDown() {
    for (IDevice* device : open_) device->Release();
    open_.clear();
    ResetModuleStores();
}

IDevice* CameraTest::Open(u8 key, int mode) {
    IDevice* device = OpenCameraDevice(key, mode);
    if (device != nullptr) {
        NoPauses(device);
        open_.push_back(device);
    }
    return device;
}

IDevice* CameraTest::OpenInitialized(u8 key, int mode) {
    IDevice* device = Open(key, mode);
    EXPECT_NE(device, nullptr);
    if (device == nullptr) return nullptr;
    EXPECT_EQ(device->Initialize(), 0);
    return device;
}

void CameraTest::Close(IDevice*& device) {
    auto it = std::find(open_.begin(), open_.end(), device);
    if (it != open_.end()) open_.erase(it);
    if (device != nullptr) device->Release();
    device = nullptr;
}

}  // namespace qz::test
