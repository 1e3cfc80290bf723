/*
 * Stands between the property pages and a capture pin. Reads and the serial number's write go
 * straight to the pin's interface, while SelectCamera and SetResolution pass through Change, which
 * hands them to the preview's callback as long as one is set. Either of the two camera interfaces
 * may be missing on the pin; its methods then answer E_NOINTERFACE.
 */
#include "preview_pages.h"

#include <new>

PinPagesObject* PinPagesObject::Create(IUnknown* pin, SourceChange changeSource) {
    if (!pin) return nullptr;
    auto* object = new (std::nothrow) PinPagesObject();
    if (!object) return nullptr;
    // The assignment through Put adds no reference by itself, so the one pin_ holds is taken here
    // by hand.
    pin->AddRef();
    *object->pin_.Put() = pin;
    object->pin_.As(IID_ICameraDeviceFunction, object->device_);
    object->pin_.As(IID_ICameraResolutionFunction, object->resolution_);
    if (!object->device_ && !object->resolution_) {
        object->Release();
        return nullptr;
    }
    object->changeSource_ = std::move(changeSource);
    return object;
}

STDMETHODIMP PinPagesObject::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Two interface bases mean two IUnknown parts. IUnknown has to come from the same one each
    // time, because COM compares these pointers to tell whether two interfaces belong to one
    // object.
    if (riid == IID_IUnknown || (riid == IID_ICameraDeviceFunction && device_)) {
        *ppv = static_cast<ICameraDeviceFunction*>(this);
    } else if (riid == IID_ICameraResolutionFunction && resolution_) {
        *ppv = static_cast<ICameraResolutionFunction*>(this);
    } else {
        // The pin counts the reference for what it returns, so this path leaves before AddRef.
        return pin_->QueryInterface(riid, ppv);
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) PinPagesObject::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
}

STDMETHODIMP_(ULONG) PinPagesObject::Release() {
    const LONG left = InterlockedDecrement(&refs_);
    // The count is kept in a local because refs_ is gone after the delete.
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT PinPagesObject::Change(const std::function<HRESULT()>& change) {
    // A copy: the preview may detach while the change runs.
    const SourceChange through = changeSource_;
    return through ? through(change) : change();
}

STDMETHODIMP PinPagesObject::GetModelIndex(int* index) {
    return device_ ? device_->GetModelIndex(index) : E_NOINTERFACE;
}

STDMETHODIMP PinPagesObject::SetSerialNumber(const BYTE* data, int length, int* written) {
    return device_ ? device_->SetSerialNumber(data, length, written) : E_NOINTERFACE;
}

STDMETHODIMP PinPagesObject::GetSerialNumber(BYTE* data, int length, int* read) {
    return device_ ? device_->GetSerialNumber(data, length, read) : E_NOINTERFACE;
}

STDMETHODIMP PinPagesObject::EnumerateCameras(QZCameraListCallback callback, void* context) {
    return device_ ? device_->EnumerateCameras(callback, context) : E_NOINTERFACE;
}

STDMETHODIMP PinPagesObject::SelectCamera(BYTE usbAddress) {
    if (!device_) return E_NOINTERFACE;
    // The lambda refers to usbAddress on this stack frame, so it has to run before Change returns
    // and must not be stored.
    return Change([&] { return device_->SelectCamera(usbAddress); });
}

STDMETHODIMP PinPagesObject::GetUsbAddress(BYTE* usbAddress) {
    return device_ ? device_->GetUsbAddress(usbAddress) : E_NOINTERFACE;
}

STDMETHODIMP PinPagesObject::GetResolutionPresets(int* count, ResolutionPreset* presets) {
    return resolution_ ? resolution_->GetResolutionPresets(count, presets) : E_NOINTERFACE;
}

STDMETHODIMP PinPagesObject::SetResolution(const ResolutionState* request) {
    if (!resolution_) return E_NOINTERFACE;
    return Change([&] { return resolution_->SetResolution(request); });
}

STDMETHODIMP PinPagesObject::GetResolution(ResolutionState* state) {
    return resolution_ ? resolution_->GetResolution(state) : E_NOINTERFACE;
}
