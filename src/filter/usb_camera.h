// The capture filter "QZ USB Camera".
#pragma once

#include <windows.h>

#include "dshow/class_factory.h"
#include "filter/camera_source.h"

class CUSBCamPin;

class CUSBCamera : public CUSBCameraSource {
public:
    CUSBCamera(LPUNKNOWN outer, HRESULT* hr);
    ~CUSBCamera() override;

    // Creation function of the class factory table.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* hr);

    const AMOVIESETUP_FILTER* GetSetupData() override;

    CUSBCamPin* Pin();

private:
    CCritSec controlLock;
};

extern const AMOVIESETUP_FILTER g_cameraSetup;
