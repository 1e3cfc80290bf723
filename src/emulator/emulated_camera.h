#pragma once
// The camera emulator: cameras that answer the vendor requests, keep their
// memory and registers and stream raw frames in their family's bulk format, as
// the firmware does. Tests drive it through this API; the emulator builds take
// the process-wide set of cameras from QZ_EMULATED_CAMERAS / QZ_EMULATED_FPS.
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device/usb/usb_backend.h"
#include "emulator/test_chart.h"
#include "settings/qz_types.h"

namespace qz::emu {

enum class CameraKind : u8 {
    k500DColor,    // "500D-C": 5-megapixel USB 3.0 camera, Bayer
    k500DMono,     // "500D-M"
    k36DColor,     // "36D-C": 0.36-megapixel USB 2.0 camera, Bayer
    k36DMono,      // "36D-M"
    kUnregistered  // "pid:XXXX": the camera vendor's id with an unknown product
};

struct CameraConfig {
    CameraKind kind = CameraKind::k500DColor;
    u16 productId = 0;      // only for kUnregistered
    bool usb2Port = false;  // "@usb2": attached to a USB 2.0 port
    std::string
        driverName;      // when not empty, the driver's name of the instance instead of the kind's
    std::string serial;  // "#TEXT": the user data's serial text instead of one from the position
    Scene scene = Scene::kRamp;  // what the camera looks at
};

// Parses a comma-separated camera list ("500D-C,36D-M@usb2,pid:1234",
// "500D-C#SN0042" for a camera with serial text of its own, at most 15
// characters, so that it keeps it wherever it is plugged in). The
// empty text is an empty list. Items that do not parse are left out and make
// the result false.
bool ParseCameraList(std::string_view text, std::vector<CameraConfig>* out);
// Frames per second of continuous streaming from QZ_EMULATED_FPS text: a
// decimal number, 0 = as fast as reads are served; null or bad text gives 30.
u32 ParseFramesPerSecond(const char* text);
// Unplug steps of the first camera from QZ_EMULATED_UNPLUG text:
// "frames:ms[,frames:ms...]", each an EmulatedCamera::ScheduleUnplug. False
// (and nothing) on bad text.
struct UnplugStep {
    u64 afterFrames = 0;
    u32 forMs = 0;
};
bool ParseUnplugSteps(std::string_view text, std::vector<UnplugStep>* out);
constexpr u32 kDefaultFramesPerSecond = 30;

// Where the raw pixels of a frame come from on the sensor.
struct FrameGeometry {
    u32 x = 0, y = 0, width = 0, height = 0;
    bool binned = false;  // a preset whose binMode is not 0
    u64 FrameBytes() const { return static_cast<u64>(width) * height; }
};

// The register values the pixels depend on.
struct ImageSettings {
    u16 exposure = 0;
    u8 redGain = 0, greenGain = 0, blueGain = 0, monoGain = 0;
};

// What the camera of one kind is: fixed per model.
struct ModelTraits {
    u32 sensorWidth, sensorHeight;
    bool usb3Family;  // 16368-byte chunk format
    u16 productId;
    u16 usbRelease;       // on its own kind of port
    u16 defaultExposure;  // E0
    u8 defaultMonoGain;   // M0
    u8 defaultRed, defaultGreen, defaultBlue;
    u16 defaultFrameRateValue;
    // Frame-rate registers up to this one stream at the emulator's rate;
    // larger ones stretch the frame period, ten times at 1000.
    u16 fullRateFrameRateValue;
    u32 presetCount;
    const i32 (*presets)[5];  // x, y, width, height, binMode
    u32 defectCount;
    const u16 (*defects)[2];  // column, row
};
const ModelTraits& TraitsOf(CameraKind kind);
bool IsMonochrome(CameraKind kind);
const char* DriverNameOf(CameraKind kind);

// The fixed image model the raw pixels follow: a scene level per pixel, seen
// through the colour site's factor, the exposure and the gains, clipped at 255.
class ImageModel {
  public:
    explicit ImageModel(CameraKind kind, Scene scene = Scene::kRamp);
    Scene SceneKind() const { return scene_; }
    // The ramp's scene level of sensor pixel (X, Y) before gains and exposure.
    static u32 SceneLevel(u32 X, u32 Y) { return 16 * (((X / 64) + (Y / 64)) % 16) + 8; }
    // The raw value of sensor pixel (X, Y) in a frame of the whole sensor;
    // defect-table pixels read 255.
    u8 SensorPixel(u32 X, u32 Y, const ImageSettings& s) const;
    // The raw value of output pixel (i, j) of a frame of the given geometry.
    u8 FramePixel(const FrameGeometry& g, u32 i, u32 j, const ImageSettings& s) const;
    // Writes the whole frame (g.FrameBytes() bytes, row after row). The
    // chart's levels are laid out once per geometry and kept.
    void Render(const FrameGeometry& g, const ImageSettings& s, u8* out) const;

