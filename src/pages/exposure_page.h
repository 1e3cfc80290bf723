// The filter's exposure page: automatic exposure and its target, the gain of
// monochrome cameras and the exposure time. Every change goes to the camera
// at once; while automatic exposure runs the page follows the exposure time.
#pragma once

#include "pages/filter_property_page.h"

class CUSBCamExposureProp : public CFilterPropertyPage {
  public:
    // Creation function of the class factory table.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* hr);

    explicit CUSBCamExposureProp(LPUNKNOWN outer);
    ~CUSBCamExposureProp() override;

    HRESULT OnConnect(IUnknown* object) override;
    HRESULT OnDisconnect() override;
    HRESULT OnActivate() override;
    HRESULT OnDeactivate() override;
    INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;
    void OnInitDialog(HWND dialog) override;
    void RefreshControls() override;

  private:
    // Runs the read-back timer exactly while automatic exposure is on, and
    // lets the user move the exposure time only while it is off.
    void FollowAutoExposure(bool on);
    void ShowExposureTime(USHORT exposure);
    void OnScroll(int id);

    IExposureFunction* exposure = nullptr;
    UINT_PTR timer = 0;
    // Whether the page was visible when the timer last ticked or started.
    bool visibleAtTick = false;
};
