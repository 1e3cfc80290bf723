// The filter's output mode page: the acquisition mode (continuous only), and
// the software-trigger controls, which stay hidden but keep the frames per
// trigger in step with the camera.
#pragma once

#include "pages/filter_property_page.h"

class CUSBCamOutputModeProp : public CFilterPropertyPage {
  public:
    // Creation function of the class factory table.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* hr);

    explicit CUSBCamOutputModeProp(LPUNKNOWN outer);
    ~CUSBCamOutputModeProp() override;

    HRESULT OnConnect(IUnknown* object) override;
    HRESULT OnDisconnect() override;
    HRESULT OnActivate() override;
    INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;
    void OnInitDialog(HWND dialog) override;
    void RefreshControls() override;

  private:
    void ShowMode(int mode);
    void CheckFrameCount();

    IOutputModeFunction* outputMode = nullptr;
};
