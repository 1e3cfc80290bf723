// IAMVideoControl and IAMFilterMiscFlags of the capture filter.
#include <new>
#include <vector>

#include "device/acquisition/frame_rates.h"
#include "device/result_codes.h"
#include "dshow/media_type.h"
#include "filter/standard_controls.h"
#include "filter/usb_camera.h"
#include "pin/camera_pin.h"

namespace {

constexpr LONG kModes = VideoControlFlag_FlipHorizontal | VideoControlFlag_FlipVertical;
constexpr LONG kCaps = kModes | VideoControlFlag_Trigger;

bool SameObject(IUnknown* a, IUnknown* b) {
    IUnknown* ia = nullptr;
    IUnknown* ib = nullptr;
    a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ia));
    b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ib));
    const bool same = ia && ia == ib;
    if (ia) ia->Release();
    if (ib) ib->Release();
    return same;
}

}  // namespace

STDMETHODIMP CVideoControl::QueryInterface(REFIID riid, void** ppv) {
    return filter_->GetOwner()->QueryInterface(riid, ppv);
}
STDMETHODIMP_(ULONG) CVideoControl::AddRef() { return filter_->GetOwner()->AddRef(); }
STDMETHODIMP_(ULONG) CVideoControl::Release() { return filter_->GetOwner()->Release(); }

