// The pin's resolution page "分辨率设置": a preset resolution of the camera
// model, or a free window on the sensor checked against its limits; Apply
// hands the choice to the pin.
#pragma once

#include <windows.h>

#include <memory>

#include "dshow/property_page.h"
#include "interfaces/qz_camera_interfaces.h"

class CUSBCamROIPinProp : public CBasePropertyPage {
  public:
    // The page's create function for the class factory table.
    static CUnknown* CALLBACK CreateInstance(LPUNKNOWN outer, HRESULT* hr);

    explicit CUSBCamROIPinProp(LPUNKNOWN outer);
    ~CUSBCamROIPinProp() override;

    HRESULT OnConnect(IUnknown* object) override;
    HRESULT OnDisconnect() override;
    HRESULT OnActivate() override;
    HRESULT OnApplyChanges() override;
    INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;

  private:
    enum class Mode { Preset, FreeWindow };

    void ReadPresets();
    // Reads the camera's geometry and shows it; nothing changes when the
    // read fails.
    void ShowCurrentGeometry();
    void SwitchMode(Mode mode);
    void ChoosePreset();
    void SetFreeWindow();
    void Maximise();
    void ShowGeometry(int x, int y, int width, int height);
    void EvenScrollPosition(HWND trackbar, int code);
    void EvenEditValue(int editId);

    ICapabilityFunction* capability = nullptr;
    ICameraResolutionFunction* resolution = nullptr;
    std::unique_ptr<ResolutionPreset[]> presets;
    int presetCount = 0;
    int selectedPreset = -1;
    int minWidth = 0, maxWidth = 0, minHeight = 0, maxHeight = 0;
    // What Apply sends. Until the camera's geometry has been read it is the
    // first preset, and the sensor's full window once the limits are known.
    ResolutionState state = {};
    bool stateRead_ = false;
};
