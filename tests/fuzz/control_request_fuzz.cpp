// The emulated camera's firmware: any control requests (setup packet and
// payload), with resets, image reads and injected faults in between, through
// the USB backend seam as the camera channel uses it.
//
// Input: camera (byte 0: kind in bits 0-1, bit 2 a USB 3.0 camera on a USB
// 2.0 port), then operations: a byte, and for a control request the setup
// packet (request type, request, value, index, length) and, for OUT, the
// payload; IN replies go to a buffer of exactly wLength bytes.
#include <string>
#include <vector>

#include "emulator/emulated_camera.h"
#include "fuzz_input.h"

namespace {

constexpr const char* kKinds[] = {"500D-C", "500D-M", "36D-C", "36D-M"};

void Control(IUsbBackend& backend, qz::fuzz::Input& in) {
    UsbSetupPacket setup;
    setup.requestType = in.U8();
    setup.request = in.U8();
    setup.value = in.U16();
    setup.index = in.U16();
    setup.length = static_cast<u16>(in.U16() % 1025);
    std::vector<u8> data(setup.length);
    if (!IsUsbDirectionIn(setup.requestType)) in.Bytes(data.data(), data.size());
    if (backend.BeginControl(setup, data.empty() ? nullptr : data.data()) != kUsbErrorIoPending)
        return;
    if (backend.WaitControl(0) == UsbWaitResult::TimedOut) backend.AbortControl();
    u32 moved = 0;
    if (backend.FinishControl(&moved) == kUsbOk && moved > setup.length) __builtin_trap();
}

void Read(IUsbBackend& backend, qz::fuzz::Input& in) {
    std::vector<u8> buffer(1 + in.U16() % 65536);
    UsbReadContext context = kNoUsbRead;
    if (backend.BeginRead(buffer.data(), static_cast<u32>(buffer.size()), &context) !=
        kUsbErrorIoPending)
        return;
    backend.WaitRead(context, 0);
    u32 bytes = 0;
    if (backend.FinishRead(context, &bytes) == kUsbOk && bytes > buffer.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    qz::fuzz::Input in(data, size);
    const u8 camera = in.U8();
    std::string list = kKinds[camera & 3];
    if (camera & 4) list += "@usb2";
    qz::emu::EmulatedBus bus;
    bus.SetFramesPerSecond(0);
    bus.Configure(list);
    auto emulated = bus.Camera(0);
    auto backend = bus.CreateBackend();
    if (backend->Open(0) != kUsbOk) return 0;
    for (int i = 0; i < 256 && !in.Empty(); ++i) {
        const u8 op = in.U8();
        switch (op % 8) {
            case 0:
            case 1:
            case 2:
            case 3:
                Control(*backend, in);
                break;
            case 4:
                backend->ResetPort();
                break;
            case 5:
                Read(*backend, in);
                break;
            case 6: {
                const u8 fault = in.U8();
                const u8 count = in.U8();
                if (fault % 3 == 0) emulated->FailControlRequests(count % 4, in.U8());
                if (fault % 3 == 1) emulated->ShortenControlReplies(count % 4, in.U8(), -1);
                if (fault % 3 == 2) emulated->HangControlRequests(count % 2);
                break;
            }
            default:
                if (op & 8)
                    emulated->Unplug();
                else
                    emulated->Replug();
                break;
        }
    }
    backend->Close();
    return 0;
}