HRESULT CVideoControl::CheckPin(IPin* pin) {
    if (!pin) return E_POINTER;
    CUSBCamPin* ours = filter_->Pin();
    if (!ours) return E_INVALIDARG;
    IPin* ourPin = static_cast<IPin*>(ours);
    return pin == ourPin || SameObject(pin, ourPin) ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CVideoControl::GetCaps(IPin* pin, LONG* flags) {
    if (!flags) return E_POINTER;
    HRESULT hr = CheckPin(pin);
    if (FAILED(hr)) return hr;
    // The flips and the trigger are the camera's: none without one.
    const int result = filter_->WithCamera([](IDevice*) { return kResultOk; });
    if (result < 0) return ControlResult(result);
    *flags = kCaps;
    return S_OK;
}

STDMETHODIMP CVideoControl::SetMode(IPin* pin, LONG mode) {
    HRESULT hr = CheckPin(pin);
    if (FAILED(hr)) return hr;
    if (mode & ~kCaps) return E_INVALIDARG;
    const bool trigger = (mode & VideoControlFlag_Trigger) != 0;
    const int result = filter_->WithCamera([&](IDevice* camera) {
        int r = kResultOk;
        if (trigger) {
            // A trigger outside triggered acquisition changes nothing, the
            // flips included.
            int acquisition = 0;
            if ((r = camera->GetAcquisitionMode(&acquisition)) < 0) return r;
            if (acquisition != 1) return kResultNotTriggered;
        }
        int mirror = 0;
        if ((r = camera->GetFlip(0, &mirror)) < 0) return r;
        if ((r = camera->SetFlip(0, (mode & VideoControlFlag_FlipHorizontal) ? 1 : 0)) < 0)
            return r;
        if ((r = camera->SetFlip(1, (mode & VideoControlFlag_FlipVertical) ? 1 : 0)) < 0) {
            camera->SetFlip(0, mirror);
            return r;
        }
        return trigger ? camera->SoftwareTrigger() : kResultOk;
    });
    if (result == kResultNotTriggered) return VFW_E_WRONG_STATE;
    return ControlResult(result);
}

STDMETHODIMP CVideoControl::GetMode(IPin* pin, LONG* mode) {
    if (!mode) return E_POINTER;
    HRESULT hr = CheckPin(pin);
    if (FAILED(hr)) return hr;
    int mirror = 0, flip = 0;
    const int result = filter_->WithCamera([&](IDevice* camera) {
        const int r = camera->GetFlip(0, &mirror);
        return r < 0 ? r : camera->GetFlip(1, &flip);
    });
    if (result < 0) return ControlResult(result);
    // The trigger is a moment, not a mode: it never reads back.
    *mode =
        (mirror ? VideoControlFlag_FlipHorizontal : 0) | (flip ? VideoControlFlag_FlipVertical : 0);
    return S_OK;
}

STDMETHODIMP CVideoControl::GetCurrentActualFrameRate(IPin* pin, LONGLONG* interval) {
    if (!interval) return E_POINTER;
    HRESULT hr = CheckPin(pin);
    if (FAILED(hr)) return hr;
    CUSBCamPin* ours = filter_->Pin();
    if (!ours->IsConnected()) return VFW_E_NOT_CONNECTED;
    // Measured only while frames flow, from those handed downstream.
    const LONGLONG measured = ours->MeasuredFrameInterval();
    if (filter_->StateUnlocked() == State_Stopped || measured <= 0) return VFW_E_NOT_RUNNING;
    *interval = measured;
    return S_OK;
}

HRESULT CVideoControl::CapsOf(LONG index, SIZE dimensions, VIDEO_STREAM_CONFIG_CAPS* caps) {
    // The pin's own stream caps, so that the rates offered here are those
    // of the formats.
    CUSBCamPin* ours = filter_->Pin();
    AM_MEDIA_TYPE* mt = nullptr;
    HRESULT hr = ours->GetStreamCaps(static_cast<int>(index), &mt, reinterpret_cast<BYTE*>(caps));
    if (mt) DeleteMediaType(mt);
    if (hr != S_OK) return E_INVALIDARG;
    if (dimensions.cx < caps->MinOutputSize.cx || dimensions.cx > caps->MaxOutputSize.cx ||
        dimensions.cy < caps->MinOutputSize.cy || dimensions.cy > caps->MaxOutputSize.cy)
        return E_INVALIDARG;
    return S_OK;
}

STDMETHODIMP CVideoControl::GetMaxAvailableFrameRate(IPin* pin, LONG index, SIZE dimensions,
                                                     LONGLONG* interval) {
    if (!interval) return E_POINTER;
    HRESULT hr = CheckPin(pin);
    if (FAILED(hr)) return hr;
    VIDEO_STREAM_CONFIG_CAPS caps = {};
    if (FAILED(hr = CapsOf(index, dimensions, &caps))) return hr;
    *interval = caps.MinFrameInterval;
    return S_OK;
}

STDMETHODIMP CVideoControl::GetFrameRateList(IPin* pin, LONG index, SIZE dimensions, LONG* count,
                                             LONGLONG** intervals) {
    if (!count) return E_POINTER;
    HRESULT hr = CheckPin(pin);
    if (FAILED(hr)) return hr;
    VIDEO_STREAM_CONFIG_CAPS caps = {};
    if (FAILED(hr = CapsOf(index, dimensions, &caps))) return hr;
    const std::vector<i64> list =
        qz::FrameIntervalList(caps.MinFrameInterval, caps.MaxFrameInterval);
    if (list.empty()) return E_FAIL;
    if (intervals) {
        *intervals = static_cast<LONGLONG*>(CoTaskMemAlloc(list.size() * sizeof(LONGLONG)));
        if (!*intervals) return E_OUTOFMEMORY;
        for (size_t i = 0; i < list.size(); ++i) (*intervals)[i] = list[i];
    }
    *count = static_cast<LONG>(list.size());
    return S_OK;
}

// ---- IAMFilterMiscFlags -------------------------------------------------------------

STDMETHODIMP CFilterMiscFlags::QueryInterface(REFIID riid, void** ppv) {
    return filter_->GetOwner()->QueryInterface(riid, ppv);
}
STDMETHODIMP_(ULONG) CFilterMiscFlags::AddRef() { return filter_->GetOwner()->AddRef(); }
STDMETHODIMP_(ULONG) CFilterMiscFlags::Release() { return filter_->GetOwner()->Release(); }

// The filter is a source; graph managers that ask learn it here.
STDMETHODIMP_(ULONG) CFilterMiscFlags::GetMiscFlags() { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }
