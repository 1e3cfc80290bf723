// The filter's image processing page: colour gains and the one-shot white
// balance, gamma, contrast, saturation, flips, grey and negative output, and
// the sensor's speed level and relative frame rate. Every change goes to the
// camera at once; while the page is shown it follows the colour gains.
#pragma once

#include "pages/filter_property_page.h"

class CUSBCamImageProcessProp : public CFilterPropertyPage {
  public:
    // Creation function of the class factory table.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* hr);

    explicit CUSBCamImageProcessProp(LPUNKNOWN outer);
    ~CUSBCamImageProcessProp() override;

    HRESULT OnConnect(IUnknown* object) override;
    HRESULT OnDisconnect() override;
    HRESULT OnActivate() override;
    HRESULT OnDeactivate() override;
    INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;
    void OnInitDialog(HWND dialog) override;
    void RefreshControls() override;

  private:
    void ShowGains(BYTE red, BYTE green, BYTE blue);
    void ShowGamma(float gamma);
    void OnCommand(int id, int code);
    void OnScroll(int id);

    IImageProcessFunction* imageProcess = nullptr;
    UINT_PTR timer = 0;
};
