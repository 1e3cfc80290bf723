#pragma once
// Pieces of the emulator shared between its own files.
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "emulator/emulated_camera.h"

namespace qz::emu {

using Clock = std::chrono::steady_clock;

struct EmulatedBus::Shared {
    mutable std::mutex lock;
    std::vector<std::shared_ptr<EmulatedCamera>> cameras;
    u32 framesPerSecond = kDefaultFramesPerSecond;

    std::shared_ptr<EmulatedCamera> Plugged(u8 n) const;
    u8 PluggedCount() const;
};

std::unique_ptr<IUsbBackend> MakeEmulatedBackend(std::shared_ptr<const EmulatedBus::Shared> bus);

inline bool SameGeometry(const FrameGeometry& a, const FrameGeometry& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.binned == b.binned;
}

inline bool SameSettings(const ImageSettings& a, const ImageSettings& b) {
    return a.exposure == b.exposure && a.redGain == b.redGain && a.greenGain == b.greenGain &&
           a.blueGain == b.blueGain && a.monoGain == b.monoGain;
}

inline FrameGeometry PresetGeometry(const ModelTraits& t, u32 index) {
    FrameGeometry g;
    g.x = static_cast<u32>(t.presets[index][0]);
    g.y = static_cast<u32>(t.presets[index][1]);
    g.width = static_cast<u32>(t.presets[index][2]);
    g.height = static_cast<u32>(t.presets[index][3]);
    g.binned = t.presets[index][4] != 0;
    return g;
}

// The camera's memory as it leaves the factory (camera_memory.cpp).
std::array<u8, 256> InitialMemory(const CameraConfig& config, const ModelTraits& traits,
                                  u32 position);

// The firmware of one camera: its state, guarded by m, and what the requests,
// the stream and the injected faults do to it (control_requests.cpp,
// bulk_stream.cpp, fault_injection.cpp, request_log.cpp).
class EmulatedCamera::Impl {
  public:
    Impl(const CameraConfig& config, const ModelTraits& traits, u32 position, u32 fps);

    const ModelTraits& traits;
    ImageModel model;
    bool mono;

    mutable std::mutex m;
    std::condition_variable cv;
    FirmwareState st;
    std::array<u8, 256> memory{};

    std::vector<LoggedRequest> log;
    size_t logStart = 0, logCount = 0;

    u32 failCount = 0;
    int failCode = -1;
    u32 hangCount = 0;
    u32 shortCount = 0;
    u32 shortBytes = 0;
    int shortCode = -1;
    u32 timeoutCount = 0;
    u32 strayPending = 0;
    bool dropNext = false;
    bool plugged = true;
    // A host has the device open; the driver lets only one at a time.
    bool open = false;
    // Scheduled unplugs: the step in force (counting from unplugFrom), then
    // the replug when it is due.
    std::vector<UnplugStep> unplugSteps;
    u64 unplugFrom = 0;
    bool replugDue = false;
    Clock::time_point replugAt;

    u32 fps;
    Clock::time_point streamNext;
    u32 pendingCommands = 0;
    u64 epoch = 0;  // a reset or unplug ends every read started before

    bool frameActive = false;
    FrameGeometry frameGeom;
    u32 frameBytes = 0;
    u32 chunkIndex = 0, chunkCount = 0;
    u32 chunkImageStart = 0, chunkImageLen = 0;
    u32 transferLen = 0, transferOff = 0;
    bool framePad = false;
    u32 strayRemaining = 0;

    std::vector<u8> cache;
    FrameGeometry cacheGeom;
    ImageSettings cacheSettings;
    bool cacheValid = false;

    u64 framesStarted = 0, framesCompleted = 0;
    u32 bulkTransferSize = 0;

    // ---- request log
    LoggedRequest& NewLogEntry();
    void LogControl(const UsbSetupPacket& setup, const u8* data, bool accepted);

    // ---- control requests
    // Executes one request; kUsbOk or the stall.
    u32 Execute(const UsbSetupPacket& s, u8* data, u32* transferred);
    u32 HandleControl(const UsbSetupPacket& s, u8* data, u32* transferred);
    u32 Reset();

    // ---- bulk stream
    void DropFrame();
    void SetupChunk();
    // The time between frames of continuous streaming (zero: as fast as
    // reads are served), from the emulator's rate, the frame-rate register
    // and the speed level.
    Clock::duration StreamPeriod() const;
    // Starts the next frame when the camera would send one now.
    bool StartFrame(Clock::time_point now, Clock::time_point* next);
    void CopyTransfer(u8* out, u32 n);
    // Gives one read its data when the camera has some to send by `now`. A
    // read ends with the transfer it is in (the camera's short packet) or
    // when it is full.
    bool ServeRead(u8* buffer, u32 length, u32* received, Clock::time_point now,
                   Clock::time_point* next);

    // ---- unplugging
    void GoAway();
    void ComeBack();
    // A frame was sent: the scheduled unplug may be due.
    void FrameSent();
    // A host reaches for the camera: a scheduled replug that is due happens.
    void Tick();
};

}  // namespace qz::emu
