#include "controls/standard_control_map.h"

#include "device/result_codes.h"

bool ProcAmpControl(LONG property, qz::VideoControl* control) {
    switch (property) {
        case VideoProcAmp_Brightness:
            *control = qz::VideoControl::Brightness;
            return true;
        case VideoProcAmp_Contrast:
            *control = qz::VideoControl::Contrast;
            return true;
        case VideoProcAmp_Saturation:
            *control = qz::VideoControl::Saturation;
            return true;
        case VideoProcAmp_Gamma:
            *control = qz::VideoControl::Gamma;
            return true;
        case VideoProcAmp_ColorEnable:
            *control = qz::VideoControl::ColorEnable;
            return true;
        case VideoProcAmp_WhiteBalance:
            *control = qz::VideoControl::WhiteBalance;
            return true;
        case VideoProcAmp_Gain:
            *control = qz::VideoControl::Gain;
            return true;
        default:
            return false;  // hue, sharpness, backlight compensation and others
    }
}

bool CameraControlOf(LONG property, qz::VideoControl* control) {
    if (property != CameraControl_Exposure) return false;  // pan, tilt, zoom, focus, ...
    *control = qz::VideoControl::Exposure;
    return true;
}

HRESULT ControlResult(int code) {
    if (code >= 0) return S_OK;
    switch (code) {
        case kResultNotSupported:
            return E_PROP_ID_UNSUPPORTED;
        case kResultInvalidArgument:
            return E_INVALIDARG;
        case kResultNoChannel:
        case kResultNotOpen:
            return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
        case kResultInUse:
            // Another program has the camera.
            return HRESULT_FROM_WIN32(ERROR_BUSY);
        default:
            return E_FAIL;
    }
}
