// Stored records of any bytes: a store key whose five values hold anything
// (any length, any content), then a camera opened from it, a frame converted,
// a parameter set loaded and another frame converted.
//
// Input: camera kind (byte 0), then for each value VersionInfo, DeviceInfo,
// EffectInfo, ParameterTeam, TeamParameter: a length byte pair (u16; 0xFFFF
// leaves the value out) and that many bytes; then a parameter-set index byte.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_base.h"
#include "device/discovery/model_registry.h"
#include "emulator/emulated_camera.h"
#include "fuzz_input.h"
#include "imaging/conversion_kernels.h"
#include "device/acquisition/frame_conversion.h"
#include "settings/parameter_stores.h"

namespace {

constexpr const char* kKinds[] = {"500D-C", "500D-M", "36D-C", "36D-M"};
constexpr StoreId kStores[] = {StoreId::k500DColor, StoreId::k500DMono, StoreId::k36DColor,
                               StoreId::k36DMono};
constexpr const char* kValues[] = {
    CParameterStore::kVersionValue, CParameterStore::kDeviceInfoValue,
    CParameterStore::kEffectInfoValue, CParameterStore::kParameterTeamValue,
    CParameterStore::kTeamParameterValue};

void ConvertOne(CDeviceBase* device, int frames) {
    const i32 w = device->outputWidth.load(), h = device->outputHeight.load();
    if (w <= 0 || h <= 0) return;
    // A raw frame of the size the device expects, of every level.
    std::vector<u8> raw(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    u8 levels[4099];
    for (int i = 0; i < 4099; ++i) levels[i] = static_cast<u8>(i * 7);
    for (std::size_t at = 0; at < raw.size(); at += sizeof levels)
        std::memcpy(raw.data() + at, levels, std::min(sizeof levels, raw.size() - at));
    const int stride = qz::OutputStride(w);
    std::vector<u8> out(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
    for (int i = 0; i < frames; ++i) {
        if (device->binMode.load() == 0) CorrectDefects(device, raw.data());
        if (device->IsMonochrome())
            ConvertMonoFrame(device, out.data(), stride, raw.data());
        else
            ConvertColorFrame(device, out.data(), stride, raw.data());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    qz::fuzz::Input in(data, size);
    const int kind = in.U8() % 4;
    CParameterStore& store = GetParameterStore(kStores[kind]);
    const std::string path = store.KeyPath();

    CMemorySettings& keys = CMemorySettings::Instance();
    keys.DeleteKey(path);
    for (const char* name : kValues) {
        const u16 length = in.U16();
        if (length == 0xFFFF) continue;
        CMemorySettings::Value value(length);
        in.Bytes(value.data(), value.size());
        keys.PutValue(path, name, value);
    }
    const int setIndex = in.U8();
    store.ResetToDefaults();
    store.Load();

    qz::emu::DefaultBus().SetFramesPerSecond(0);
    qz::emu::DefaultBus().Configure(kKinds[kind]);
    IDevice* device = OpenCameraDevice(0, kOpenByPosition);
    if (device == nullptr) return 0;
    auto* base = static_cast<CDeviceBase*>(device);
    if (base->channel) base->channel->SetPauseFunction([](int) {});
    if (device->Initialize() == 0) {
        // Four frames (one auto-exposure step) while frames are small.
        const i64 bytes = static_cast<i64>(base->outputWidth.load()) * base->outputHeight.load();
        const int frames = bytes <= 400 * 1024 ? 4 : 1;
        ConvertOne(base, frames);
        device->LoadParameterSet(setIndex == 0xFF ? 255 : setIndex % 6 - 1);
        ConvertOne(base, frames);
    }
    device->Release();
    return 0;
}
