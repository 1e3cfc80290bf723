#pragma once
// Telling attached cameras apart: each supported camera with its model and
// the serial text of its user data, and opening one camera by that identity.
// Unlike discovery by position, these open each driver instance directly and
// never reset one that does not open (another program may be using it).
#include <string>
#include <vector>

#include "device/idevice.h"
#include "settings/qz_types.h"

// Characters of a serial text: the 32 bytes of user data as UTF-16.
inline constexpr int kSerialTextLength = 16;

struct CameraIdentity {
    int instance = -1;   // position in the driver's enumeration when found
    int modelIndex = 0;  // GetModelIndex of the camera's model
    u16 vendorId = 0;    // of the model's device descriptor
    u16 productId = 0;
    u8 usbAddress = 0;
    char16_t serial[kSerialTextLength + 1] = {};  // zero-terminated; empty when unreadable
};

// Reads the model, USB address and serial text of an open camera; `instance`
// is recorded as its position.
void ReadCameraIdentity(IDevice* camera, int instance, CameraIdentity* out);

// The camera's device interface path, the form WinUSB gives it, with the
// serial text as the instance part so that it stays the same wherever and
// whenever the camera is plugged in:
// "\\?\usb#vid_515a&pid_500c#qzemu0001#{034c71af-50e8-46f6-a1b0-d205794026dc}"
// (lower case; characters other than letters, digits, '-' and '_' become
// '_'). A camera without serial text is named by its position instead
// ("&0", "&1", ...), which a replug may change. What a device entry names as
// its "DevicePath" and a media source as its symbolic link.
std::u16string CameraDevicePath(const CameraIdentity& camera);

// True when both name the same model and serial text.
bool SameCamera(const CameraIdentity& a, const CameraIdentity& b);

// Lists the attached cameras of registered models in driver order. Instances
// that do not open are counted in *unopened (when not null): they may be
// cameras in use. 0, or -1100 when the driver reports no instance at all.
int ListCameraIdentities(std::vector<CameraIdentity>* out, int* unopened);

// The product id of a driver instance of this model that this process does
// not have open and that refuses to open (another program has it), or 0 when
// there is none: where a camera named by model and serial text that does not
// open may be in use rather than gone. Serial text cannot be read from a
// camera that does not open, so any camera of the model counts.
u16 HeldInstanceOfModel(int modelIndex);

// Opens the camera of this model and serial text: the driver instance
// `wanted.instance` is tried first, so that a camera still where it was found
// is the only one opened; the others only when it is not there. Returns the
// device object with one reference (not yet initialised) and stores where it
// was found in *found (when not null), or null when no such camera opens.
IDevice* OpenCameraByIdentity(const CameraIdentity& wanted, CameraIdentity* found);
