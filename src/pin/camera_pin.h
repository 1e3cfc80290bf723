// The filter's output pin "Capture": its stream configuration, pin category,
// frame statistics, page list and the three pin control interfaces.
#pragma once

#include <windows.h>
#include <strmif.h>
#include <ocidl.h>

#include "device/discovery/camera_identity.h"
#include "interfaces/qz_camera_interfaces.h"
#include "pin/camera_stream.h"

class CUSBCamera;

class CUSBCamPin : public CUSBCameraStream,
                   public IAMStreamConfig,
                   public IKsPropertySet,
                   public IAMDroppedFrames,
                   public ISpecifyPropertyPages,
                   public ICapabilityFunction,
                   public ICameraDeviceFunction,
                   public ICameraResolutionFunction {
  public:
    // Starts without a camera (black 800 x 600 frames); the filter opens one
    // at the pin's first use.
    CUSBCamPin(HRESULT* hr, CUSBCamera* filter, LPCWSTR pinName);
    ~CUSBCamPin() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // The operation behind IOutputModeFunction::SetAcquisitionMode: a result
    // code of the camera, -1100 without one.
    int ChangeAcquisitionMode(int mode);

    // Opens the first attached camera in place of the current one.
    void OpenFirstCamera();
    // Opens the camera of this model and serial text in place of the current
    // one; false, with the current one kept, when it does not open.
    bool OpenIdentifiedCamera(const CameraIdentity& wanted);
    // When the camera of this model and serial text is there but another
    // program has it: lets go of the current camera and stands for that one
    // (its formats listed, the controls busy, no stream); false otherwise.
    bool HoldIdentifiedCamera(const CameraIdentity& wanted);

    // IAMStreamConfig
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE* mt) override;
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE** mt) override;
    STDMETHODIMP GetNumberOfCapabilities(int* count, int* size) override;
    STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

    // IKsPropertySet
    STDMETHODIMP Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data,
                     DWORD dataSize) override;
    STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data,
                     DWORD dataSize, DWORD* returned) override;
    STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

    // IAMDroppedFrames
    STDMETHODIMP GetNumDropped(long* dropped) override;
    STDMETHODIMP GetNumNotDropped(long* delivered) override;
    STDMETHODIMP GetDroppedInfo(long size, long* frames, long* copied) override;
    STDMETHODIMP GetAverageFrameSize(long* size) override;

    // ISpecifyPropertyPages
    STDMETHODIMP GetPages(CAUUID* pages) override;

    // IQualityControl
    STDMETHODIMP Notify(IBaseFilter* sender, Quality q) override;

    // ICapabilityFunction
    STDMETHODIMP GetCapability(CameraCapability* capability) override;
    STDMETHODIMP IsMonochrome(BOOL* monochrome) override;
    STDMETHODIMP LoadDefaultParameters() override;
    STDMETHODIMP GetParameterSetIndex(int* index) override;
    STDMETHODIMP LoadParameterSet(int index) override;
    STDMETHODIMP SaveParameterSet(int index) override;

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
    // Runs op on the camera under the control lock; S_OK for a result of 0
    // or more, E_ACCESSDENIED for a negative one or no camera.
    template <class Op>
    HRESULT Forward(Op op);
    // The camera's presets with binMode 0, in list order, with their
    // positions in the full list; the full count in *all.
    int PlainPresets(IDevice* camera, ResolutionPreset* out, int* positions, int capacity,
                     int* all);
    // SelectCamera and SetResolution under the control lock: the change and
    // how it was made, planned and made in one hold of the state lock.
    HRESULT SwitchCamera(BYTE usbAddress, SizeChange* plan, CMediaType* type);
    HRESULT ChangeResolution(const ResolutionState* request, SizeChange* plan, CMediaType* type);

    CCritSec controlLock;
};
