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
    // A Pause from stopped that fails (the camera streams elsewhere, or its
    // stream cannot start) stops the filters downstream that the graph had
    // paused for it: the graph is left stopped as a whole, as it was, and a
    // graph that keeps calling itself stopped (Wine's) can still be let go.
    // A Run from stopped whose pausing fails does the same.
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME start) override;

    // Called by a pin's constructor and destructor.
    HRESULT AddPin(CUSBCameraStream* pin);
    void RemovePin(CUSBCameraStream* pin);

    CCritSec* StateLock() { return &stateLock; }

  protected:
    // Stops the paused filters fed through the pins, the farthest first.
    void StopPausedDownstream();
    // Destroys the pins, last first.
    void DestroyPins();

    int pinCount = 0;
    // Set under the state lock while Run pauses the filter.
    bool pausingForRun = false;
    CUSBCameraStream** pins = nullptr;
    CCritSec stateLock;
};
