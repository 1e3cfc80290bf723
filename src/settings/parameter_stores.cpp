// The four module-wide parameter stores and their default blocks.
#include "settings/parameter_stores.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

// The stores are made at module load (and again at first use after a
// release) and freed when the module is unloaded. Their writer writes changes
// back while cameras are in service.
struct StoreTable {
    CParameterStore* stores[kStoreCount] = {};
    CStoreWriter writer;
    int camerasInService = 0;  // under g_tableLock
};

std::mutex g_tableLock;
StoreTable* g_table = nullptr;  // under g_tableLock
std::atomic<bool> g_atExitSet{false};
std::atomic<bool> g_processEnded{false};  // SaveParameterStores ran: leave the rest alone
// The process only registers the module: the stores are written back only
// once a camera came into service in it.
std::atomic<bool> g_registrationOnly{false};

bool WriteBackAtUnload() { return !g_registrationOnly.load(); }

StoreTable* CreateTable() {
    auto* created = new StoreTable;
    for (StoreId id : kStoreCreationOrder) {
        auto* store =
            new CParameterStore(DefaultParameterBlock(id), kStoreRootKey, Traits(id).subkey);
        store->AttachWriter(&created->writer);
        created->stores[static_cast<int>(id)] = store;
    }
    return created;
}

void SaveAtExit() {
    if (g_processEnded.load()) return;
    StoreTable* table;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        table = g_table;
    }
    if (table == nullptr) return;
    table->writer.Stop();
    if (!WriteBackAtUnload()) return;
    for (StoreId id : kStoreCreationOrder) table->stores[static_cast<int>(id)]->Save();
}

StoreTable& Table() {
    std::lock_guard<std::mutex> guard(g_tableLock);
    if (g_table == nullptr) {
        g_table = CreateTable();
        if (!g_atExitSet.exchange(true)) std::atexit(SaveAtExit);
    }
    return *g_table;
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

void StoresForRegistrationOnly() { g_registrationOnly.store(true); }

void StoreCameraInService() {
    g_registrationOnly.store(false);
    StoreTable& table = Table();
    std::lock_guard<std::mutex> guard(g_tableLock);
    ++table.camerasInService;
}

void StoreCameraOutOfService() {
    StoreTable* table;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        table = g_table;
        if (table == nullptr || table->camerasInService == 0) return;
        if (--table->camerasInService != 0) return;
    }
    // No camera can change a store any more: the writer's thread ends, with
    // whatever it still had to write.
    table->writer.Stop();
}

void SaveParameterStores() {
    g_processEnded.store(true);
    std::unique_lock<std::mutex> guard(g_tableLock, std::try_to_lock);
    if (!guard.owns_lock() || g_table == nullptr || !WriteBackAtUnload()) return;
    for (StoreId id : kStoreCreationOrder)
        g_table->stores[static_cast<int>(id)]->SaveAtProcessEnd();
}

void ReleaseParameterStores() {
    StoreTable* table;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        table = g_table;
        g_table = nullptr;
    }
    if (table == nullptr) return;
    table->writer.Stop();
    for (StoreId id : kStoreCreationOrder) {
        CParameterStore* store = table->stores[static_cast<int>(id)];
        if (WriteBackAtUnload()) store->Save();
        delete store;
    }
    delete table;
}

CStoreWriter& ParameterStoreWriter() { return Table().writer; }

bool StoreWriterRunning() {
    std::lock_guard<std::mutex> guard(g_tableLock);
    return g_table != nullptr && g_table->writer.Running();
}
