#include "imaging/image_parameters.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace qz {

namespace {

int ClampByte(int n) { return n < 0 ? 0 : (n > 255 ? 255 : n); }

}  // namespace

float PowF(float x, float y) {
    // Evaluated in double and rounded once to float: the correctly rounded
    // single-precision power for all but vanishingly rare inputs, and the
    // same bits whichever C runtime the build links (glibc, msvcrt).
    return static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y)));
}

void BuildGammaTable(float gamma, u8* table) {
    for (int i = 0; i < 256; ++i) {
        const float x = (static_cast<float>(i) + 0.5f) * 0.00390625f;
        const float y = PowF(x, gamma) * 256.0f - 0.5f;
        // Truncation toward zero; the gamma range of the pages keeps y within
        // -0.5 .. 255.5, wider exponents only need to stay defined.
        int v;
        if (!(y > -2147483648.0f)) {
            v = 0;  // NaN or very negative
        } else if (y >= 2147483647.0f) {
            v = 255;
        } else {
            v = static_cast<int>(y);
        }
        table[i] = static_cast<u8>(v & 0xFF);
    }
}

void BuildToneTable(i16 brightness, i16 contrast, u32 effectFlags, u8* table) {
    const int b = (effectFlags & EFFECT_BRIGHTNESS) ? brightness : 0;
    const int c = (effectFlags & EFFECT_CONTRAST) ? contrast : 0;

    float k = c > -127 ? static_cast<float>(c) / 127.0f : -1.0f;
    if (c >= 1 && c <= 254) k = 1.0f / (1.0f - k) - 1.0f;

    for (int j = 0; j < 256; ++j) {
        const int v = c > 0 ? ClampByte(b + j) : j;
        int t;
        if (c >= 127) {
            t = v >= 100 ? 127 : 0;  // threshold at the pivot, upper level 127
        } else {
            // |k| stays below 127 here, so the product fits an int.
            const float d = static_cast<float>(v - 100) * k + 0.5f;
            t = ClampByte(v + static_cast<int>(d));
        }
        if (c <= 0) t = ClampByte(t + c);
        table[j] = static_cast<u8>(t);
    }
}

void BuildSaturationTable(u8 saturation, u8* table) {
    const float s = (static_cast<float>(saturation) * 1.2f) * 0.0078125f;
    for (int r = 0; r < 256; ++r) {
        const float fr = static_cast<float>(r);
        u8* row = table + r * 256;
        for (int c = 0; c < 256; ++c) {
            float y = fr + static_cast<float>(c - r) * s;
            if (y < 0.0f) y = 0.0f;
            if (y > 255.0f) y = 255.0f;
            row[c] = static_cast<u8>(static_cast<int>(y));
        }
    }
}

bool AdvanceDueCounter(i32& counter, bool active, i32 period) {
    if (!active) return false;
    std::atomic_ref<i32> count(counter);
    if (count.fetch_add(1) + 1 != period) return false;
    i32 expected = period;
    count.compare_exchange_strong(expected, 0);
    return true;
}

}  // namespace qz

ImageParameters::ImageParameters() : ParameterSnapshot{} {
    std::memset(&current, 0, sizeof(current));
    current.frameRateValue = 0;
    current.acquisitionMode = 3;  // no request uses 3 or -1, so the first
    current.pixelType = -1;       // mode and pixel-type requests are always sent
    current.framesPerTrigger = 1;
    current.exposureTime = 60;
    current.aeTarget = 80;
    current.gamma = 1.0f;
    current.saturation = 128;
    current.brightness = 0;
    current.contrast = 0;
    effectFlags = 0;
    aeFrameCount = 0;
    wbFrameCount = 0;
    tableDirty = kAllTablesDirty;
    parameterSetIndex = 0;
    continuousStream = 1;
    gammaTable = gammaStorage;
    toneTable = toneStorage;
    saturationTable = saturationStorage;
    UpdateGammaTable();
    UpdateToneTable();
    UpdateSaturationTable();
}

void ImageParameters::UpdateGammaTable() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!(tableDirty & kGammaTableDirty)) return;
    qz::BuildGammaTable(current.gamma, gammaTable);
    tableDirty &= ~kGammaTableDirty;
}

void ImageParameters::UpdateToneTable() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!(tableDirty & kToneTableDirty)) return;
    qz::BuildToneTable(current.brightness, current.contrast, effectFlags, toneTable);
    tableDirty &= ~kToneTableDirty;
}

void ImageParameters::UpdateSaturationTable() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!(tableDirty & kSaturationTableDirty)) return;
    qz::BuildSaturationTable(current.saturation, saturationTable);
    tableDirty &= ~kSaturationTableDirty;
}

bool ImageParameters::StoreGamma(float value) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!(std::fabs(current.gamma - value) > 0.01f)) return false;
    current.gamma = value;
    tableDirty |= kGammaTableDirty;
    return true;
}

bool ImageParameters::StoreBrightness(i16 value) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!(effectFlags & EFFECT_BRIGHTNESS) || current.brightness == value) return false;
    current.brightness = value;
    tableDirty |= kToneTableDirty;
    return true;
}

bool ImageParameters::StoreContrast(i16 value) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!(effectFlags & EFFECT_CONTRAST) || current.contrast == value) return false;
    current.contrast = value;
    tableDirty |= kToneTableDirty;
    return true;
}

bool ImageParameters::StoreSaturation(u8 value) {
    std::lock_guard<std::mutex> guard(lock_);
    if (current.saturation == value) return false;
    current.saturation = value;
    tableDirty |= kSaturationTableDirty;
    return true;
}

ImageParameters::DueSteps ImageParameters::TakeSnapshot(ParameterSnapshot& out,
                                                        qz::SettingsStamp frame) {
    std::lock_guard<std::mutex> guard(lock_);
    // The changes commit their live values under this lock, so the snapshot
    // holds the values the frame shows whenever the stamp says it shows them.
    if (frame == qz::kCurrentSettingsStamp) frame = settingsGeneration.Stamp();
    const bool counted = continuousStream != 0 && settingsGeneration.ShowsCurrent(frame);
    DueSteps due;
    due.settings = frame;
    due.autoExposure =
        qz::AdvanceDueCounter(aeFrameCount, counted && (effectFlags & EFFECT_AUTO_EXPOSURE), 4);
    due.whiteBalance =
        qz::AdvanceDueCounter(wbFrameCount, counted && (effectFlags & EFFECT_WHITE_BALANCE), 2);
    // The copy takes the counters as the due tests left them.
    std::memcpy(&out, static_cast<const ParameterSnapshot*>(this), sizeof(ParameterSnapshot));
    return due;
}
