#pragma once
// Camera discovery and the model registry. The models announce themselves at
// module load by linking a ModelEntry into a list; discovery opens the
// driver's device instances, keeps those whose descriptor matches an entry,
// and lets the entry's factory create the device object. The device core
// knows no model by name.
#include "device/idevice.h"
#include "settings/qz_types.h"
#include "device/discovery/model_names.h"

class CCameraChannel;

// Creates a model's device object around an open channel (ownership of the
// channel passes to the object) and returns it with one reference.
using ModelFactory = IDevice* (*)(CCameraChannel* channel);

struct ModelEntry {
    u16 productId;  // idProduct of the device descriptor
    u16 vendorId;   // idVendor of the device descriptor
    ModelFactory factory;
    ModelEntry* next;  // null at the end of the list
};

// Links an entry in front of the list; one static object per entry, so the
// list is complete when the module has loaded.
class CModelRegistration {
  public:
    explicit CModelRegistration(ModelEntry& entry);
};

// The head of the model list (null before any entry was linked).
const ModelEntry* ModelListHead();

// The entry that matches no device; what a device object without a model of
// its own reports as its model entry.
const ModelEntry* SentinelModelEntry();

// The first entry with these identifiers that has a factory, or null.
const ModelEntry* FindModelEntry(u16 vendorId, u16 productId);

// Called once per attached camera of a registered model, with its ordinal
// (from 0, in driver order) and its USB address; non-zero to go on, 0 to stop.
using CameraListCallback = int (*)(int ordinal, u8 usbAddress, void* context);

// Lists the attached cameras of registered models. 0, or -1100 when the driver
// reports no device instance at all.
int EnumerateCameras(CameraListCallback callback, void* context);

// Opens a camera of a registered model: mode 0 the key-th such camera (by
// ordinal), mode 1 the camera whose USB address is key. Returns the new
// device object with one reference (call Initialize before use), or null.
IDevice* OpenCameraDevice(u8 key, int mode);

// Modes of OpenCameraDevice and CCameraChannel::OpenDevice.
inline constexpr int kOpenByPosition = 0;
inline constexpr int kOpenByAddress = 1;

// Display names of the camera models: device/discovery/model_names.h.
