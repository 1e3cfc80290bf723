// The capture filter's base: the pin array and the state lock.
#pragma once

#include <windows.h>

#include "dshow/base_filter.h"
#include "dshow/lock.h"

class CUSBCameraStream;

class CUSBCameraSource : public CBaseFilter {
  public:
    CUSBCameraSource(LPCWSTR objectName, LPUNKNOWN outer, REFCLSID clsid);
    ~CUSBCameraSource() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    // Looks the pin up by its number counted from 1 ("1"), or by the
    // identifier its QueryId reports ("Capture").
    STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override;

    // Called by a pin's constructor and destructor.
    HRESULT AddPin(CUSBCameraStream* pin);
    void RemovePin(CUSBCameraStream* pin);

    CCritSec* StateLock() { return &stateLock; }

  protected:
    // Destroys the pins, last first.
    void DestroyPins();

    int pinCount = 0;
    CUSBCameraStream** pins = nullptr;
    CCritSec stateLock;
};
