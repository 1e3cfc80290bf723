#pragma once
// The camera settings that `qzcapture get` and `set` read and change through
// the filter's and the pin's custom control interfaces.
#include <windows.h>
#include <dshow.h>

#include <string>
#include <vector>

// One attached camera as EnumerateCameras reports it.
struct AttachedCamera {
    int index = 0;
    int usbAddress = 0;
};

// Frames over which the exposure and the gains must stay the same for `settle`
// to count them settled: three steps of the automatic exposure.
constexpr int kSettleFrames = 12;

class CameraSettings {
public:
    // Takes the six interfaces from the filter and its pin. Fails when the
    // filter is not ours.
    HRESULT Open(IBaseFilter* filter);
    void Close();
    ~CameraSettings() { Close(); }

    // Prints one setting, or all when name is empty. Unknown names fail with
    // E_INVALIDARG and a message in `error`.
    HRESULT Print(const std::wstring& name, std::wstring& error);
    // "NAME=VALUE" of each named setting that can be read now, space-separated.
    std::wstring Values(const std::vector<std::wstring>& names);
    // Applies NAME=VALUE. A refused value returns the interface's HRESULT and
    // says which and why in `error`.
    HRESULT Apply(const std::wstring& assignment, std::wstring& error);

    HRESULT ListCameras(std::vector<AttachedCamera>& cameras);
    HRESULT SelectCamera(int usbAddress);
    // Model name, serial number text and USB address of the camera in use.
    HRESULT Describe(std::wstring& model, std::wstring& serial, int& usbAddress);

    static void PrintHelp();

    // The six interfaces (camera_settings.cpp).
    struct Interfaces;

private:
    Interfaces* ifs_ = nullptr;
};
