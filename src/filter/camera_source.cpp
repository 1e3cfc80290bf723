#include "filter/camera_source.h"

#include <cwchar>
#include <cwctype>
#include <new>

#include "pin/camera_stream.h"

CUSBCameraSource::CUSBCameraSource(LPCWSTR objectName, LPUNKNOWN outer, REFCLSID clsid)
    : CBaseFilter(objectName, outer, &stateLock, clsid) {}

CUSBCameraSource::~CUSBCameraSource() { DestroyPins(); }

void CUSBCameraSource::DestroyPins() {
    while (pinCount > 0) {
        CUSBCameraStream* last = pins[pinCount - 1];
        if (last) {
            delete last;  // removes itself from pins
        } else {
            --pinCount;
        }
    }
    delete[] pins;
    pins = nullptr;
}

int CUSBCameraSource::GetPinCount() {
    CAutoLock lock(&stateLock);
    return pinCount;
}

CBasePin* CUSBCameraSource::GetPin(int n) {
    CAutoLock lock(&stateLock);
    if (n < 0 || n >= pinCount) return nullptr;
    return pins[n];
}

STDMETHODIMP CUSBCameraSource::FindPin(LPCWSTR id, IPin** pin) {
    if (!pin) return E_POINTER;
    *pin = nullptr;
    if (!id) return VFW_E_NOT_FOUND;
    CAutoLock lock(&stateLock);
    // The identifier QueryId hands out first, so that saved graphs reload.
    for (int i = 0; i < pinCount; ++i) {
        if (pins[i] && wcscmp(pins[i]->Name(), id) == 0) {
            *pin = pins[i];
            (*pin)->AddRef();
            return S_OK;
        }
    }
    // Then the pin number, read the way wcstol reads it.
    long number = wcstol(id, nullptr, 10);
    CBasePin* found =
        (number >= 1 && number <= pinCount) ? GetPin(static_cast<int>(number - 1)) : nullptr;
    if (!found) return VFW_E_NOT_FOUND;
    *pin = found;
    found->AddRef();
    return S_OK;
}

HRESULT CUSBCameraSource::AddPin(CUSBCameraStream* pin) {
    CAutoLock lock(&stateLock);
    auto* grown = new (std::nothrow) CUSBCameraStream*[pinCount + 1];
    if (!grown) return E_OUTOFMEMORY;
    for (int i = 0; i < pinCount; ++i) grown[i] = pins[i];
    grown[pinCount] = pin;
    delete[] pins;
    pins = grown;
    ++pinCount;
    return S_OK;
}

void CUSBCameraSource::RemovePin(CUSBCameraStream* pin) {
    CAutoLock lock(&stateLock);
    for (int i = 0; i < pinCount; ++i) {
        if (pins[i] != pin) continue;
        for (int j = i + 1; j < pinCount; ++j) pins[j - 1] = pins[j];
        --pinCount;
        if (pinCount == 0) {
            delete[] pins;
            pins = nullptr;
        }
        return;
    }
}
