#include "filter/standard_controls.h"

#include "filter/usb_camera.h"

// ---- IAMVideoProcAmp, IAMCameraControl ----------------------------------------------

template <class Interface>
STDMETHODIMP CPropertyControls<Interface>::QueryInterface(REFIID riid, void** ppv) {
    return filter_->GetOwner()->QueryInterface(riid, ppv);
}
template <class Interface>
STDMETHODIMP_(ULONG)
CPropertyControls<Interface>::AddRef() {
    return filter_->GetOwner()->AddRef();
}
template <class Interface>
STDMETHODIMP_(ULONG)
CPropertyControls<Interface>::Release() {
    return filter_->GetOwner()->Release();
}

template <class Interface>
STDMETHODIMP CPropertyControls<Interface>::GetRange(LONG property, LONG* minimum, LONG* maximum,
                                                    LONG* step, LONG* defaultValue, LONG* flags) {
    if (!minimum || !maximum || !step || !defaultValue || !flags) return E_POINTER;
    qz::VideoControl control;
    if (!lookup_(property, &control)) return E_PROP_ID_UNSUPPORTED;
    qz::ControlRange range;
    const int result = filter_->WithCamera(
        [&](IDevice* camera) { return qz::GetControlRange(camera, control, &range); });
    if (result < 0) return ControlResult(result);
    *minimum = range.minimum;
    *maximum = range.maximum;
    *step = range.step;
    *defaultValue = range.defaultValue;
    *flags = static_cast<LONG>(range.flags);
    return S_OK;
}

template <class Interface>
STDMETHODIMP CPropertyControls<Interface>::Set(LONG property, LONG value, LONG flags) {
    qz::VideoControl control;
    if (!lookup_(property, &control)) return E_PROP_ID_UNSUPPORTED;
    return ControlResult(filter_->WithCamera([&](IDevice* camera) {
        return qz::SetControl(camera, control, value, static_cast<u32>(flags), &gainRatio_);
    }));
}

template <class Interface>
STDMETHODIMP CPropertyControls<Interface>::Get(LONG property, LONG* value, LONG* flags) {
    if (!value || !flags) return E_POINTER;
    qz::VideoControl control;
    if (!lookup_(property, &control)) return E_PROP_ID_UNSUPPORTED;
    i32 v = 0;
    u32 f = 0;
    const int result = filter_->WithCamera(
        [&](IDevice* camera) { return qz::GetControl(camera, control, &v, &f); });
    if (result < 0) return ControlResult(result);
    *value = v;
    *flags = static_cast<LONG>(f);
    return S_OK;
}

template class CPropertyControls<IAMVideoProcAmp>;
template class CPropertyControls<IAMCameraControl>;

// ---- the set of four ------------------------------------------------------------------

CStandardControls::CStandardControls(CUSBCamera* filter)
    : procAmp_(filter, ProcAmpControl),
      cameraControl_(filter, CameraControlOf),
      videoControl_(filter),
      miscFlags_(filter) {}

namespace {
template <class I>
bool HandOut(I* object, void** ppv) {
    object->AddRef();
    *ppv = object;
    return true;
}
}  // namespace

bool CStandardControls::Find(REFIID riid, void** ppv) {
    if (riid == IID_IAMVideoProcAmp) return HandOut<IAMVideoProcAmp>(&procAmp_, ppv);
    if (riid == IID_IAMCameraControl) return HandOut<IAMCameraControl>(&cameraControl_, ppv);
    if (riid == IID_IAMVideoControl) return HandOut<IAMVideoControl>(&videoControl_, ppv);
    if (riid == IID_IAMFilterMiscFlags) return HandOut<IAMFilterMiscFlags>(&miscFlags_, ppv);
    return false;
}
