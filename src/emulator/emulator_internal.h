#pragma once
// Pieces of the emulator shared between its own files.
#include <memory>
#include <mutex>
#include <vector>

#include "emulator/emulated_camera.h"

namespace qz::emu {

struct EmulatedBus::Shared {
    mutable std::mutex lock;
    std::vector<std::shared_ptr<EmulatedCamera>> cameras;
    u32 framesPerSecond = kDefaultFramesPerSecond;

    std::shared_ptr<EmulatedCamera> Plugged(u8 n) const;
    u8 PluggedCount() const;
};

std::unique_ptr<IUsbBackend> MakeEmulatedBackend(std::shared_ptr<const EmulatedBus::Shared> bus);

}  // namespace qz::emu
