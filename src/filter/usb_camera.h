// The capture filter "QZ USB Camera": one output pin that owns the camera,
// three property pages and the filter's three control interfaces.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <functional>

#include "device/discovery/camera_identity.h"
#include "dshow/class_factory.h"
#include "filter/camera_source.h"
#include "filter/standard_controls.h"
#include "interfaces/qz_camera_interfaces.h"

class CUSBCamPin;
class IDevice;

class CUSBCamera : public CUSBCameraSource,
                   public ISpecifyPropertyPages,
                   public IImageProcessFunction,
                   public IExposureFunction,
                   public IOutputModeFunction,
                   public IPersistPropertyBag {
  public:
    CUSBCamera(LPUNKNOWN outer, HRESULT* hr);
    ~CUSBCamera() override;

    // Creation function of the class factory table.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* hr);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* info) override;
    const AMOVIESETUP_FILTER* GetSetupData() override;

    // The pin, with its camera opened on first use.
    CUSBCamPin* Pin();
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override;

    // IPersist (of IBaseFilter and IPersistPropertyBag alike)
    STDMETHODIMP GetClassID(CLSID* clsid) override;
    // IPersistPropertyBag: a device entry's bag names the camera to open.
    STDMETHODIMP InitNew() override;
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
    STDMETHODIMP Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;
    // Runs op on the pin's camera under the control lock: op's result code,
    // or -1100 without a camera.
    int WithCamera(const std::function<int(IDevice*)>& op);
    // What the standard property controls reach the filter by: its object,
    // and WithCamera (whose result code says when there is no camera).
    IUnknown* ControlsUnknown() const { return GetOwner(); }
    HRESULT RunControl(const std::function<int(IDevice*)>& op, int* result) {
        *result = WithCamera(op);
        return S_OK;
    }

    // ISpecifyPropertyPages
    STDMETHODIMP GetPages(CAUUID* pages) override;

    // IImageProcessFunction
    STDMETHODIMP SetColorGains(BYTE red, BYTE green, BYTE blue) override;
    STDMETHODIMP GetColorGains(BYTE* red, BYTE* green, BYTE* blue) override;
    STDMETHODIMP EnableGamma(BOOL on) override;
    STDMETHODIMP IsGammaEnabled(BOOL* on) override;
    STDMETHODIMP SetGamma(float gamma) override;
    STDMETHODIMP GetGamma(float* gamma) override;
    STDMETHODIMP EnableContrast(BOOL on) override;
    STDMETHODIMP IsContrastEnabled(BOOL* on) override;
    STDMETHODIMP SetContrast(SHORT contrast) override;
    STDMETHODIMP GetContrast(SHORT* contrast) override;
    STDMETHODIMP EnableSaturation(BOOL on) override;
    STDMETHODIMP IsSaturationEnabled(BOOL* on) override;
    STDMETHODIMP SetSaturation(BYTE saturation) override;
    STDMETHODIMP GetSaturation(BYTE* saturation) override;
    STDMETHODIMP SetFlip(int axis, BOOL on) override;
    STDMETHODIMP GetFlip(int axis, BOOL* on) override;
    STDMETHODIMP SetGreyOutput(BOOL on) override;
    STDMETHODIMP GetGreyOutput(BOOL* on) override;
    STDMETHODIMP SetNegative(BOOL on) override;
    STDMETHODIMP GetNegative(BOOL* on) override;
    STDMETHODIMP SetSpeedLevel(int level) override;
    STDMETHODIMP GetSpeedLevel(int* level) override;
    STDMETHODIMP SetFrameRate(float value) override;
    STDMETHODIMP GetFrameRate(float* value) override;
    STDMETHODIMP StartWhiteBalance() override;

    // IExposureFunction
    STDMETHODIMP SetExposureTime(USHORT exposure) override;
    STDMETHODIMP GetExposureTime(USHORT* exposure) override;
    STDMETHODIMP SetAutoExposureTarget(BYTE target) override;
    STDMETHODIMP GetAutoExposureTarget(BYTE* target) override;
    STDMETHODIMP SetMonoGain(BYTE gain) override;
    STDMETHODIMP GetMonoGain(BYTE* gain) override;
    STDMETHODIMP EnableAutoExposure(BOOL on) override;
    STDMETHODIMP IsAutoExposureEnabled(BOOL* on) override;

    // IOutputModeFunction
    STDMETHODIMP SetAcquisitionMode(int mode) override;
    STDMETHODIMP GetAcquisitionMode(int* mode) override;
    STDMETHODIMP SetFramesPerTrigger(int count) override;
    STDMETHODIMP GetFramesPerTrigger(int* count) override;
    STDMETHODIMP SoftwareTrigger() override;

  private:
    // The filter's ICapabilityFunction: the pin's methods behind the filter's
    // identity, so that its QueryInterface, AddRef and Release are the
    // filter's and hosts comparing objects see one filter.
    class CCapabilityForwarder : public ICapabilityFunction {
      public:
        explicit CCapabilityForwarder(CUSBCamera* filter) : filter_(filter) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
            return filter_->GetOwner()->QueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return filter_->GetOwner()->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return filter_->GetOwner()->Release(); }
        STDMETHODIMP GetCapability(CameraCapability* capability) override;
        STDMETHODIMP IsMonochrome(BOOL* monochrome) override;
        STDMETHODIMP LoadDefaultParameters() override;
        STDMETHODIMP GetParameterSetIndex(int* index) override;
        STDMETHODIMP LoadParameterSet(int index) override;
        STDMETHODIMP SaveParameterSet(int index) override;

      private:
        CUSBCamera* filter_;
    };

    template <class Op>
    HRESULT Forward(Op op);
    // Opens the camera once, at the first use of the pin: the one the device
    // entry named, else (or when it is absent) the first attached one after
    // the device entries were brought up to date. Never in the constructor,
    // so that a filter bound from a camera's entry opens no other camera.
    void EnsureCamera();

    CCritSec controlLock;
    CCapabilityForwarder capability_{this};
    bool cameraChosen = false;
    bool hasIdentity = false;
    CameraIdentity identity;
    CStandardControls standardControls_{this};
};

extern const AMOVIESETUP_FILTER g_cameraSetup;
