// The emulated camera's firmware: vendor requests, camera memory, the image
// model and the bulk stream in the family's format.
#include "emulator/emulated_camera.h"

#include <algorithm>
#include <cstring>

#include "device/usb_ids.h"
#include "emulator/emulator_internal.h"

namespace qz::emu {

using Clock = std::chrono::steady_clock;

namespace {

constexpr u32 kChunkImageBytes = 16368;  // image bytes per USB 3.0 chunk
constexpr u32 kChunkTrailerBytes = 12;   // non-image bytes after chunk 0's image bytes
constexpr u8 kPadByte = 0x00;
constexpr u8 kStrayByte = 0xC3;

enum class Site : u8 { Red, Green, Blue };

Site SiteOf(u32 X, u32 Y) {
    if ((Y & 1) == 0) return (X & 1) == 0 ? Site::Green : Site::Red;
    return (X & 1) == 0 ? Site::Blue : Site::Green;
}

u8 ColourValue(u32 level, Site site, const ImageSettings& s, u16 e0) {
    u64 k, g;
    switch (site) {
        case Site::Red:
            k = 75;
            g = s.redGain;
            break;
        case Site::Green:
            k = 100;
            g = s.greenGain;
            break;
        default:
            k = 50;
            g = s.blueGain;
            break;
    }
    const u64 v = static_cast<u64>(level) * k * s.exposure * g / (100ull * e0 * 16ull);
    return static_cast<u8>(std::min<u64>(v, 255));
}

u8 MonoValue(u32 level, const ImageSettings& s, u16 e0, u8 m0) {
    const u64 v = static_cast<u64>(level) * s.exposure * s.monoGain / (static_cast<u64>(e0) * m0);
    return static_cast<u8>(std::min<u64>(v, 255));
}

// Sensor coordinates of output pixel (i, j).
void SensorOf(const FrameGeometry& g, u32 i, u32 j, u32* X, u32* Y) {
    if (g.binned) {
        *X = g.x + 4 * (i / 2) + i % 2;
        *Y = g.y + 4 * (j / 2) + j % 2;
    } else {
        *X = g.x + i;
        *Y = g.y + j;
    }
}

bool SameGeometry(const FrameGeometry& a, const FrameGeometry& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.binned == b.binned;
}

bool SameSettings(const ImageSettings& a, const ImageSettings& b) {
    return a.exposure == b.exposure && a.redGain == b.redGain && a.greenGain == b.greenGain &&
           a.blueGain == b.blueGain && a.monoGain == b.monoGain;
}

FrameGeometry PresetGeometry(const ModelTraits& t, u32 index) {
    FrameGeometry g;
    g.x = static_cast<u32>(t.presets[index][0]);
    g.y = static_cast<u32>(t.presets[index][1]);
    g.width = static_cast<u32>(t.presets[index][2]);
    g.height = static_cast<u32>(t.presets[index][3]);
    g.binned = t.presets[index][4] != 0;
    return g;
}

}  // namespace

// ---------------------------------------------------------------- image model

ImageModel::ImageModel(CameraKind kind)
    : kind_(kind), traits_(TraitsOf(kind)), mono_(IsMonochrome(kind)) {}

u8 ImageModel::SensorPixel(u32 X, u32 Y, const ImageSettings& s) const {
    for (u32 d = 0; d < traits_.defectCount; ++d) {
        if (traits_.defects[d][0] == X && traits_.defects[d][1] == Y) return 255;
    }
    const u32 level = SceneLevel(X, Y);
    if (mono_) return MonoValue(level, s, traits_.defaultExposure, traits_.defaultMonoGain);
    return ColourValue(level, SiteOf(X, Y), s, traits_.defaultExposure);
}

u8 ImageModel::FramePixel(const FrameGeometry& g, u32 i, u32 j, const ImageSettings& s) const {
    u32 X, Y;
    SensorOf(g, i, j, &X, &Y);
    if (!g.binned) return SensorPixel(X, Y, s);
    const u32 level = SceneLevel(X, Y);
    if (mono_) return MonoValue(level, s, traits_.defaultExposure, traits_.defaultMonoGain);
    return ColourValue(level, SiteOf(X, Y), s, traits_.defaultExposure);
}

void ImageModel::Render(const FrameGeometry& g, const ImageSettings& s, u8* out) const {
    // The scene has 16 levels, so each colour site has 16 possible values.
    u8 table[3][16];
    for (u32 k = 0; k < 16; ++k) {
        const u32 level = 16 * k + 8;
        if (mono_) {
            const u8 v = MonoValue(level, s, traits_.defaultExposure, traits_.defaultMonoGain);
            table[0][k] = table[1][k] = table[2][k] = v;
        } else {
            table[0][k] = ColourValue(level, Site::Red, s, traits_.defaultExposure);
            table[1][k] = ColourValue(level, Site::Green, s, traits_.defaultExposure);
            table[2][k] = ColourValue(level, Site::Blue, s, traits_.defaultExposure);
        }
    }
    for (u32 j = 0; j < g.height; ++j) {
        u8* row = out + static_cast<u64>(j) * g.width;
        u32 X0, Y;
        SensorOf(g, 0, j, &X0, &Y);
        const u32 yBlock = Y / 64;
        for (u32 i = 0; i < g.width; ++i) {
            const u32 X = g.binned ? g.x + 4 * (i / 2) + i % 2 : g.x + i;
            row[i] = table[static_cast<int>(SiteOf(X, Y))][(X / 64 + yBlock) % 16];
        }
    }
    if (!g.binned) {
        for (u32 d = 0; d < traits_.defectCount; ++d) {
            const u32 X = traits_.defects[d][0], Y = traits_.defects[d][1];
            if (X >= g.x && X < g.x + g.width && Y >= g.y && Y < g.y + g.height) {
                out[static_cast<u64>(Y - g.y) * g.width + (X - g.x)] = 255;
            }
        }
    }
}

// ------------------------------------------------------------------ firmware

class EmulatedCamera::Impl {
  public:
    Impl(const CameraConfig& config, const ModelTraits& traits, u32 position, u32 fps)
        : traits(traits), model(config.kind), mono(qz::emu::IsMonochrome(config.kind)), fps(fps) {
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
        memory.fill(0);
        // User data: "QZEMU" and four digits of the position + 1, as UTF-16LE.
        char text[10];
        const u32 n = (position + 1) % 10000;
        std::memcpy(text, "QZEMU", 5);
        text[5] = static_cast<char>('0' + n / 1000);
        text[6] = static_cast<char>('0' + n / 100 % 10);
        text[7] = static_cast<char>('0' + n / 10 % 10);
        text[8] = static_cast<char>('0' + n % 10);
        for (int i = 0; i < 9; ++i) memory[2 * i] = static_cast<u8>(text[i]);
        // A camera of its own serial text keeps it on any port.
        if (!config.serial.empty()) {
            std::fill(memory.begin(), memory.begin() + 32, u8{0});
            for (size_t i = 0; i < config.serial.size() && i < 15; ++i)
                memory[2 * i] = static_cast<u8>(config.serial[i]);
        }
        // Defect table from address 32, closed by four 0xFF bytes.
        u32 a = 32;
        for (u32 d = 0; d < traits.defectCount; ++d) {
            memory[a++] = static_cast<u8>(traits.defects[d][0] & 0xFF);
            memory[a++] = static_cast<u8>(traits.defects[d][0] >> 8);
            memory[a++] = static_cast<u8>(traits.defects[d][1] & 0xFF);
            memory[a++] = static_cast<u8>(traits.defects[d][1] >> 8);
        }
        for (int i = 0; i < 4; ++i) memory[a++] = 0xFF;
        log.resize(kLogCapacity);
        streamNext = Clock::now();
    }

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
    u32 timeoutCount = 0;
    u32 strayPending = 0;
    bool dropNext = false;
    bool plugged = true;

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

    LoggedRequest& NewLogEntry() {
        size_t slot;
        if (logCount < log.size()) {
            slot = (logStart + logCount) % log.size();
            ++logCount;
        } else {
            slot = logStart;
            logStart = (logStart + 1) % log.size();
        }
        LoggedRequest& e = log[slot];
        e = LoggedRequest{};
        e.time = Clock::now();
        return e;
    }

    void LogControl(const UsbSetupPacket& setup, const u8* data, bool accepted) {
        LoggedRequest& e = NewLogEntry();
        e.kind = LoggedRequest::Kind::Control;
        e.requestType = setup.requestType;
        e.request = setup.request;
        e.value = setup.value;
        e.index = setup.index;
        e.length = setup.length;
        e.accepted = accepted;
        if (data) std::memcpy(e.data.data(), data, std::min<size_t>(setup.length, e.data.size()));
    }

    void DropFrame() {
        frameActive = false;
        transferLen = transferOff = 0;
    }

    // Executes one request; kUsbOk or the stall.
    u32 Execute(const UsbSetupPacket& s, u8* data, u32* transferred) {
        const bool in = IsUsbDirectionIn(s.requestType);
        const bool vendorToDevice = (s.requestType & 0x7F) == 0x40;
        if (!vendorToDevice) return kUsbErrorGenFailure;
        auto out = [&](u16 length) { return !in && s.length == length; };
        switch (s.request) {
            case 0xA4:  // frame restart
                if (!out(0)) break;
                DropFrame();
                return kUsbOk;
            case 0xA5:
                if (!out(2)) break;
                st.frameRateValue = static_cast<u16>(data[0] | (data[1] << 8));
                return kUsbOk;
            case 0xA6:
                if (!out(0) || s.index > 1) break;
                st.pixelTypeIndex = s.index;
                return kUsbOk;
            case 0xB0:
                if (s.index == 0 && out(3) && !mono) {
                    st.image.redGain = data[0];
                    st.image.greenGain = data[1];
                    st.image.blueGain = data[2];
                    return kUsbOk;
                }
                if (s.index == 2 && out(2) && mono) {
                    st.image.monoGain = data[0];
                    return kUsbOk;
                }
                break;
            case 0xB1:
            case 0xB2:
                if (!out(0)) break;
                st.acquisitionMode = s.request == 0xB1 ? 0 : 1;
                DropFrame();
                pendingCommands = 0;
                streamNext = Clock::now();
                return kUsbOk;
            case 0xB3:  // one frame now, in continuous mode
                if (!out(0)) break;
                if (st.acquisitionMode == 0) {
                    DropFrame();
                    streamNext = Clock::now();
                }
                return kUsbOk;
            case 0xB4:
                if (!out(0) || s.index >= traits.presetCount) break;
                st.usePreset = true;
                st.presetIndex = s.index;
                st.pending = PresetGeometry(traits, s.index);
                return kUsbOk;
            case 0xB5:
                if (!out(0) || s.index > 3) break;
                st.speedCode = s.index;
                return kUsbOk;
            case 0xB6:
                if (!in || s.length != 10 || s.index != 9) break;
                std::memset(data, 0, 10);
                data[0] = static_cast<u8>(st.image.exposure >> 8);
                data[1] = static_cast<u8>(st.image.exposure & 0xFF);
                *transferred = 10;
                return kUsbOk;
            case 0xB7:
                if (!out(0) || s.index != 9) break;
                st.image.exposure = s.value;
                return kUsbOk;
            case 0xB8:  // software trigger
                if (!out(0)) break;
                if (st.acquisitionMode == 1) ++pendingCommands;
                return kUsbOk;
            case 0xB9:
                if (!out(1) || data[0] > 1) break;
                st.enabled = data[0] == 1;
                if (!st.enabled) DropFrame();
                return kUsbOk;
            case 0xBD: {
                if (!out(8)) break;
                const u32 y = static_cast<u32>(data[0] << 8 | data[1]);
                const u32 h = static_cast<u32>(data[2] << 8 | data[3]) + 1;
                const u32 x = static_cast<u32>(data[4] << 8 | data[5]);
                const u32 w = static_cast<u32>(data[6] << 8 | data[7]) + 1;
                if (x + w > traits.sensorWidth || y + h > traits.sensorHeight) break;
                st.usePreset = false;
                st.pending = FrameGeometry{x, y, w, h, false};
                return kUsbOk;
            }
            case 0xBE:
                if (in || s.length < 1 || s.length > 32) break;
                std::memcpy(memory.data(), data, s.length);
                return kUsbOk;
            case 0xBF:
                if (!in || s.length < 1 || s.length > 64 || s.index + s.length > 256u) break;
                std::memcpy(data, memory.data() + s.index, s.length);
                *transferred = s.length;
                return kUsbOk;
            default:
                break;
        }
        return kUsbErrorGenFailure;
    }

