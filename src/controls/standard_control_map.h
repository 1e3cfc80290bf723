// The camera's controls as the standard property numbers of IAMVideoProcAmp
// and IAMCameraControl, and the HRESULTs of their result codes: what both
// front ends answer hosts that know only the standard interfaces with (the
// capture filter, and the media source through the same interfaces).
#pragma once

#include <windows.h>
#include <strmif.h>
#include <vfwmsgs.h>

#include "device/video_controls.h"

// The HRESULT of a control's result code: E_PROP_ID_UNSUPPORTED for a
// control the camera does not offer, E_INVALIDARG for a refused value,
// ERROR_DEVICE_NOT_CONNECTED without a camera, ERROR_BUSY for one another
// program holds, E_FAIL when the camera
// failed.
HRESULT ControlResult(int code);

// The control behind a property number of IAMVideoProcAmp / IAMCameraControl;
// false for a property the cameras do not have.
bool ProcAmpControl(LONG property, qz::VideoControl* control);
bool CameraControlOf(LONG property, qz::VideoControl* control);
