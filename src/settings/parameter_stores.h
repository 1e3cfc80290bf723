#pragma once
// The four module-wide parameter stores: one per camera model and colour
// variant. They are created and loaded when the module loads, before any
// camera is opened, and saved when it unloads.
#include <array>

#include "settings/parameter_store.h"

enum class StoreId : int {
    k500DColor = 0,  // 5-megapixel USB 3.0 camera, colour
    k500DMono = 1,   // 5-megapixel USB 3.0 camera, monochrome
    k36DColor = 2,   // 0.36-megapixel USB 2.0 camera, colour
    k36DMono = 3,    // 0.36-megapixel USB 2.0 camera, monochrome
};

inline constexpr int kStoreCount = 4;

// Root of every store's key under the current user.
inline constexpr const char* kStoreRootKey = "Software\\QZ";

// The key of a store below the root ("\\USB3.0\\500D-C").
const char* StoreSubkey(StoreId id);

// The block a store holds before anything is read from its key.
ParameterBlock DefaultParameterBlock(StoreId id);

// The order in which the stores are created (and their keys opened) at
// module load. The 32-bit build creates the 0.36-megapixel stores first.
inline constexpr std::array<StoreId, kStoreCount> kStoreCreationOrder =
    sizeof(void*) == 4 ? std::array<StoreId, kStoreCount>{StoreId::k36DColor, StoreId::k36DMono,
                                                          StoreId::k500DColor, StoreId::k500DMono}
                       : std::array<StoreId, kStoreCount>{StoreId::k500DColor, StoreId::k500DMono,
                                                          StoreId::k36DColor, StoreId::k36DMono};

// The store of one model and colour variant; the stores outlive every camera.
// After ReleaseParameterStores the next call creates and loads them again.
CParameterStore& GetParameterStore(StoreId id);

// The process loaded the module only to register or unregister it: the
// stores write nothing at unload, unless a camera comes into service after
// all (a host that registers the module and then uses it).
void StoresForRegistrationOnly();

// A camera was brought into service on its store, or left it (it closed).
// While any camera is in service the stores' writer may run; when the last
// one leaves, the writer writes what it still has and its thread ends.
void StoreCameraInService();
void StoreCameraOutOfService();
bool StoreWriterRunning();
// The writer of the module-wide stores (tests count its writes).
CStoreWriter& ParameterStoreWriter();

// Writes every store's block and closes its key (the process is ending:
// nothing is freed, no thread is waited for).
void SaveParameterStores();

// The module is unloaded: the writer's thread ends, every store is saved and
// freed. No camera may be open.
void ReleaseParameterStores();

// The store a camera of the 5-megapixel (usb3 true) or 0.36-megapixel model
// uses, by colour variant.
inline StoreId StoreFor(bool usb3Model, bool monochrome) {
    if (usb3Model) return monochrome ? StoreId::k500DMono : StoreId::k500DColor;
    return monochrome ? StoreId::k36DMono : StoreId::k36DColor;
}