    u32 HandleControl(const UsbSetupPacket& s, u8* data, u32* transferred) {
        *transferred = 0;
        if (!plugged) return kUsbErrorDeviceNotConnected;
        if (failCount > 0 && (failCode < 0 || failCode == s.request)) {
            if (failCount != kForever) --failCount;
            LogControl(s, IsUsbDirectionIn(s.requestType) ? nullptr : data, false);
            return kUsbErrorGenFailure;
        }
        if (s.length != 0 && data == nullptr) return kUsbErrorInvalidParameter;
        const u32 error = Execute(s, data, transferred);
        if (error == kUsbOk && !IsUsbDirectionIn(s.requestType)) *transferred = s.length;
        LogControl(s, data, error == kUsbOk);
        cv.notify_all();
        return error;
    }

    u32 Reset() {
        if (!plugged) return kUsbErrorDeviceNotConnected;
        LoggedRequest& e = NewLogEntry();
        e.kind = LoggedRequest::Kind::Reset;
        e.accepted = true;
        ++epoch;
        DropFrame();
        strayRemaining = 0;
        pendingCommands = 0;
        st.active = st.pending;
        streamNext = Clock::now();
        cv.notify_all();
        return kUsbOk;
    }

    void SetupChunk() {
        if (traits.usb3Family) {
            chunkImageStart = chunkIndex * kChunkImageBytes;
            chunkImageLen =
                std::min(frameBytes, chunkImageStart + kChunkImageBytes) - chunkImageStart;
            transferLen = chunkImageLen;
            if (chunkIndex == 0) transferLen += kChunkTrailerBytes;
            if (chunkIndex + 1 == chunkCount && framePad) transferLen += 1;
        } else {
            chunkImageStart = 0;
            chunkImageLen = frameBytes;
            transferLen = frameBytes;
        }
        transferOff = 0;
    }

