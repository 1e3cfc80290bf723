// Which camera a filter opens: the one its device entry names, read from the
// entry's property bag, or the first attached one; opened at the first use of
// the pin.
#include <cwchar>

#include <windows.h>
#include <oleauto.h>

#include "filter/usb_camera.h"
#include "module/camera_entries.h"
#include "pin/camera_pin.h"

namespace {

bool ReadNumber(IPropertyBag* bag, LPCWSTR name, IErrorLog* log, LONG* out) {
    VARIANT v;
    VariantInit(&v);
    if (FAILED(bag->Read(name, &v, log))) return false;
    bool ok = true;
    if (v.vt == VT_I4 || v.vt == VT_UI4 || v.vt == VT_INT || v.vt == VT_UINT) {
        *out = v.lVal;
    } else {
        ok = SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4));
        if (ok) *out = v.lVal;
    }
    VariantClear(&v);
    return ok;
}

bool ReadSerial(IPropertyBag* bag, IErrorLog* log, char16_t (&out)[kSerialTextLength + 1]) {
    VARIANT v;
    VariantInit(&v);
    if (FAILED(bag->Read(kEntrySerialValue, &v, log))) return false;
    bool ok = v.vt == VT_BSTR;
    if (ok) {
        const UINT length = v.bstrVal ? SysStringLen(v.bstrVal) : 0;
        ok = length <= static_cast<UINT>(kSerialTextLength);
        for (UINT c = 0; ok && c < length; ++c) out[c] = static_cast<char16_t>(v.bstrVal[c]);
        if (ok) out[length] = 0;
    }
    VariantClear(&v);
    return ok;
}

}  // namespace

void CUSBCamera::EnsureCamera() {
    CAutoLock lock(&stateLock);
    if (cameraChosen) return;
    cameraChosen = true;
    CUSBCamPin* pin = pinCount > 0 ? static_cast<CUSBCamPin*>(pins[0]) : nullptr;
    if (!pin) return;
    if (hasIdentity && pin->OpenIdentifiedCamera(identity)) return;
    // A camera's entry whose camera another program has: that camera, in use,
    // rather than another one.
    if (hasIdentity && pin->HoldIdentifiedCamera(identity)) return;
    // The generic entry, or a camera's entry whose camera is gone: the list of
    // entries is brought up to date before the first camera opens.
    RefreshCameraEntries();
    pin->OpenFirstCamera();
}

int CUSBCamera::GetPinCount() {
    EnsureCamera();
    return CUSBCameraSource::GetPinCount();
}

CBasePin* CUSBCamera::GetPin(int n) {
    EnsureCamera();
    return CUSBCameraSource::GetPin(n);
}

STDMETHODIMP CUSBCamera::FindPin(LPCWSTR id, IPin** pin) {
    EnsureCamera();
    return CUSBCameraSource::FindPin(id, pin);
}

STDMETHODIMP CUSBCamera::GetClassID(CLSID* clsid) { return CUSBCameraSource::GetClassID(clsid); }

STDMETHODIMP CUSBCamera::InitNew() { return S_OK; }

STDMETHODIMP CUSBCamera::Load(IPropertyBag* bag, IErrorLog* log) {
    if (!bag) return E_POINTER;
    CameraIdentity wanted;
    LONG model = 0;
    LONG instance = -1;
    // A bag without an identity (the generic entry's) is not an error: the
    // filter then opens the first camera.
    if (!ReadSerial(bag, log, wanted.serial) || !ReadNumber(bag, kEntryModelValue, log, &model))
        return S_OK;
    if (!ReadNumber(bag, kEntryInstanceValue, log, &instance)) instance = -1;
    wanted.modelIndex = static_cast<int>(model);
    wanted.instance = static_cast<int>(instance);
    CAutoLock lock(&stateLock);
    CUSBCamPin* pin = pinCount > 0 ? static_cast<CUSBCamPin*>(pins[0]) : nullptr;
    // Loaded after the pin was in use: the camera changes only while stopped.
    if (cameraChosen && pin && !IsStopped()) return VFW_E_NOT_STOPPED;
    identity = wanted;
    hasIdentity = true;
    if (!cameraChosen) {
        EnsureCamera();
    } else if (pin) {
        // Switches to that camera when it is there, else keeps the current one.
        pin->OpenIdentifiedCamera(identity);
    }
    return S_OK;
}

STDMETHODIMP CUSBCamera::Save(IPropertyBag* bag, BOOL, BOOL) {
    if (!bag) return E_POINTER;
    CAutoLock lock(&stateLock);
    if (!hasIdentity) return S_OK;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(reinterpret_cast<const OLECHAR*>(identity.serial));
    if (!v.bstrVal) return E_OUTOFMEMORY;
    HRESULT hr = bag->Write(kEntrySerialValue, &v);
    VariantClear(&v);
    if (FAILED(hr)) return hr;
    v.vt = VT_I4;
    v.lVal = identity.modelIndex;
    hr = bag->Write(kEntryModelValue, &v);
    if (FAILED(hr)) return hr;
    v.lVal = identity.instance;
    return bag->Write(kEntryInstanceValue, &v);
}
