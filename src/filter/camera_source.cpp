#include "filter/camera_source.h"

#include <cwchar>
#include <cwctype>
#include <new>

#include "pin/camera_stream.h"

namespace {
// Filters a failed Pause looks at, at most: far more than a capture graph
// holds.
constexpr int kMostDownstream = 64;

struct Visited {
    IBaseFilter* filters[kMostDownstream] = {};  // not referenced
    int count = 0;
    // Notes the filter; false when it was met before or the list is full.
    bool Add(IBaseFilter* filter) {
        for (int i = 0; i < count; ++i)
            if (filters[i] == filter) return false;
        if (count == kMostDownstream) return false;
        filters[count++] = filter;
        return true;
    }
};

void StopPausedBelow(IPin* out, Visited* visited);

// Stops the filter fed through a connection and the paused filters below
// it, the farthest first (as a graph stops its renderers first), when the
// graph had paused it.
void StopPausedFilterOf(IPin* in, Visited* visited) {
    PIN_INFO info = {};
    if (FAILED(in->QueryPinInfo(&info)) || !info.pFilter) return;
    IBaseFilter* filter = info.pFilter;
    if (visited->Add(filter)) {
        IEnumPins* pins = nullptr;
        if (SUCCEEDED(filter->EnumPins(&pins)) && pins) {
            IPin* pin = nullptr;
            while (pins->Next(1, &pin, nullptr) == S_OK && pin) {
                PIN_DIRECTION direction = PINDIR_INPUT;
                if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_OUTPUT)
                    StopPausedBelow(pin, visited);
                pin->Release();
                pin = nullptr;
            }
            pins->Release();
        }
        // A renderer waiting for its first sample is still paused.
        FILTER_STATE state = State_Stopped;
        if (SUCCEEDED(filter->GetState(0, &state)) && state == State_Paused) filter->Stop();
    }
    filter->Release();
}

void StopPausedBelow(IPin* out, Visited* visited) {
    IPin* peer = nullptr;
    if (out->ConnectedTo(&peer) != S_OK || !peer) return;
    StopPausedFilterOf(peer, visited);
    peer->Release();
}
}  // namespace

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

STDMETHODIMP CUSBCameraSource::Pause() {
    bool stopBelow = false;
    HRESULT hr = S_OK;
    {
        CAutoLock lock(&stateLock);
        const bool fromStopped = state_ == State_Stopped;
        hr = CBaseFilter::Pause();
        // A Run that pauses first stops them once it has let go of the lock.
        stopBelow = FAILED(hr) && fromStopped && !pausingForRun;
    }
    // Outside the filter lock: the filters below take their own.
    if (stopBelow) StopPausedDownstream();
    return hr;
}

STDMETHODIMP CUSBCameraSource::Run(REFERENCE_TIME start) {
    bool stopBelow = false;
    HRESULT hr = S_OK;
    {
        CAutoLock lock(&stateLock);
        const bool fromStopped = state_ == State_Stopped;
        pausingForRun = true;
        hr = CBaseFilter::Run(start);
        pausingForRun = false;
        stopBelow = FAILED(hr) && fromStopped && state_ == State_Stopped;
    }
    if (stopBelow) StopPausedDownstream();
    return hr;
}

void CUSBCameraSource::StopPausedDownstream() {
    Visited visited;
    visited.Add(this);
    for (int i = 0; i < GetPinCount(); ++i) {
        CBasePin* pin = GetPin(i);
        if (!pin) continue;
        pin->AddRef();
        StopPausedBelow(pin, &visited);
        pin->Release();
    }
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