    // Starts the next frame when the camera would send one now.
    bool StartFrame(Clock::time_point now, Clock::time_point* next) {
        if (!st.enabled) return false;
        if (st.acquisitionMode == 0) {
            if (fps > 0) {
                const auto period = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::nanoseconds(1000000000ll / fps));
                if (now < streamNext) {
                    *next = std::min(*next, streamNext);
                    return false;
                }
                const auto base = (now - streamNext < period) ? streamNext : now;
                streamNext = base + period;
            }
        } else {
            if (pendingCommands == 0) return false;
            --pendingCommands;
        }
        frameGeom = st.active;
        const u64 bytes = frameGeom.FrameBytes();
        if (bytes == 0) return false;
        frameBytes = static_cast<u32>(bytes);
        if (!cacheValid || !SameGeometry(cacheGeom, frameGeom) ||
            !SameSettings(cacheSettings, st.image)) {
            if (cache.size() < frameBytes) cache.resize(frameBytes);
            model.Render(frameGeom, st.image, cache.data());
            cacheGeom = frameGeom;
            cacheSettings = st.image;
            cacheValid = true;
            // The frame leaves once its image is there, and the next follows
            // a period after it: a sensor re-armed after a change keeps its
            // rhythm from then on rather than hurrying to catch up.
            if (st.acquisitionMode == 0 && fps > 0)
                streamNext = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::nanoseconds(1000000000ll / fps));
        }
        if (traits.usb3Family) {
            chunkCount = (frameBytes + kChunkImageBytes - 1) / kChunkImageBytes;
            const u32 r = frameBytes % kChunkImageBytes;
            framePad = r != 0 &&
                       (r + (frameBytes < kChunkImageBytes ? kChunkTrailerBytes : 0)) % 1024 == 0;
        } else {
            chunkCount = 1;
            framePad = false;
        }
        chunkIndex = 0;
        SetupChunk();
        frameActive = true;
        ++framesStarted;
        return true;
    }

    void CopyTransfer(u8* out, u32 n) {
        u32 off = transferOff;
        const u32 end = off + n;
        if (off < chunkImageLen) {
            const u32 k = std::min(end, chunkImageLen) - off;
            std::memcpy(out, cache.data() + chunkImageStart + off, k);
            out += k;
            off += k;
        }
        for (; off < end; ++off) {
            const u32 t = off - chunkImageLen;
            u8 b = kPadByte;
            if (chunkIndex == 0 && t < kChunkTrailerBytes) {
                const u32 serial = static_cast<u32>(framesStarted);
                const u8 trailer[kChunkTrailerBytes] = {'Q',
                                                        'Z',
                                                        static_cast<u8>(serial),
                                                        static_cast<u8>(serial >> 8),
                                                        static_cast<u8>(serial >> 16),
                                                        static_cast<u8>(serial >> 24),
                                                        static_cast<u8>(frameGeom.width),
                                                        static_cast<u8>(frameGeom.width >> 8),
                                                        static_cast<u8>(frameGeom.height),
                                                        static_cast<u8>(frameGeom.height >> 8),
                                                        0xEE,
                                                        0xEE};
                b = trailer[t];
            }
            *out++ = b;
        }
        transferOff = end;
        if (transferOff == transferLen) {
            ++chunkIndex;
            if (chunkIndex == chunkCount) {
                frameActive = false;
                ++framesCompleted;
            } else {
                SetupChunk();
            }
        }
    }

    // Gives one read its data when the camera has some to send by `now`. A
    // read ends with the transfer it is in (the camera's short packet) or
    // when it is full.
    bool ServeRead(u8* buffer, u32 length, u32* received, Clock::time_point now,
                   Clock::time_point* next) {
        for (;;) {
            if (strayPending > 0 && strayRemaining == 0) {
                strayRemaining = strayPending;
                strayPending = 0;
            }
            u32 n;
            if (strayRemaining > 0) {
                n = std::min(length, strayRemaining);
                std::memset(buffer, kStrayByte, n);
                strayRemaining -= n;
            } else {
                if (!frameActive && !StartFrame(now, next)) return false;
                n = std::min(length, transferLen - transferOff);
                CopyTransfer(buffer, n);
            }
            if (dropNext) {
                dropNext = false;
                continue;
            }
            *received = n;
            return true;
        }
    }
};

