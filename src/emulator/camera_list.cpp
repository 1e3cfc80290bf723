// Camera kinds, their fixed traits, and the parsing of the emulator's
// environment settings.
#include <cctype>
#include <cstdlib>
#include <string>

#include "device/usb/usb_ids.h"
#include "emulator/emulated_camera.h"

namespace qz::emu {
namespace {

const i32 k500DPresets[8][5] = {
    {0, 0, 2592, 1944, 0},     {272, 204, 2048, 1536, 0}, {490, 372, 1600, 1200, 0},
    {650, 460, 1280, 1024, 0}, {0, 0, 1280, 960, 1},      {272, 204, 1024, 768, 1},
    {0, 0, 640, 480, 1},       {970, 732, 640, 480, 0},
};
const i32 k36DPresets[3][5] = {
    {0, 0, 752, 480, 0},
    {56, 0, 640, 480, 0},
    {0, 0, 320, 240, 1},
};
const u16 k500DDefects[4][2] = {{10, 10}, {101, 20}, {2000, 1500}, {971, 733}};
const u16 k36DDefects[4][2] = {{10, 10}, {101, 20}, {700, 400}, {57, 1}};

const ModelTraits k500DTraits = {
    2592, 1944, true, kProductId500D, 0x0300, 1943,        8, 21, 16, 22,
    500,  500,  8,    k500DPresets,   4,      k500DDefects};
const ModelTraits k36DTraits = {752, 480, false, kProductId36D, 0x0200, 479,        30, 21, 16, 22,
                                190, 190, 3,     k36DPresets,   4,      k36DDefects};

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool ParseHex16(std::string_view s, u16* out) {
    if (s.empty() || s.size() > 4) return false;
    u32 v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<u32>(d);
    }
    *out = static_cast<u16>(v);
    return true;
}

bool ParseItem(std::string_view item, CameraConfig* out) {
    CameraConfig c;
    const size_t hash = item.find('#');
    if (hash != std::string_view::npos) {
        const std::string_view serial = Trim(item.substr(hash + 1));
        if (serial.empty() || serial.size() > 15) return false;
        for (char ch : serial) {
            if (static_cast<unsigned char>(ch) < 0x21 || static_cast<unsigned char>(ch) > 0x7E)
                return false;
        }
        c.serial = std::string(serial);
        item = Trim(item.substr(0, hash));
    }
    const size_t at = item.find('@');
    if (at != std::string_view::npos) {
        if (!EqualsNoCase(Trim(item.substr(at + 1)), "usb2")) return false;
        c.usb2Port = true;
        item = Trim(item.substr(0, at));
    }
    if (EqualsNoCase(item, "500D-C")) {
        c.kind = CameraKind::k500DColor;
    } else if (EqualsNoCase(item, "500D-M")) {
        c.kind = CameraKind::k500DMono;
    } else if (EqualsNoCase(item, "36D-C")) {
        c.kind = CameraKind::k36DColor;
    } else if (EqualsNoCase(item, "36D-M")) {
        c.kind = CameraKind::k36DMono;
    } else if (item.size() > 4 && EqualsNoCase(item.substr(0, 4), "pid:")) {
        c.kind = CameraKind::kUnregistered;
        if (!ParseHex16(item.substr(4), &c.productId)) return false;
    } else {
        return false;
    }
    *out = c;
    return true;
}

}  // namespace

const ModelTraits& TraitsOf(CameraKind kind) {
    return (kind == CameraKind::k500DColor || kind == CameraKind::k500DMono) ? k500DTraits
                                                                             : k36DTraits;
}

bool IsMonochrome(CameraKind kind) {
    return kind == CameraKind::k500DMono || kind == CameraKind::k36DMono;
}

const char* DriverNameOf(CameraKind kind) {
    switch (kind) {
        case CameraKind::k500DColor:
            return "QZ-500D-C";
        case CameraKind::k500DMono:
            return "QZ-500D-M";
        case CameraKind::k36DColor:
            return "QZ-36D-C";
        case CameraKind::k36DMono:
            return "QZ-36D-M";
        case CameraKind::kUnregistered:
            break;
    }
    return "QZ-UNKNOWN";
}

bool ParseCameraList(std::string_view text, std::vector<CameraConfig>* out) {
    if (out == nullptr) return false;
    out->clear();
    text = Trim(text);
    if (text.empty()) return true;
    bool ok = true;
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view item = Trim(text.substr(0, comma));
        CameraConfig c;
        if (ParseItem(item, &c))
            out->push_back(c);
        else
            ok = false;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ok;
}

u32 ParseFramesPerSecond(const char* text) {
    if (text == nullptr) return kDefaultFramesPerSecond;
    std::string_view s = Trim(text);
    if (s.empty() || s.size() > 6) return kDefaultFramesPerSecond;
    u32 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefaultFramesPerSecond;
        v = v * 10 + static_cast<u32>(c - '0');
    }
    return v;
}

namespace {
bool ParseDecimal(std::string_view s, u64 limit, u64* out) {
    if (s.empty() || s.size() > 10) return false;
    u64 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<u64>(c - '0');
    }
    if (v > limit) return false;
    *out = v;
    return true;
}
}  // namespace

bool ParseUnplugSteps(std::string_view text, std::vector<UnplugStep>* out) {
    if (out == nullptr) return false;
    out->clear();
    std::vector<UnplugStep> steps;
    text = Trim(text);
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = Trim(text.substr(0, comma));
        const size_t colon = item.find(':');
        if (colon == std::string_view::npos) return false;
        u64 frames = 0, ms = 0;
        if (!ParseDecimal(Trim(item.substr(0, colon)), 0xFFFFFFFFull, &frames) ||
            !ParseDecimal(Trim(item.substr(colon + 1)), 3600000, &ms))
            return false;
        steps.push_back(UnplugStep{frames, static_cast<u32>(ms)});
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    *out = std::move(steps);
    return true;
}

}  // namespace qz::emu
