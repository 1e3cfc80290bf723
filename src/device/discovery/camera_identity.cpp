#include "device/discovery/camera_identity.h"

#include <memory>

#include "device/channel/camera_channel.h"
#include "device/discovery/model_registry.h"
#include "device/discovery/open_cameras.h"
#include "device/result_codes.h"
#include "device/usb/usb_ids.h"

namespace {

// Opens driver instance i alone; null when it does not open or is not of a
// registered model. No reset and no retry: an instance that refuses may be
// streaming to another program.
IDevice* OpenInstance(u8 i, bool* refused = nullptr) {
    auto channel = std::make_unique<CCameraChannel>();
    if (refused) *refused = false;
    if (!channel->OpenDevice(i, kOpenByPosition)) {
        if (refused) *refused = true;
        channel->Close();
        return nullptr;
    }
    const ModelEntry* entry = FindModelEntry(channel->VendorId(), channel->ProductId());
    if (entry == nullptr) {
        channel->Close();
        return nullptr;
    }
    return entry->factory(channel.release());
}

// The product id of the cameras of a model index (GetModelIndex); 0 for an
// index no model here drives.
u16 ProductOfModel(int modelIndex) {
    switch (modelIndex) {
        case 1:
        case 2:
            return kProductId36D;
        case 9:
        case 10:
            return kProductId500D;
        default:
            return 0;
    }
}

// Calls visit(i, at, openHere) for each driver instance, under the lock of
// the table of open cameras: `at` is the instance as the driver describes it
// (null when it does not), `openHere` its identity when this process has it
// open (else null). Stops when visit returns false; returns the number of
// instances.
template <class Visit>
u8 ForEachInstance(Visit visit) {
    COpenCamerasLock hold;
    CCameraChannel channel;
    const u8 count = channel.DeviceCount();
    for (int i = 0; i < count; ++i) {
        UsbDeviceIdentity at;
        CameraIdentity shared;
        const bool described = channel.Describe(static_cast<u8>(i), &at);
        const bool open = described && FindOpenCameraIdentity(at, i, &shared);
        if (!visit(i, described ? &at : nullptr, open ? &shared : nullptr)) break;
    }
    return count;
}

}  // namespace

void ReadCameraIdentity(IDevice* camera, int instance, CameraIdentity* out) {
    *out = CameraIdentity{};
    out->instance = instance;
    camera->GetModelIndex(&out->modelIndex);
    if (const ModelEntry* entry = camera->GetModelEntry()) {
        out->vendorId = entry->vendorId;
        out->productId = entry->productId;
    }
    out->usbAddress = camera->GetUsbAddress();
    u8 data[2 * kSerialTextLength] = {};
    if (camera->GetSerialNumber(data, static_cast<int>(sizeof data), nullptr) < 0) return;
    for (int c = 0; c < kSerialTextLength; ++c) {
        const char16_t ch = static_cast<char16_t>(data[2 * c] | (data[2 * c + 1] << 8));
        if (ch == 0) break;
        out->serial[c] = ch;
    }
}

namespace {

bool IsWanted(IDevice* camera, int instance, const CameraIdentity& wanted, CameraIdentity* found) {
    CameraIdentity seen;
    ReadCameraIdentity(camera, instance, &seen);
    if (!SameCamera(seen, wanted)) return false;
    if (found) *found = seen;
    return true;
}

}  // namespace

std::u16string CameraDevicePath(const CameraIdentity& camera) {
    static const char16_t kHex[] = u"0123456789abcdef";
    auto hex4 = [](u16 value) {
        std::u16string text;
        for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(value >> shift) & 0xF];
        return text;
    };
    std::u16string path =
        u"\\\\?\\usb#vid_" + hex4(camera.vendorId) + u"&pid_" + hex4(camera.productId) + u"#";
    std::u16string serial;
    for (int c = 0; c < kSerialTextLength && camera.serial[c] != 0; ++c) {
        char16_t ch = camera.serial[c];
        if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch - u'A' + u'a');
        const bool plain =
            (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9') || ch == u'-' || ch == u'_';
        serial += plain ? ch : u'_';
    }
    if (serial.empty()) {
        serial = u"&";
        const int instance = camera.instance < 0 ? 0 : camera.instance;
        for (char ch : std::to_string(instance)) serial += static_cast<char16_t>(ch);
    }
    return path + serial + u"#{034c71af-50e8-46f6-a1b0-d205794026dc}";
}

bool SameCamera(const CameraIdentity& a, const CameraIdentity& b) {
    if (a.modelIndex != b.modelIndex) return false;
    for (int c = 0; c <= kSerialTextLength; ++c) {
        if (a.serial[c] != b.serial[c]) return false;
        if (a.serial[c] == 0) return true;
    }
    return true;
}

int ListCameraIdentities(std::vector<CameraIdentity>* out, int* unopened) {
    if (out) out->clear();
    if (unopened) *unopened = 0;
    const u8 count =
        ForEachInstance([&](int i, const UsbDeviceIdentity*, const CameraIdentity* openHere) {
            // Cameras this process has open are listed from the open device objects.
            if (openHere) {
                if (out) out->push_back(*openHere);
                return true;
            }
            bool refused = false;
            IDevice* camera = OpenInstance(static_cast<u8>(i), &refused);
            if (camera == nullptr) {
                if (refused && unopened) ++*unopened;
                return true;
            }
            CameraIdentity identity;
            ReadCameraIdentity(camera, i, &identity);
            camera->Release();
            if (out) out->push_back(identity);
            return true;
        });
    return count == 0 ? kResultNoChannel : kResultOk;
}

u16 HeldInstanceOfModel(int modelIndex) {
    const u16 product = ProductOfModel(modelIndex);
    if (product == 0) return 0;
    bool held = false;
    ForEachInstance([&](int i, const UsbDeviceIdentity* at, const CameraIdentity* openHere) {
        if (!at || at->productId != product || openHere) return true;
        bool refused = false;
        if (IDevice* camera = OpenInstance(static_cast<u8>(i), &refused)) {
            camera->Release();
            return true;
        }
        held = refused;
        return !held;
    });
    return held ? product : 0;
}

IDevice* OpenCameraByIdentity(const CameraIdentity& wanted, CameraIdentity* found) {
    const u8 count = CCameraChannel().DeviceCount();
    const int first = (wanted.instance >= 0 && wanted.instance < count) ? wanted.instance : -1;
    for (int step = -1; step < static_cast<int>(count); ++step) {
        const int i = step < 0 ? first : step;
        if (i < 0 || (step >= 0 && step == first)) continue;
        IDevice* camera = OpenInstance(static_cast<u8>(i));
        if (camera == nullptr) continue;
        if (IsWanted(camera, i, wanted, found)) return camera;
        camera->Release();
    }
    return nullptr;
}