  private:
    struct ChartRaster;
    u8 ChartPixel(const FrameGeometry& g, u32 i, u32 j, const ImageSettings& s) const;
    void RenderChart(const FrameGeometry& g, const ImageSettings& s, u8* out) const;
    void RenderRamp(const FrameGeometry& g, const ImageSettings& s, u8* out) const;
    const ModelTraits& traits_;
    bool mono_;
    Scene scene_;
    std::shared_ptr<ChartRaster> chart_;  // shared by copies; locked inside
};

// One entry of a camera's request log.
struct LoggedRequest {
    enum class Kind : u8 { Control, Reset };
    Kind kind = Kind::Control;
    u8 requestType = 0;  // bmRequestType as received
    u8 request = 0;
    u16 value = 0;
    u16 index = 0;
    u16 length = 0;             // wLength
    std::array<u8, 64> data{};  // OUT: the payload; IN: the bytes returned (first 64)
    bool accepted = false;      // false: stalled, failed by injection, or a failed reset
    std::chrono::steady_clock::time_point time;
    bool in() const { return IsUsbDirectionIn(requestType); }
    std::vector<u8> Payload() const {
        return {data.begin(), data.begin() + (length < 64 ? length : 64)};
    }
};

// The firmware's settings as the requests left them.
struct FirmwareState {
    bool enabled = false;
    int acquisitionMode = 0;  // 0 continuous (0xB1), 1 triggered (0xB2)
    bool usePreset = true;
    u32 presetIndex = 0;
    FrameGeometry active;    // frames stream with this geometry
    FrameGeometry pending;   // set by 0xB4 / 0xBD; becomes active at the next reset
    u16 pixelTypeIndex = 0;  // wIndex of the last 0xA6
    u16 speedCode = 0;       // wIndex of the last 0xB5
    u16 frameRateValue = 0;
    ImageSettings image;
};

class EmulatedCamera {
  public:
    static constexpr u32 kForever = 0xFFFFFFFFu;
    static constexpr size_t kLogCapacity = 4096;  // oldest entries go when full

    EmulatedCamera(const CameraConfig& config, u32 position, u32 framesPerSecond);
    ~EmulatedCamera();
    EmulatedCamera(const EmulatedCamera&) = delete;
    EmulatedCamera& operator=(const EmulatedCamera&) = delete;

    // ---- identity ----
    const CameraConfig& Config() const { return config_; }
    CameraKind Kind() const { return config_.kind; }
    const ModelTraits& Traits() const { return traits_; }
    u32 Position() const { return position_; }
    u16 VendorId() const;
    u16 ProductId() const;
    u16 UsbRelease() const;
    u8 UsbAddress() const;
    const char* DriverName() const;
    u16 BulkMaxPacketSize() const;
    bool IsMonochrome() const;

