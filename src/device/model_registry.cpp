// Camera discovery, the model registry and opening a camera by position or
// by USB address.
#include "device/model_registry.h"

#include <memory>

#include "device/camera_channel.h"

namespace {

// The entry of no model: it has no factory, so no lookup takes it. It ends
// the list from the start (constant initialisation), and the models' entries
// are put in front of it while the module loads.
ModelEntry g_sentinel = {0xFFFF, 0xFFFF, nullptr, nullptr};
ModelEntry* g_modelListHead = &g_sentinel;

// Opens device number n in the channel; after a failed open the device is
// reset when its handle is still valid and opened once more. Sets the
// monochrome flag after a successful open.
bool OpenWithRetry(CCameraChannel& channel, u8 n) {
    if (!channel.Open(n)) {
        if (channel.DeviceHandle() != nullptr) channel.ResetDevice();
        if (!channel.Open(n)) return false;
    }
    channel.UpdateMonochrome();
    return true;
}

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
        const u8 count = DeviceCount();
        for (int i = 0; i < count; ++i) {
            if (!Open(static_cast<u8>(i))) continue;
            UpdateMonochrome();
            if (UsbAddress() == key) return true;
        }
        return false;
    }
    return false;
}

int EnumerateCameras(CameraListCallback callback, void* context) {
    auto channel = std::make_unique<CCameraChannel>();
    const u8 count = channel->DeviceCount();
    int ordinal = 0;
    for (int i = 0; i < count; ++i) {
        OpenWithRetry(*channel, static_cast<u8>(i));
        if (EntryOfOpenDevice(*channel) == nullptr) continue;
        const int goOn =
            callback != nullptr ? callback(ordinal, channel->UsbAddress(), context) : 1;
        ++ordinal;
        if (goOn == 0) break;
    }
    channel->Close();
    return count == 0 ? kResultNoChannel : kResultOk;
}

IDevice* OpenCameraDevice(u8 key, int mode) {
    auto channel = std::make_unique<CCameraChannel>();
    if (mode == kOpenByAddress) {
        if (OpenDeviceWithRetry(*channel, key, mode)) {
            if (const ModelEntry* entry = EntryOfOpenDevice(*channel))
                return entry->factory(channel.release());
        }
    } else {
        const u8 count = channel->DeviceCount();
        int ordinal = 0;
        for (int j = 0; j < count; ++j) {
            OpenDeviceWithRetry(*channel, static_cast<u8>(j), mode);
            const ModelEntry* entry = EntryOfOpenDevice(*channel);
            if (entry == nullptr) continue;
            if (ordinal == key) return entry->factory(channel.release());
            ++ordinal;
        }
    }
    channel->Close();
    return nullptr;
}
