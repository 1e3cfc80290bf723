// The standard DirectShow controls of the capture filter, for hosts that
// know no interface of ours: IAMVideoProcAmp and IAMCameraControl (the
// camera's settings as properties), IAMVideoControl (flips, the software
// trigger, frame rates) and IAMFilterMiscFlags. They are parts of the filter
// object: their IUnknown is the filter's, and they reach the camera under
// the filter's control lock, as the filter's own control interfaces do.
#pragma once

#include <windows.h>
#include <strmif.h>

#include "controls/property_controls.h"
#include "controls/standard_control_map.h"
#include "device/video_controls.h"

class CUSBCamera;

class CVideoControl final : public IAMVideoControl {
  public:
    explicit CVideoControl(CUSBCamera* filter) : filter_(filter) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetCaps(IPin* pin, LONG* flags) override;
    STDMETHODIMP SetMode(IPin* pin, LONG mode) override;
    STDMETHODIMP GetMode(IPin* pin, LONG* mode) override;
    STDMETHODIMP GetCurrentActualFrameRate(IPin* pin, LONGLONG* interval) override;
    STDMETHODIMP GetMaxAvailableFrameRate(IPin* pin, LONG index, SIZE dimensions,
                                          LONGLONG* interval) override;
    STDMETHODIMP GetFrameRateList(IPin* pin, LONG index, SIZE dimensions, LONG* count,
                                  LONGLONG** intervals) override;

  private:
    // S_OK when pin is the filter's capture pin.
    HRESULT CheckPin(IPin* pin);
    // The stream caps of format `index` of the pin, checked against a frame size.
    HRESULT CapsOf(LONG index, SIZE dimensions, VIDEO_STREAM_CONFIG_CAPS* caps);

    CUSBCamera* filter_;
};

class CFilterMiscFlags final : public IAMFilterMiscFlags {
  public:
    explicit CFilterMiscFlags(CUSBCamera* filter) : filter_(filter) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP_(ULONG) GetMiscFlags() override;

  private:
    CUSBCamera* filter_;
};

// The four, owned by the filter and answered by its QueryInterface.
class CStandardControls {
  public:
    explicit CStandardControls(CUSBCamera* filter);
    // The interface for riid with a reference added; false for others.
    bool Find(REFIID riid, void** ppv);

  private:
    CPropertyControls<IAMVideoProcAmp, CUSBCamera> procAmp_;
    CPropertyControls<IAMCameraControl, CUSBCamera> cameraControl_;
    CVideoControl videoControl_;
    CFilterMiscFlags miscFlags_;
};
