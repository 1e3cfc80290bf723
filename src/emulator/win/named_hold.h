#pragma once
// The emulator builds of the module on Windows: an emulated camera is held
// across processes by a named kernel object per camera, as WinUSB holds a
// device for the one process that opened it.
#include <memory>

#include "emulator/emulated_camera.h"

namespace qz::emu {

std::shared_ptr<IHostHold> MakeNamedHostHold();

}  // namespace qz::emu
