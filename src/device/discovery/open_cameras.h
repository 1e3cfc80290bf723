#pragma once
// The cameras this process has open. A driver instance opens for one handle
// at a time, while a host makes any number of filter instances of one camera
// (to list devices, to build a dialog, for every query): they all share the
// one device object, counted here; the last of them to let go closes the
// camera. Streaming stays exclusive: one sharer at a time may claim the
// camera's stream.
//
// Every open of a driver instance by discovery runs under this table's lock,
// so that no two sharers race to open one camera.
#include <mutex>

#include "device/discovery/camera_identity.h"
#include "device/idevice.h"
#include "device/usb/usb_backend.h"

// Holds the table's lock for a scope (recursive: the table's own operations
// may run inside it).
class COpenCamerasLock {
  public:
    COpenCamerasLock();
    ~COpenCamerasLock();
    COpenCamerasLock(const COpenCamerasLock&) = delete;
    COpenCamerasLock& operator=(const COpenCamerasLock&) = delete;
};

// The camera of mode and key as OpenCameraDevice takes them (by position or
// by USB address), initialised, as a share: the device object this process
// already has open for that driver instance, else a newly opened one. Null
// when there is no such camera or it does not open or initialise.
IDevice* ShareCamera(u8 key, int mode);
// The camera of this model and serial text (OpenCameraByIdentity), as a share.
IDevice* ShareCameraByIdentity(const CameraIdentity& wanted);
// Gives a share back; the last one closes the camera. Null is ignored; so is
// a device object the table does not know, which is only released.
void UnshareCamera(IDevice* camera);

// Claims the camera's stream for `owner`: true when nobody else streams it
// (also when owner already does); false while another owner streams it.
bool ClaimCameraStream(IDevice* camera, const void* owner);
// Ends owner's claim; nothing when someone else holds it.
void EndCameraStream(IDevice* camera, const void* owner);
// True while an owner other than `owner` streams the camera.
bool CameraStreamedElsewhere(IDevice* camera, const void* owner);

// The identity of the camera open here at the driver instance `at` describes
// (same identifiers and USB address), with `instance` as its position; false
// when this process has no such camera open. Caller holds the table's lock.
bool FindOpenCameraIdentity(const UsbDeviceIdentity& at, int instance, CameraIdentity* out);

// Shares held in all (for tests: 0 once every instance let go).
int OpenCameraShares();
