#include "pin/camera_pin.h"

#include "filter/usb_camera.h"

CUSBCamPin::CUSBCamPin(HRESULT* hr, CUSBCamera* owner, LPCWSTR pinName)
    : CUSBCameraStream(L"Capture pin", hr, owner, pinName)
{
    HRESULT built = GetCurrentMediaType();
    HRESULT added = owner->AddPin(this);
    if (hr) *hr = FAILED(added) ? added : (FAILED(built) ? built : S_OK);
}

CUSBCamPin::~CUSBCamPin()
{
    filter->RemovePin(this);
    StopThreads();
}
