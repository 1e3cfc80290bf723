// One video input device entry per attached camera, beside the generic
// "QZ USB Camera" entry. Each entry names the camera by model and serial text
// and carries its identity, which the filter reads from the entry's property
// bag when a host binds the entry.
#pragma once

#include <windows.h>

#include "device/discovery/camera_identity.h"

// Value names of an entry's identity in its property bag.
inline constexpr WCHAR kEntryModelValue[] = L"QZCameraModel";
inline constexpr WCHAR kEntrySerialValue[] = L"QZCameraSerial";
inline constexpr WCHAR kEntryInstanceValue[] = L"QZCameraInstance";

// The entry's friendly name for a camera: "QZ USB Camera QZU3-500D-C QZEMU0001".
void CameraEntryName(const CameraIdentity& camera, WCHAR* out, size_t capacity);

// Writes an entry for every attached camera and removes the entries of cameras
// no longer attached (kept while some driver instance does not open: it may
// be one of them, in use). Machine-wide only: E_ACCESSDENIED, and nothing
// changed, when the caller may not write there. The generic entry is left
// alone.
HRESULT RefreshCameraEntries();

// Removes every camera entry the module made: machine-wide, and the current
// user's that earlier builds wrote for users without the rights.
HRESULT RemoveCameraEntries();