    // ---- state ----
    FirmwareState State() const;
    std::array<u8, 256> Memory() const;
    // The frame the camera streams now, rendered (its size is the active geometry's).
    std::vector<u8> ExpectedFrame() const;
    u64 FramesStarted() const;     // frames whose first bytes were sent
    u64 FramesCompleted() const;   // frames whose last bytes were sent
    u32 BulkTransferSize() const;  // driver transfer size last set by a host
    void SetFramesPerSecond(u32 fps);

    // ---- request log ----
    std::vector<LoggedRequest> RequestLog() const;
    // Only control requests with this code (and their order).
    std::vector<LoggedRequest> RequestsWithCode(u8 code) const;
    size_t CountRequests(u8 code) const;
    size_t CountResets() const;
    void ClearRequestLog();

    // ---- faults ----
    // The next `count` control requests (only those with `code`, when given) fail.
    void FailControlRequests(u32 count, int code = -1);
    // The next `count` control requests get no answer until the host aborts them.
    void HangControlRequests(u32 count);
    // The next `count` IN requests (only those with `code`, when given) send
    // at most `bytes` bytes of their reply and still complete: a short reply
    // is a legal transfer, the bytes after it stay as the host left them.
    void ShortenControlReplies(u32 count, u32 bytes, int code = -1);
    // The next `count` reads (kForever: until cleared) receive nothing and end
    // only when aborted.
    void SetBulkTimeouts(u32 count);
    void ClearBulkTimeouts();
    // The next read receives a stray transfer of `bytes` bytes before the stream goes on.
    void InjectStrayRead(u32 bytes);
    // The data of the next read (a USB 3.0 chunk, a USB 2.0 read's share) is lost.
    void DropNextRead();
    // Unplugged: every request and read fails, opening fails, the device is not
    // counted. Replugged: the same camera with its settings is back.
    void Unplug();
    void Replug();
    bool IsPlugged() const;
    // Unplugs the camera once it has sent `afterFrames` more frames and
    // replugs it `forMs` later (when a host next reaches for it, as hosts
    // keep doing while it is away). Steps queue up: each counts its frames
    // from the end of the one before.
    void ScheduleUnplug(u64 afterFrames, u32 forMs);

  private:
    friend class EmulatedBackend;
    class Impl;
    CameraConfig config_;
    const ModelTraits& traits_;
    u32 position_;
    std::unique_ptr<Impl> impl_;
};

// A set of cameras on a bus, in list order. Backends created from it count and
// open its plugged cameras, each camera by one backend at a time.
class EmulatedBus {
  public:
    EmulatedBus();
    ~EmulatedBus();
    // Replaces the cameras (devices open on the old ones keep them, detached).
    void Configure(const std::vector<CameraConfig>& cameras);
    // Parses the list as QZ_EMULATED_CAMERAS; false (and nothing changed) on bad text.
    bool Configure(std::string_view list);
    // QZ_EMULATED_CAMERAS (unset: one 500D-C), QZ_EMULATED_FPS and
    // QZ_EMULATED_SCENE (unset: the ramp) and QZ_EMULATED_UNPLUG.
    void ConfigureFromEnvironment();
    // Frame rate of the cameras configured from now on and of the present ones.
    void SetFramesPerSecond(u32 fps);
    u32 FramesPerSecond() const;
    size_t Size() const;
    std::shared_ptr<EmulatedCamera> Camera(size_t position) const;
    u8 PluggedCount() const;
    std::shared_ptr<EmulatedCamera> PluggedCamera(u8 n) const;
    std::unique_ptr<IUsbBackend> CreateBackend() const;

    struct Shared;  // the emulator's own

  private:
    std::shared_ptr<Shared> shared_;
};

// The process-wide bus behind CreateDefaultUsbBackend() in emulator builds;
// configured from the environment on first use.
EmulatedBus& DefaultBus();
// Frees the process-wide bus and its cameras (the module is unloaded); the
// next DefaultBus() makes and configures a new one.
void ReleaseDefaultBus();

}  // namespace qz::emu
