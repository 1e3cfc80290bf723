// The process's table of open cameras, shared by its filter instances.
#include "device/discovery/open_cameras.h"

#include <memory>
#include <vector>

#include "device/channel/camera_channel.h"
#include "device/discovery/model_registry.h"

namespace {

struct OpenCamera {
    // The driver instance, as discovery describes it without opening it.
    u16 vendorId = 0;
    u16 productId = 0;
    u8 usbAddress = 0;
    CameraIdentity identity;
    IDevice* device = nullptr;  // one reference, the table's
    int shares = 0;
    const void* streamer = nullptr;
};

std::recursive_mutex& TableLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::vector<OpenCamera>& Table() {
    static std::vector<OpenCamera> table;
    return table;
}

OpenCamera* FindByInstance(const UsbDeviceIdentity& at) {
    for (OpenCamera& c : Table()) {
        if (c.vendorId == at.vendorId && c.productId == at.productId &&
            c.usbAddress == at.usbAddress)
            return &c;
    }
    return nullptr;
}

OpenCamera* FindByDevice(IDevice* device) {
    for (OpenCamera& c : Table()) {
        if (c.device == device) return &c;
    }
    return nullptr;
}

// What the driver tells of the camera that OpenCameraDevice(key, mode) would
// open, without opening it; false when no instance fits or the driver does
// not tell its identifiers.
bool DescribeCamera(u8 key, int mode, UsbDeviceIdentity* out) {
    auto channel = std::make_unique<CCameraChannel>();
    const u8 count = channel->DeviceCount();
    int ordinal = 0;
    for (int i = 0; i < count; ++i) {
        UsbDeviceIdentity id;
        if (!channel->Describe(static_cast<u8>(i), &id)) continue;
        if (mode == kOpenByAddress) {
            if (id.usbAddress != key) continue;
            *out = id;
            return FindModelEntry(id.vendorId, id.productId) != nullptr;
        }
        if (FindModelEntry(id.vendorId, id.productId) == nullptr) continue;
        if (ordinal++ == key) {
            *out = id;
            return true;
        }
    }
    return false;
}

// A newly opened camera into the table, initialised; null (and the camera
// closed) when it does not initialise.
IDevice* Adopt(IDevice* camera, int instance) {
    if (!camera) return nullptr;
    if (camera->Initialize() < 0) {
        camera->Release();
        return nullptr;
    }
    OpenCamera c;
    const ModelEntry* entry = camera->GetModelEntry();
    c.vendorId = entry ? entry->vendorId : 0;
    c.productId = entry ? entry->productId : 0;
    c.usbAddress = camera->GetUsbAddress();
    ReadCameraIdentity(camera, instance, &c.identity);
    c.device = camera;
    c.shares = 1;
    Table().push_back(c);
    return camera;
}

}  // namespace

COpenCamerasLock::COpenCamerasLock() { TableLock().lock(); }
COpenCamerasLock::~COpenCamerasLock() { TableLock().unlock(); }

IDevice* ShareCamera(u8 key, int mode) {
    COpenCamerasLock hold;
    UsbDeviceIdentity at;
    if (DescribeCamera(key, mode, &at)) {
        if (OpenCamera* c = FindByInstance(at)) {
            ++c->shares;
            return c->device;
        }
    }
    return Adopt(OpenCameraDevice(key, mode), -1);
}

IDevice* ShareCameraByIdentity(const CameraIdentity& wanted) {
    COpenCamerasLock hold;
    for (OpenCamera& c : Table()) {
        if (SameCamera(c.identity, wanted)) {
            ++c.shares;
            return c.device;
        }
    }
    CameraIdentity found;
    IDevice* camera = OpenCameraByIdentity(wanted, &found);
    return Adopt(camera, found.instance);
}

void UnshareCamera(IDevice* camera) {
    if (!camera) return;
    COpenCamerasLock hold;
    std::vector<OpenCamera>& table = Table();
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].device != camera) continue;
        if (--table[i].shares > 0) return;
        table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
        // Closed under the lock: nobody opens the instance before it is free.
        camera->Release();
        return;
    }
    camera->Release();
}

bool ClaimCameraStream(IDevice* camera, const void* owner) {
    COpenCamerasLock hold;
    OpenCamera* c = FindByDevice(camera);
    if (!c) return camera != nullptr;
    if (c->streamer && c->streamer != owner) return false;
    c->streamer = owner;
    return true;
}

void EndCameraStream(IDevice* camera, const void* owner) {
    COpenCamerasLock hold;
    OpenCamera* c = FindByDevice(camera);
    if (c && c->streamer == owner) c->streamer = nullptr;
}

bool CameraStreamedElsewhere(IDevice* camera, const void* owner) {
    COpenCamerasLock hold;
    OpenCamera* c = FindByDevice(camera);
    return c && c->streamer && c->streamer != owner;
}

bool FindOpenCameraIdentity(const UsbDeviceIdentity& at, int instance, CameraIdentity* out) {
    const OpenCamera* c = FindByInstance(at);
    if (!c) return false;
    *out = c->identity;
    out->instance = instance;
    return true;
}

int OpenCameraShares() {
    COpenCamerasLock hold;
    int shares = 0;
    for (const OpenCamera& c : Table()) shares += c.shares;
    return shares;
}
