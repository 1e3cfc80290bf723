#pragma once
// What the preview hands the capture pin's pages instead of the pin: the
// pin's own interfaces, except that a camera switch or a new resolution is
// made through the preview, which lets go of the pin around it. A pin that
// streams into the renderer's buffers can take only a frame size those
// buffers hold, and the renderer may keep drawing its first type; with the
// pin disconnected the change is free and the new connection brings buffers
// and a type of the new size.
#include <windows.h>

#include <functional>

#include "com_ptr.h"
#include "interfaces/qz_camera_interfaces.h"

class PinPagesObject final : public ICameraDeviceFunction, public ICameraResolutionFunction {
  public:
    // Runs a change of the source's frame size the way the preview makes it;
    // the result is the change's.
    using SourceChange = std::function<HRESULT(const std::function<HRESULT()>& change)>;

    // A new object with one reference, around the pin's unknown; null when
    // the pin has neither of the two interfaces or memory runs out.
    static PinPagesObject* Create(IUnknown* pin, SourceChange changeSource);

    // From now on the changes go straight to the pin (the preview is gone,
    // the pages may still hold the object).
    void Detach() { changeSource_ = nullptr; }

    // IUnknown: the two interfaces above are the object's, any other one
    // the pin's.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // ICameraDeviceFunction
    STDMETHODIMP GetModelIndex(int* index) override;
    STDMETHODIMP SetSerialNumber(const BYTE* data, int length, int* written) override;
    STDMETHODIMP GetSerialNumber(BYTE* data, int length, int* read) override;
    STDMETHODIMP EnumerateCameras(QZCameraListCallback callback, void* context) override;
    STDMETHODIMP SelectCamera(BYTE usbAddress) override;
    STDMETHODIMP GetUsbAddress(BYTE* usbAddress) override;

    // ICameraResolutionFunction
    STDMETHODIMP GetResolutionPresets(int* count, ResolutionPreset* presets) override;
    STDMETHODIMP SetResolution(const ResolutionState* request) override;
    STDMETHODIMP GetResolution(ResolutionState* state) override;

  private:
    PinPagesObject() = default;
    ~PinPagesObject() = default;
    HRESULT Change(const std::function<HRESULT()>& change);

    volatile LONG refs_ = 1;
    ComPtr<IUnknown> pin_;
    ComPtr<ICameraDeviceFunction> device_;
    ComPtr<ICameraResolutionFunction> resolution_;
    SourceChange changeSource_;
};
