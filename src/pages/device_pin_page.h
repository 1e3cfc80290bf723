// The pin's device page "设备信息": model, company and serial number of the
// open camera, and the list of attached cameras to switch the pin to.
#pragma once

#include <windows.h>

#include "dshow/property_page.h"
#include "interfaces/qz_camera_interfaces.h"

class CUSBCamDevicePinProp : public CBasePropertyPage {
  public:
    // The page's create function for the class factory table.
    static CUnknown* CALLBACK CreateInstance(LPUNKNOWN outer, HRESULT* hr);

    explicit CUSBCamDevicePinProp(LPUNKNOWN outer);
    ~CUSBCamDevicePinProp() override;

    HRESULT OnConnect(IUnknown* object) override;
    HRESULT OnDisconnect() override;
    HRESULT OnActivate() override;
    HRESULT OnApplyChanges() override;
    INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;

  private:
    // Re-reads model, serial number and the camera list from the pin.
    void Refresh();
    static int CALLBACK AddCamera(int ordinal, int usbAddress, void* context);

    ICameraDeviceFunction* device = nullptr;

    // The serial-number text of the last successful read and the camera it
    // came from: Apply writes the field back only to that camera, so that a
    // failed read after a switch never copies one camera's serial number
    // into another.
    static constexpr int kSerialChars = 16;
    WCHAR readSerial_[kSerialChars + 1] = {};
    BYTE readSerialAddress_ = 0;
    bool readSerialValid_ = false;
};
