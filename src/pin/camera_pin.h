// The filter's output pin "Capture".
#pragma once

#include <windows.h>

#include "pin/camera_stream.h"

class CUSBCamera;

class CUSBCamPin : public CUSBCameraStream {
public:
    CUSBCamPin(HRESULT* hr, CUSBCamera* filter, LPCWSTR pinName);
    ~CUSBCamPin() override;
};
