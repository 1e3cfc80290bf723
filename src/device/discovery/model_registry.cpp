// Camera discovery, the model registry and opening a camera by position or
// by USB address.
#include "device/discovery/model_registry.h"

#include <memory>

#include "device/channel/camera_channel.h"

namespace {

// The entry of no model: it has no factory, so no lookup takes it. It ends
// the list from the start (constant initialisation), and the models' entries
// are put in front of it while the module loads.
ModelEntry g_sentinel = {0xFFFF, 0xFFFF, nullptr, nullptr};
ModelEntry* g_modelListHead = &g_sentinel;

const ModelEntry* EntryOfOpenDevice(CCameraChannel& channel) {
    if (!channel.IsOpen()) return nullptr;
    return FindModelEntry(channel.VendorId(), channel.ProductId());
}

// OpenDevice with its single retry after a device reset.
bool OpenDeviceWithRetry(CCameraChannel& channel, u8 key, int mode) {
    if (channel.OpenDevice(key, mode)) return true;
    if (channel.DeviceHandle() != nullptr) channel.ResetDevice();
    return channel.OpenDevice(key, mode);
}

// Walks the driver's instances by what the driver tells of them, without
// opening any: a camera opens for one host at a time, so opening each in
// turn would miss the ones in use and keep others from opening meanwhile.
// Calls visit(instance, identity) for each camera of a registered model
// until it returns false.
template <typename Visit>
void ForEachRegisteredCamera(CCameraChannel& channel, Visit visit) {
    const u8 count = channel.DeviceCount();
    for (int i = 0; i < count; ++i) {
        UsbDeviceIdentity id;
        if (!channel.Describe(static_cast<u8>(i), &id)) continue;
        if (id.vendorId == 0 && id.productId == 0 && channel.Open(static_cast<u8>(i))) {
            // A driver that does not tell the identifiers: the descriptor does.
            id.vendorId = channel.VendorId();
            id.productId = channel.ProductId();
            channel.Close();
        }
        if (FindModelEntry(id.vendorId, id.productId) == nullptr) continue;
        if (!visit(static_cast<u8>(i), id)) return;
    }
}

}  // namespace

CModelRegistration::CModelRegistration(ModelEntry& entry) {
    entry.next = g_modelListHead;
    g_modelListHead = &entry;
}

const ModelEntry* ModelListHead() { return g_modelListHead; }

const ModelEntry* SentinelModelEntry() { return &g_sentinel; }

const ModelEntry* FindModelEntry(u16 vendorId, u16 productId) {
    for (const ModelEntry* entry = g_modelListHead; entry != nullptr; entry = entry->next) {
        if (entry->productId == productId && entry->vendorId == vendorId &&
            entry->factory != nullptr)
            return entry;
    }
    return nullptr;
}

bool CCameraChannel::OpenDevice(u8 key, int mode) {
    if (mode == kOpenByPosition) {
        if (!Open(key)) return false;
        UpdateMonochrome();
        return true;
    }
    if (mode == kOpenByAddress) {
        // The instance with that address, found without opening the others.
        const u8 count = DeviceCount();
        for (int i = 0; i < count; ++i) {
            UsbDeviceIdentity id;
            if (!Describe(static_cast<u8>(i), &id) || id.usbAddress != key) continue;
            if (!Open(static_cast<u8>(i))) return false;
            UpdateMonochrome();
            return UsbAddress() == key;
        }
        return false;
    }
    return false;
}

int EnumerateCameras(CameraListCallback callback, void* context) {
    auto channel = std::make_unique<CCameraChannel>();
    const u8 count = channel->DeviceCount();
    // Cameras in use, by this host or another, are listed too.
    int ordinal = 0;
    ForEachRegisteredCamera(*channel, [&](u8, const UsbDeviceIdentity& id) {
        const int goOn = callback != nullptr ? callback(ordinal, id.usbAddress, context) : 1;
        ++ordinal;
        return goOn != 0;
    });
    return count == 0 ? kResultNoChannel : kResultOk;
}

IDevice* OpenCameraDevice(u8 key, int mode) {
    auto channel = std::make_unique<CCameraChannel>();
    if (mode == kOpenByAddress) {
        if (OpenDeviceWithRetry(*channel, key, mode)) {
            if (const ModelEntry* entry = EntryOfOpenDevice(*channel))
                return entry->factory(channel.release());
        }
    } else if (mode == kOpenByPosition) {
        // The key-th camera of a registered model in driver order; when
        // another host has it open, none.
        int instance = -1;
        int ordinal = 0;
        ForEachRegisteredCamera(*channel, [&](u8 i, const UsbDeviceIdentity&) {
            if (ordinal++ != key) return true;
            instance = i;
            return false;
        });
        if (instance >= 0 && OpenDeviceWithRetry(*channel, static_cast<u8>(instance), mode)) {
            if (const ModelEntry* entry = EntryOfOpenDevice(*channel))
                return entry->factory(channel.release());
        }
    }
    channel->Close();
    return nullptr;
}
