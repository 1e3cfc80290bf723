// Frame assembly of the continuous stream, both bulk formats, with reads of
// any length in any order.
//
// Input: family (bit 0 of byte 0: USB 3.0), frame width and height (u16
// each), then read lengths (u32 each). The frame buffers are exactly the
// frame's size, so a copy past a frame's end is caught.
#include <cstdlib>
#include <vector>

#include "device/acquisition/acquisition_loops.h"
#include "device/acquisition/frame_queue.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    qz::fuzz::Input in(data, size);
    const auto family = (in.U8() & 1) ? qz::UsbFamily::Usb3 : qz::UsbFamily::Usb2;
    const u32 width = 1 + in.U16() % 2592;
    const u32 height = 1 + in.U16() % 512;
    const u64 F = static_cast<u64>(width) * height;
    const qz::StreamGeometry g = qz::GeometryOf(family, F);

    CFrameQueue queue;
    queue.Prepare(static_cast<i32>(F), static_cast<i32>(F));
    FrameBuffer frame = queue.NewBuffer();
    FrameBuffer taken = queue.NewBuffer();
    qz::FrameAssembler assembler(queue, family, g, frame);

    std::vector<u8> read;
    int published = 0;
    for (int i = 0; i < 4096 && !in.Empty(); ++i) {
        // A read of up to twice the request, as a misbehaving driver might report.
        const u32 n = in.U32() % (2 * g.readLength + 1);
        read.assign(n, static_cast<u8>(i));
        assembler.Add(read.data(), n);
        // A partial frame never runs past the frame; a USB 2.0 overflow
        // is marked one past it.
        if (assembler.Position() > F + 1) std::abort();
        if (family == qz::UsbFamily::Usb3 && assembler.Position() > F) std::abort();
        if (queue.filledSlots->Count() > 0 && queue.Take(taken)) ++published;
    }
    (void)published;
    return 0;
}
