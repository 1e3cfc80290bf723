// The camera's memory as it leaves the factory: the user data with its
// serial text and the defect table.
#include <algorithm>
#include <cstring>

#include "emulator/emulator_internal.h"

namespace qz::emu {

std::array<u8, 256> InitialMemory(const CameraConfig& config, const ModelTraits& traits,
                                  u32 position) {
    std::array<u8, 256> memory;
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
    return memory;
}

}  // namespace qz::emu
