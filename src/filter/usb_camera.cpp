#include "filter/usb_camera.h"

#include <new>

#include <uuids.h>

#include "module/module.h"
#include "pin/camera_pin.h"

namespace {
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24},
};
const AMOVIESETUP_PIN kOutputPins[] = {
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kOutputTypes},
};
}  // namespace

const AMOVIESETUP_FILTER g_cameraSetup = {&CLSID_QZUSBCamera, L"QZ USB Camera", MERIT_DO_NOT_USE, 1, kOutputPins};

CUSBCamera::CUSBCamera(LPUNKNOWN outer, HRESULT* hr)
    : CUSBCameraSource(nullptr, outer, CLSID_QZUSBCamera)
{
    CAutoLock lock(&stateLock);
    auto* pin = new (std::nothrow) CUSBCamPin(hr, this, L"Capture");
    // The pin appended itself; a failed allocation leaves no pin.
    (void)pin;
}

CUSBCamera::~CUSBCamera()
{
    DestroyPins();
}

CUnknown* WINAPI CUSBCamera::CreateInstance(LPUNKNOWN outer, HRESULT* hr)
{
    return new (std::nothrow) CUSBCamera(outer, hr);
}

const AMOVIESETUP_FILTER* CUSBCamera::GetSetupData()
{
    return &g_cameraSetup;
}

CUSBCamPin* CUSBCamera::Pin()
{
    CAutoLock lock(&stateLock);
    return pinCount > 0 ? static_cast<CUSBCamPin*>(pins[0]) : nullptr;
}
