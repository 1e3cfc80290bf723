// The four module-wide parameter stores and their default blocks.
#include "settings/parameter_stores.h"

#include <cstdlib>
#include <cstring>

namespace {

struct StoreTraits {
    const char* subkey;
    bool usb3Model;
    bool monochrome;
};

constexpr StoreTraits kTraits[kStoreCount] = {
    {"\\USB3.0\\500D-C", true, false},
    {"\\USB3.0\\500D-M", true, true},
    {"\\USB2.0\\36D-C", false, false},
    {"\\USB2.0\\36D-M", false, true},
};

const StoreTraits& Traits(StoreId id) { return kTraits[static_cast<int>(id)]; }

bool ValidId(StoreId id) { return static_cast<int>(id) >= 0 && static_cast<int>(id) < kStoreCount; }

// Exposure time and effect flags of the default sets A, B, C, D, defaults.
constexpr u16 kSetExposure500D[5] = {1535, 1119, 1943, 1943, 1943};
constexpr u16 kSetExposure36D[5] = {479, 479, 479, 479, 479};
constexpr u32 kSetFlags[5] = {0, EFFECT_FLIP, EFFECT_AUTO_EXPOSURE, EFFECT_MIRROR, 0};

// The stores are made once, at module load, and never destroyed: cameras
// closed late in the unload still find them (their keys are closed by then).
struct StoreTable {
    CParameterStore* stores[kStoreCount] = {};
};

void SaveAllStores() {
    for (StoreId id : kStoreCreationOrder) GetParameterStore(id).Save();
}

StoreTable& Table() {
    static StoreTable* table = [] {
        auto* created = new StoreTable;
        for (StoreId id : kStoreCreationOrder) {
            created->stores[static_cast<int>(id)] =
                new CParameterStore(DefaultParameterBlock(id), kStoreRootKey, Traits(id).subkey);
        }
        std::atexit(SaveAllStores);
        return created;
    }();
    return *table;
}

// Created during static initialisation, before any camera can be opened.
[[maybe_unused]] const bool g_storesCreated = (Table(), true);

}  // namespace

const char* StoreSubkey(StoreId id) { return ValidId(id) ? Traits(id).subkey : ""; }

ParameterBlock DefaultParameterBlock(StoreId id) {
    if (!ValidId(id)) id = StoreId::k500DColor;
    const StoreTraits& traits = Traits(id);
    const bool usb3 = traits.usb3Model;

    ParameterBlock block;
    std::memset(&block, 0, sizeof(block));

    DeviceInfo& info = block.deviceInfo;
    info.speedLevel = 1;
    info.frameRateValue = usb3 ? 0 : 190;
    info.acquisitionMode = 0;
    info.SetPresetIndex(usb3 ? 0 : 1);
    info.usePreset = 1;
    info.pixelType = traits.monochrome ? 0 : 10;
    info.framesPerTrigger = 1;
    info.redGain = 21;
    info.greenGain = 16;
    info.blueGain = 22;
    info.monoGain = usb3 ? 8 : 30;
    info.exposureTime = usb3 ? 1943 : 479;
    info.aeTarget = 80;
    info.gamma = 1.0f;
    info.saturation = 128;
    info.brightness = 0;
    info.contrast = 0;

    block.effectInfo.effectFlags = 0;
    block.effectInfo.reserved4 = 7;
    block.parameterTeam = 0;

    for (int i = 0; i < 5; ++i) {
        ParameterSet& set = block.sets[i];
        set.speedLevel = 1;
        set.frameRateValue = usb3 ? 0 : 190;
        set.redGain = 21;
        set.greenGain = 16;
        set.blueGain = 22;
        set.monoGain = 8;
        set.exposureTime = usb3 ? kSetExposure500D[i] : kSetExposure36D[i];
        set.aeTarget = 80;
        set.gamma = 1.0f;
        set.saturation = 128;
        set.brightness = 0;
        set.contrast = 0;
        set.effectFlags = kSetFlags[i];
    }
    return block;
}

CParameterStore& GetParameterStore(StoreId id) {
    if (!ValidId(id)) id = StoreId::k500DColor;
    return *Table().stores[static_cast<int>(id)];
}
