#include "filter/usb_camera.h"

#include <new>

#include <uuids.h>

#include "device/idevice.h"
#include "device/result_codes.h"
#include "module/module.h"
#include "pin/camera_pin.h"

namespace {
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24},
};
const AMOVIESETUP_PIN kOutputPins[] = {
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1,
     kOutputTypes},
};
}  // namespace

const AMOVIESETUP_FILTER g_cameraSetup = {&CLSID_QZUSBCamera, L"QZ USB Camera", MERIT_DO_NOT_USE, 1,
                                          kOutputPins};

CUSBCamera::CUSBCamera(LPUNKNOWN outer, HRESULT* hr)
    : CUSBCameraSource(nullptr, outer, CLSID_QZUSBCamera) {
    CAutoLock lock(&stateLock);
    // The pin appends itself to the pin array; a failed allocation leaves
    // the filter without a pin.
    new (std::nothrow) CUSBCamPin(hr, this, L"Capture");
}

CUSBCamera::~CUSBCamera() { DestroyPins(); }

CUnknown* WINAPI CUSBCamera::CreateInstance(LPUNKNOWN outer, HRESULT* hr) {
    return new (std::nothrow) CUSBCamera(outer, hr);
}

HRESULT STDMETHODCALLTYPE CUSBCamera::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_ISpecifyPropertyPages)
        return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    if (riid == IID_ICapabilityFunction) {
        // The pin's methods, so that the filter's pages reach them, on an
        // interface of the filter's own.
        if (!Pin()) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return GetInterface(static_cast<ICapabilityFunction*>(&capability_), ppv);
    }
    if (riid == IID_IImageProcessFunction)
        return GetInterface(static_cast<IImageProcessFunction*>(this), ppv);
    if (riid == IID_IExposureFunction)
        return GetInterface(static_cast<IExposureFunction*>(this), ppv);
    if (riid == IID_IOutputModeFunction)
        return GetInterface(static_cast<IOutputModeFunction*>(this), ppv);
    if (riid == IID_IPersistPropertyBag)
        return GetInterface(static_cast<IPersistPropertyBag*>(this), ppv);
    if (riid == IID_IPersist) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (standardControls_.Find(riid, ppv)) return S_OK;
    return CUSBCameraSource::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CUSBCamera::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

const AMOVIESETUP_FILTER* CUSBCamera::GetSetupData() { return &g_cameraSetup; }

CUSBCamPin* CUSBCamera::Pin() {
    CAutoLock lock(&stateLock);
    EnsureCamera();
    return pinCount > 0 ? static_cast<CUSBCamPin*>(pins[0]) : nullptr;
}

STDMETHODIMP CUSBCamera::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    pages->cElems = 0;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(3 * sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    pages->cElems = 3;
    pages->pElems[0] = CLSID_QZImageProcessPage;
    pages->pElems[1] = CLSID_QZExposurePage;
    pages->pElems[2] = CLSID_QZOutputModePage;
    return S_OK;
}

// The pin outlives every interface pointer of the filter: it goes only when
// the filter does. Without a pin the interface is never handed out.
STDMETHODIMP CUSBCamera::CCapabilityForwarder::GetCapability(CameraCapability* capability) {
    CUSBCamPin* pin = filter_->Pin();
    return pin ? pin->GetCapability(capability) : E_ACCESSDENIED;
}
STDMETHODIMP CUSBCamera::CCapabilityForwarder::IsMonochrome(BOOL* monochrome) {
    CUSBCamPin* pin = filter_->Pin();
    return pin ? pin->IsMonochrome(monochrome) : E_ACCESSDENIED;
}
STDMETHODIMP CUSBCamera::CCapabilityForwarder::LoadDefaultParameters() {
    CUSBCamPin* pin = filter_->Pin();
    return pin ? pin->LoadDefaultParameters() : E_ACCESSDENIED;
}
STDMETHODIMP CUSBCamera::CCapabilityForwarder::GetParameterSetIndex(int* index) {
    CUSBCamPin* pin = filter_->Pin();
    return pin ? pin->GetParameterSetIndex(index) : E_ACCESSDENIED;
}
STDMETHODIMP CUSBCamera::CCapabilityForwarder::LoadParameterSet(int index) {
    CUSBCamPin* pin = filter_->Pin();
    return pin ? pin->LoadParameterSet(index) : E_ACCESSDENIED;
}
STDMETHODIMP CUSBCamera::CCapabilityForwarder::SaveParameterSet(int index) {
    CUSBCamPin* pin = filter_->Pin();
    return pin ? pin->SaveParameterSet(index) : E_ACCESSDENIED;
}

