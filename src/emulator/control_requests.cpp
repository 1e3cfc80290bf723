// The firmware's control requests: the vendor requests that program the
// camera, and the port reset that applies a new window.
#include <algorithm>
#include <cstring>
#include <vector>

#include "emulator/emulator_internal.h"

namespace qz::emu {

// Executes one request; kUsbOk or the stall.
u32 EmulatedCamera::Impl::Execute(const UsbSetupPacket& s, u8* data, u32* transferred) {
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

u32 EmulatedCamera::Impl::HandleControl(const UsbSetupPacket& s, u8* data, u32* transferred) {
    *transferred = 0;
    Tick();
    if (!plugged) return kUsbErrorDeviceNotConnected;
    if (failCount > 0 && (failCode < 0 || failCode == s.request)) {
        if (failCount != kForever) --failCount;
        LogControl(s, IsUsbDirectionIn(s.requestType) ? nullptr : data, false);
        return kUsbErrorGenFailure;
    }
    if (s.length != 0 && data == nullptr) return kUsbErrorInvalidParameter;
    const bool in = IsUsbDirectionIn(s.requestType);
    u32 error;
    if (in) {
        // The reply is built apart and only what is sent reaches the host.
        std::vector<u8> reply(s.length);
        error = Execute(s, reply.data(), transferred);
        if (error == kUsbOk && shortCount > 0 && (shortCode < 0 || shortCode == s.request)) {
            if (shortCount != kForever) --shortCount;
            *transferred = std::min(*transferred, shortBytes);
        }
        if (error != kUsbOk) *transferred = 0;
        std::fill(reply.begin() + *transferred, reply.end(), u8{0});
        if (*transferred != 0) std::memcpy(data, reply.data(), *transferred);
        LogControl(s, reply.data(), error == kUsbOk);
    } else {
        error = Execute(s, data, transferred);
        if (error == kUsbOk) *transferred = s.length;
        LogControl(s, data, error == kUsbOk);
    }
    cv.notify_all();
    return error;
}

u32 EmulatedCamera::Impl::Reset() {
    Tick();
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

}  // namespace qz::emu
