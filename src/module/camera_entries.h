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

// The name of a camera's entry key under the category's "Instance" key: a
// GUID of ours made from the camera's model and serial text, in braces
// ("{xxxxxxxx-xxxx-8xxx-xxxx-xxxxxxxxxxxx}", 39 characters with the
// terminator), so that no other program's entry has it. The same camera
// always gets the same name.
inline constexpr size_t kEntryKeyNameLength = 39;
void CameraEntryKeyName(const CameraIdentity& camera, WCHAR* out, size_t capacity);

// Opens the entry key `name` under `instances` for writing when it is ours:
// created now, or carrying the filter's CLSID. A key of another program is
// left as it is: null, and *result (when not null) ERROR_ALREADY_EXISTS.
HKEY OpenOwnEntry(HKEY instances, LPCWSTR name, LONG* result);

// Writes an entry for every attached camera and removes the entries of cameras
// no longer attached (kept while some driver instance does not open: it may
// be one of them, in use). Machine-wide only: E_ACCESSDENIED, and nothing
// changed, when the caller may not write there. The generic entry is left
// alone, and so is every key that is not ours (one without the filter's
// CLSID). Entries of ours under an earlier name (the friendly name) are
// removed once the camera's entry is written under its own name.
HRESULT RefreshCameraEntries();

// Removes every camera entry the module made, machine-wide and the current
// user's (which earlier builds wrote for users without the rights): those
// with the filter's CLSID and a camera identity, whatever their name.
HRESULT RemoveCameraEntries();