// -------------------------------------------------------------------- camera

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

std::vector<LoggedRequest> EmulatedCamera::RequestLog() const {
    std::lock_guard<std::mutex> g(impl_->m);
    std::vector<LoggedRequest> out;
    out.reserve(impl_->logCount);
    for (size_t i = 0; i < impl_->logCount; ++i) {
        out.push_back(impl_->log[(impl_->logStart + i) % impl_->log.size()]);
    }
    return out;
}

std::vector<LoggedRequest> EmulatedCamera::RequestsWithCode(u8 code) const {
    std::vector<LoggedRequest> all = RequestLog();
    std::vector<LoggedRequest> out;
    for (const LoggedRequest& e : all) {
        if (e.kind == LoggedRequest::Kind::Control && e.request == code) out.push_back(e);
    }
    return out;
}

size_t EmulatedCamera::CountRequests(u8 code) const { return RequestsWithCode(code).size(); }

size_t EmulatedCamera::CountResets() const {
    std::vector<LoggedRequest> all = RequestLog();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const LoggedRequest& e) {
        return e.kind == LoggedRequest::Kind::Reset;
    }));
}

void EmulatedCamera::ClearRequestLog() {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->logStart = impl_->logCount = 0;
}

void EmulatedCamera::FailControlRequests(u32 count, int code) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->failCount = count;
    impl_->failCode = code;
}

void EmulatedCamera::HangControlRequests(u32 count) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->hangCount = count;
}

void EmulatedCamera::SetBulkTimeouts(u32 count) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->timeoutCount = count;
    impl_->cv.notify_all();
}

void EmulatedCamera::ClearBulkTimeouts() { SetBulkTimeouts(0); }

void EmulatedCamera::InjectStrayRead(u32 bytes) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->strayPending = bytes;
    impl_->cv.notify_all();
}

void EmulatedCamera::DropNextRead() {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->dropNext = true;
}

void EmulatedCamera::Unplug() {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->plugged = false;
    ++impl_->epoch;
    impl_->DropFrame();
    impl_->strayRemaining = 0;
    impl_->cv.notify_all();
}

void EmulatedCamera::Replug() {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->plugged = true;
    impl_->streamNext = Clock::now();
    impl_->cv.notify_all();
}

bool EmulatedCamera::IsPlugged() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->plugged;
}

// ------------------------------------------------------------------- backend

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
        identity_ = UsbDeviceIdentity{};
        identity_.vendorId = cam->VendorId();
        identity_.productId = cam->ProductId();
        identity_.usbRelease = cam->UsbRelease();
        identity_.usbAddress = cam->UsbAddress();
        std::strncpy(identity_.driverName, cam->DriverName(), sizeof(identity_.driverName) - 1);
        cam_ = std::move(cam);
        return kUsbOk;
    }

    void Close() override {
        if (!cam_) return;
        {
            std::lock_guard<std::mutex> g(Fw().m);
            CancelPending(kUsbErrorOperationAborted);
            for (Slot& s : slots_) s = Slot{};
            control_ = ControlState::Idle;
        }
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
        if (!Fw().plugged) return kUsbErrorDeviceNotConnected;
        Fw().bulkTransferSize = bytes;
        return kUsbOk;
    }

    u32 BeginRead(u8* buffer, u32 length, UsbReadContext* context) override {
        *context = kNoUsbRead;
        if (!cam_) return kUsbErrorInvalidHandle;
        EmulatedCamera::Impl& fw = Fw();
        std::lock_guard<std::mutex> g(fw.m);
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