int CUSBCamera::WithCamera(const std::function<int(IDevice*)>& op) {
    CAutoLock lock(&controlLock);
    CUSBCamPin* pin = Pin();
    IDevice* camera = pin ? pin->AcquireDevice() : nullptr;
    // No camera: none there, or one another program holds.
    int result = pin && pin->HeldProduct() != 0 ? kResultInUse : kResultNoChannel;
    if (camera) {
        result = op(camera);
        camera->Release();
    }
    return result;
}

template <class Op>
HRESULT CUSBCamera::Forward(Op op) {
    return WithCamera(op) >= 0 ? S_OK : E_ACCESSDENIED;
}

// BOOL is the int of the device interface; BYTE, SHORT and USHORT are its
// u8, i16 and u16.
STDMETHODIMP CUSBCamera::SetColorGains(BYTE red, BYTE green, BYTE blue) {
    return Forward([&](IDevice* d) { return d->SetColorGains(red, green, blue); });
}
STDMETHODIMP CUSBCamera::GetColorGains(BYTE* red, BYTE* green, BYTE* blue) {
    return Forward([&](IDevice* d) { return d->GetColorGains(red, green, blue); });
}
STDMETHODIMP CUSBCamera::EnableGamma(BOOL on) {
    return Forward([&](IDevice* d) { return d->EnableGamma(on); });
}
STDMETHODIMP CUSBCamera::IsGammaEnabled(BOOL* on) {
    return Forward([&](IDevice* d) { return d->IsGammaEnabled(on); });
}
STDMETHODIMP CUSBCamera::SetGamma(float gamma) {
    return Forward([&](IDevice* d) { return d->SetGamma(gamma); });
}
STDMETHODIMP CUSBCamera::GetGamma(float* gamma) {
    return Forward([&](IDevice* d) { return d->GetGamma(gamma); });
}
STDMETHODIMP CUSBCamera::EnableContrast(BOOL on) {
    return Forward([&](IDevice* d) { return d->EnableContrast(on); });
}
STDMETHODIMP CUSBCamera::IsContrastEnabled(BOOL* on) {
    return Forward([&](IDevice* d) { return d->IsContrastEnabled(on); });
}
STDMETHODIMP CUSBCamera::SetContrast(SHORT contrast) {
    return Forward([&](IDevice* d) { return d->SetContrast(contrast); });
}
STDMETHODIMP CUSBCamera::GetContrast(SHORT* contrast) {
    return Forward([&](IDevice* d) { return d->GetContrast(contrast); });
}
STDMETHODIMP CUSBCamera::EnableSaturation(BOOL on) {
    return Forward([&](IDevice* d) { return d->EnableSaturation(on); });
}
STDMETHODIMP CUSBCamera::IsSaturationEnabled(BOOL* on) {
    return Forward([&](IDevice* d) { return d->IsSaturationEnabled(on); });
}
STDMETHODIMP CUSBCamera::SetSaturation(BYTE saturation) {
    return Forward([&](IDevice* d) { return d->SetSaturation(saturation); });
}
STDMETHODIMP CUSBCamera::GetSaturation(BYTE* saturation) {
    return Forward([&](IDevice* d) { return d->GetSaturation(saturation); });
}
STDMETHODIMP CUSBCamera::SetFlip(int axis, BOOL on) {
    return Forward([&](IDevice* d) { return d->SetFlip(axis, on); });
}
STDMETHODIMP CUSBCamera::GetFlip(int axis, BOOL* on) {
    return Forward([&](IDevice* d) { return d->GetFlip(axis, on); });
}
STDMETHODIMP CUSBCamera::SetGreyOutput(BOOL on) {
    return Forward([&](IDevice* d) { return d->SetGreyOutput(on); });
}
STDMETHODIMP CUSBCamera::GetGreyOutput(BOOL* on) {
    return Forward([&](IDevice* d) { return d->GetGreyOutput(on); });
}
STDMETHODIMP CUSBCamera::SetNegative(BOOL on) {
    return Forward([&](IDevice* d) { return d->SetNegative(on); });
}
STDMETHODIMP CUSBCamera::GetNegative(BOOL* on) {
    return Forward([&](IDevice* d) { return d->GetNegative(on); });
}
STDMETHODIMP CUSBCamera::SetSpeedLevel(int level) {
    return Forward([&](IDevice* d) { return d->SetSpeedLevel(level); });
}
STDMETHODIMP CUSBCamera::GetSpeedLevel(int* level) {
    return Forward([&](IDevice* d) { return d->GetSpeedLevel(level); });
}
STDMETHODIMP CUSBCamera::SetFrameRate(float value) {
    return Forward([&](IDevice* d) { return d->SetFrameRate(value); });
}
STDMETHODIMP CUSBCamera::GetFrameRate(float* value) {
    return Forward([&](IDevice* d) { return d->GetFrameRate(value); });
}
STDMETHODIMP CUSBCamera::StartWhiteBalance() {
    return Forward([&](IDevice* d) { return d->StartWhiteBalance(); });
}

STDMETHODIMP CUSBCamera::SetExposureTime(USHORT exposure) {
    return Forward([&](IDevice* d) { return d->SetExposureTime(exposure); });
}
STDMETHODIMP CUSBCamera::GetExposureTime(USHORT* exposure) {
    return Forward([&](IDevice* d) { return d->GetExposureTime(exposure); });
}
STDMETHODIMP CUSBCamera::SetAutoExposureTarget(BYTE target) {
    return Forward([&](IDevice* d) { return d->SetAutoExposureTarget(target); });
}
STDMETHODIMP CUSBCamera::GetAutoExposureTarget(BYTE* target) {
    return Forward([&](IDevice* d) { return d->GetAutoExposureTarget(target); });
}
STDMETHODIMP CUSBCamera::SetMonoGain(BYTE gain) {
    return Forward([&](IDevice* d) { return d->SetMonoGain(gain); });
}
STDMETHODIMP CUSBCamera::GetMonoGain(BYTE* gain) {
    return Forward([&](IDevice* d) { return d->GetMonoGain(gain); });
}
STDMETHODIMP CUSBCamera::EnableAutoExposure(BOOL on) {
    return Forward([&](IDevice* d) { return d->EnableAutoExposure(on); });
}
STDMETHODIMP CUSBCamera::IsAutoExposureEnabled(BOOL* on) {
    return Forward([&](IDevice* d) { return d->IsAutoExposureEnabled(on); });
}

STDMETHODIMP CUSBCamera::SetAcquisitionMode(int mode) {
    CAutoLock lock(&controlLock);
    CUSBCamPin* pin = Pin();
    int result = pin ? pin->ChangeAcquisitionMode(mode) : kResultNoChannel;
    return result >= 0 ? S_OK : E_ACCESSDENIED;
}
STDMETHODIMP CUSBCamera::GetAcquisitionMode(int* mode) {
    return Forward([&](IDevice* d) { return d->GetAcquisitionMode(mode); });
}
STDMETHODIMP CUSBCamera::SetFramesPerTrigger(int count) {
    return Forward([&](IDevice* d) { return d->SetFramesPerTrigger(count); });
}
STDMETHODIMP CUSBCamera::GetFramesPerTrigger(int* count) {
    return Forward([&](IDevice* d) { return d->GetFramesPerTrigger(count); });
}
STDMETHODIMP CUSBCamera::SoftwareTrigger() {
    return Forward([&](IDevice* d) { return d->SoftwareTrigger(); });
}
