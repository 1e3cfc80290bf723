#include "pin/camera_pin.h"

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include <ks.h>
#include <ksmedia.h>
#include <uuids.h>

#include "device/discovery/model_registry.h"
#include "device/discovery/open_cameras.h"
#include "device/result_codes.h"
#include "filter/usb_camera.h"
#include "models/model_tables.h"
#include "module/module.h"
#include "device/acquisition/frame_intervals.h"
#include "pin/video_format.h"

namespace {

HRESULT FromResult(int result) { return result >= 0 ? S_OK : E_ACCESSDENIED; }

// The camera as this process shares it among its filter instances: opened
// and given its stored parameters by the first of them; null when there is
// none or it cannot be initialised.
// *held is the product id of a camera that is there but held by another
// process, else 0.
IDevice* OpenAndInitialize(u8 key, int mode, u16* held) { return ShareCamera(key, mode, held); }

// Frame interval and bit-rate limits offered for a size, clamped to the LONG
// bit-rate fields.
void FillFrameLimits(VIDEO_STREAM_CONFIG_CAPS* caps, LONG width, LONG height) {
    const qz::FrameIntervalRange range = qz::FrameIntervalsFor(width, height);
    caps->MinFrameInterval = range.fastest;
    caps->MaxFrameInterval = range.slowest;
    // The bit rates follow from the intervals, so that the four agree.
    LONGLONG bitsPerFrame = 24LL * width * height;
    LONGLONG slowest = bitsPerFrame * qz::kIntervalUnitsPerSecond / caps->MaxFrameInterval;
    LONGLONG fastest = bitsPerFrame * qz::kIntervalUnitsPerSecond / caps->MinFrameInterval;
    caps->MinBitsPerSecond = static_cast<LONG>(slowest > LONG_MAX ? LONG_MAX : slowest);
    caps->MaxBitsPerSecond = static_cast<LONG>(fastest > LONG_MAX ? LONG_MAX : fastest);
}

struct EnumerationContext {
    QZCameraListCallback callback;
    void* context;
};

int ForwardCamera(int ordinal, u8 usbAddress, void* context) {
    auto* e = static_cast<EnumerationContext*>(context);
    return e->callback(ordinal, usbAddress, e->context);
}

}  // namespace

CUSBCamPin::CUSBCamPin(HRESULT* hr, CUSBCamera* owner, LPCWSTR pinName)
    : CUSBCameraStream(L"Capture pin", hr, owner, pinName) {
    HRESULT built = GetCurrentMediaType();
    HRESULT added = owner->AddPin(this);
    if (hr) *hr = FAILED(added) ? added : (FAILED(built) ? built : S_OK);
}

CUSBCamPin::~CUSBCamPin() {
    filter->RemovePin(this);
    // Threads still running (the filter was released without a Stop) end
    // before the camera they use goes.
    StopThreads();
    EndStream();
    ReplaceDevice(nullptr);
}

HRESULT STDMETHODCALLTYPE CUSBCamPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IAMDroppedFrames)
        return GetInterface(static_cast<IAMDroppedFrames*>(this), ppv);
    if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    if (riid == IID_ISpecifyPropertyPages)
        return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    if (riid == IID_ICapabilityFunction)
        return GetInterface(static_cast<ICapabilityFunction*>(this), ppv);
    if (riid == IID_ICameraDeviceFunction)
        return GetInterface(static_cast<ICameraDeviceFunction*>(this), ppv);
    if (riid == IID_ICameraResolutionFunction)
        return GetInterface(static_cast<ICameraResolutionFunction*>(this), ppv);
    return CUSBCameraStream::NonDelegatingQueryInterface(riid, ppv);
}

void CUSBCamPin::OpenFirstCamera() {
    WithThreadsStopped([&] {
        ReplaceDevice(nullptr);
        // The first attached camera of a registered model, in driver order,
        // or the one another program holds.
        u16 held = 0;
        ReplaceDevice(ShareCamera(0, kOpenByPosition, &held));
        SetHeldProduct(device ? 0 : held);
        return kResultOk;
    });
    RebuildMediaType();
}

bool CUSBCamPin::OpenIdentifiedCamera(const CameraIdentity& wanted) {
    IDevice* current = AcquireDevice();
    if (current) {
        // Already that camera: a second open of it would only be refused.
        CameraIdentity seen;
        current->GetModelIndex(&seen.modelIndex);
        u8 data[2 * kSerialTextLength] = {};
        if (current->GetSerialNumber(data, static_cast<int>(sizeof data), nullptr) >= 0) {
            for (int c = 0; c < kSerialTextLength; ++c) {
                seen.serial[c] = static_cast<char16_t>(data[2 * c] | (data[2 * c + 1] << 8));
                if (seen.serial[c] == 0) break;
            }
        }
        current->Release();
        if (SameCamera(seen, wanted)) return true;
    }
    IDevice* camera = ShareCameraByIdentity(wanted);
    if (!camera) return false;
    WithThreadsStopped([&] {
        ReplaceDevice(camera);
        return kResultOk;
    });
    RebuildMediaType();
    return true;
}

bool CUSBCamPin::HoldIdentifiedCamera(const CameraIdentity& wanted) {
    const u16 held = HeldInstanceOfModel(wanted.modelIndex);
    if (held == 0) return false;
    WithThreadsStopped([&] {
        ReplaceDevice(nullptr);
        SetHeldProduct(held);
        return kResultOk;
    });
    RebuildMediaType();
    return true;
}

int CUSBCamPin::ChangeAcquisitionMode(int mode) {
    if (!device) return kResultNoChannel;
    // Only threads that were running come back: a stopped filter stays idle
    // and its next Pause starts them.
    CAutoLock lock(&threadLock);
    // The mode changes only around the camera's own stream.
    if (CameraStreamedElsewhere(device, this)) return kResultInUse;
    bool running = threadCount != 0;
    if (running) StopThreadsFlushingDownstream();
    int result = device->SetAcquisitionMode(mode);
    if (result < 0) return result;
    if (running) {
        streamTime = 0;
        ResetTiming();
        StartThreads(TRUE);
    }
    return result;
}

// ---- IAMStreamConfig ---------------------------------------------------------

int CUSBCamPin::PlainPresets(IDevice* camera, ResolutionPreset* out, int* positions, int capacity,
                             int* all) {
    *all = 0;
    std::vector<ResolutionPreset> presets;
    int count = 0;
    if (camera) {
        count = camera->GetResolutionPresets(nullptr);
        if (count <= 0) return 0;
        presets.resize(static_cast<size_t>(count));
        count = camera->GetResolutionPresets(presets.data());
        if (count <= 0 || count > static_cast<int>(presets.size())) return 0;
    } else {
        // A camera another program holds: its model's, known from the
        // product id the driver lists.
        const ResolutionPreset* known = nullptr;
        count = qz::PresetsOfProduct(HeldProduct(), &known);
        if (count <= 0) return 0;
        presets.assign(known, known + count);
    }
    *all = count;
    int plain = 0;
    for (int i = 0; i < count; ++i) {
        if (presets[i].binMode != 0) continue;
        if (plain < capacity) {
            if (out) out[plain] = presets[i];
            if (positions) positions[plain] = i;
        }
        ++plain;
    }
    return plain;
}

STDMETHODIMP CUSBCamPin::SetFormat(AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    // Only the kind of type the pin offers. Its sample sizes are not looked
    // at: hosts send copies with stale ones, and the pin's type is rebuilt.
    const VIDEOINFOHEADER* vih = qz::VideoInfo(*mt);
    if (!IsEqualGUID(mt->majortype, MEDIATYPE_Video) ||
        !IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB24) || !vih || vih->bmiHeader.biBitCount != 24 ||
        vih->bmiHeader.biCompression != BI_RGB)
        return VFW_E_INVALIDMEDIATYPE;
    const LONG width = vih->bmiHeader.biWidth;
    const LONG height = vih->bmiHeader.biHeight;
    // 0 asks for no particular rate: the nominal one, the camera unpaced.
    const LONGLONG asked = vih->AvgTimePerFrame;
    if (asked < 0 || (asked != 0 && !qz::IsHonouredInterval(asked, width, height)))
        return E_INVALIDARG;

    bool reconnect = false;
    {
        // Decided and made in one hold of the state, as a size change.
        CAutoLock control(&controlLock);
        CAutoLock lock(lock_);
        bool sameSize = false;
        bool sameInterval = false;
        const VIDEOINFOHEADER* current = qz::VideoInfo(mt_);
        if (current) {
            sameSize = current->bmiHeader.biWidth == width && current->bmiHeader.biHeight == height;
            const LONGLONG wanted = asked != 0 ? asked : qz::NominalFrameInterval(width, height);
            sameInterval = current->AvgTimePerFrame == wanted;
        }
        const bool streaming = IsConnected() && !filter->IsStopped();
        if (!sameSize) {
            IDevice* camera = AcquireDevice();
            if (!camera) return E_INVALIDARG;
            if (CameraStreamedElsewhere(camera, this)) {
                // The frame size is the stream's, which another instance runs.
                camera->Release();
                return HRESULT_FROM_WIN32(ERROR_BUSY);
            }
            constexpr int kCapacity = 64;
            ResolutionPreset plain[kCapacity];
            int positions[kCapacity];
            int all = 0;
            int n = PlainPresets(camera, plain, positions, kCapacity, &all);
            int match = -1;
            for (int i = 0; i < n && i < kCapacity; ++i) {
                if (plain[i].width == width && plain[i].height == height) {
                    match = i;
                    break;
                }
            }
            // A new size under a running stream would leave the connection's
            // buffers behind it.
            if (match < 0 || streaming) {
                camera->Release();
                return match < 0 ? E_INVALIDARG : VFW_E_NOT_STOPPED;
            }
            ResolutionState request = {};
            request.isRoi = 0;
            request.x = positions[match];
            int result = WithThreadsStopped([&] { return camera->SetResolution(&request); });
            camera->Release();
            // A size the camera refused is reported: the host must not
            // believe it got it.
            if (result < 0) return E_FAIL;
        } else if (!sameInterval && streaming) {
            // The connection's type holds its interval until it is made again.
            return VFW_E_NOT_STOPPED;
        }
        // Stopped, the host's wish is taken as it is: an interval asked for
        // paces the camera, even the nominal one.
        if (!streaming) {
            SetRequestedInterval(asked);
            ApplySizeChange(IsConnected() ? SizeChange::Reconnect : SizeChange::Unconnected,
                            CMediaType());
        }
        reconnect = IsConnected();
    }
    if (reconnect) ReconnectAfter(SizeChange::Reconnect);
    return S_OK;
}

STDMETHODIMP CUSBCamPin::GetFormat(AM_MEDIA_TYPE** mt) {
    if (!mt) return E_POINTER;
    CAutoLock lock(lock_);
    *mt = CreateMediaType(&mt_);
    return *mt ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CUSBCamPin::GetNumberOfCapabilities(int* count, int* size) {
    if (!count) return E_POINTER;
    IDevice* camera = AcquireDevice();
    int all = 0;
    *count = PlainPresets(camera, nullptr, nullptr, 0, &all);
    if (camera) camera->Release();
    if (size) *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
}

STDMETHODIMP CUSBCamPin::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) {
    if (!mt) return S_FALSE;
    IDevice* camera = AcquireDevice();
    if (!camera && HeldProduct() == 0) return S_FALSE;
    constexpr int kCapacity = 64;
    ResolutionPreset plain[kCapacity];
    int all = 0;
    int n = PlainPresets(camera, plain, nullptr, kCapacity, &all);
    if (camera) camera->Release();
    if (index < 0 || index >= all || index >= n || index >= kCapacity) return S_FALSE;
    const ResolutionPreset& preset = plain[index];

    CMediaType offered;
    HRESULT hr = qz::BuildRgb24Type(&offered, preset.width, preset.height,
                                    qz::NominalFrameInterval(preset.width, preset.height));
    if (FAILED(hr)) return hr;
    *mt = CreateMediaType(&offered);
    if (!*mt) return E_OUTOFMEMORY;
    if (caps) {
        auto* c = reinterpret_cast<VIDEO_STREAM_CONFIG_CAPS*>(caps);
        std::memset(c, 0, sizeof(*c));
        c->guid = MEDIATYPE_Video;
        SIZE size = {preset.width, preset.height};
        c->InputSize = size;
        c->MinCroppingSize = size;
        c->MaxCroppingSize = size;
        c->MinOutputSize = size;
        c->MaxOutputSize = size;
        // One size per entry; hosts that search the entries for a size skip
        // those without a step between the smallest and the largest.
        c->OutputGranularityX = 1;
        c->OutputGranularityY = 1;
        FillFrameLimits(c, preset.width, preset.height);
    }
    return S_OK;
}

// ---- IKsPropertySet ------------------------------------------------------------

STDMETHODIMP CUSBCamPin::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) { return E_NOTIMPL; }

STDMETHODIMP CUSBCamPin::Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD dataSize,
                             DWORD* returned) {
    if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (!data && !returned) return E_POINTER;
    if (returned) *returned = sizeof(GUID);
    if (!data) return S_OK;
    if (dataSize < sizeof(GUID)) return E_UNEXPECTED;
    *static_cast<GUID*>(data) = PIN_CATEGORY_CAPTURE;
    return S_OK;
}

STDMETHODIMP CUSBCamPin::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
    if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (support) *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

// ---- IAMDroppedFrames ------------------------------------------------------------

STDMETHODIMP CUSBCamPin::GetNumDropped(long* dropped) {
    if (!dropped) return E_POINTER;
    *dropped = FramesDropped();
    return S_OK;
}

STDMETHODIMP CUSBCamPin::GetNumNotDropped(long* delivered) {
    if (!delivered) return E_POINTER;
    *delivered = FramesDelivered();
    return S_OK;
}

STDMETHODIMP CUSBCamPin::GetDroppedInfo(long, long*, long*) { return E_NOTIMPL; }

STDMETHODIMP CUSBCamPin::GetAverageFrameSize(long* size) {
    if (!size) return E_POINTER;
    *size = frameSize;
    return S_OK;
}

// ---- ISpecifyPropertyPages, IQualityControl ---------------------------------------

STDMETHODIMP CUSBCamPin::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    pages->cElems = 0;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    pages->cElems = 2;
    pages->pElems[0] = CLSID_QZDevicePinPage;
    pages->pElems[1] = CLSID_QZROIPinPage;
    return S_OK;
}

STDMETHODIMP CUSBCamPin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

// ---- the pin's control interfaces ----------------------------------------------

template <class Op>
HRESULT CUSBCamPin::Forward(Op op) {
    CAutoLock lock(&controlLock);
    IDevice* camera = AcquireDevice();
    int result = kResultNoChannel;
    if (camera) {
        result = op(camera);
        camera->Release();
    }
    return FromResult(result);
}

STDMETHODIMP CUSBCamPin::GetCapability(CameraCapability* capability) {
    return Forward([&](IDevice* d) {
        return capability ? d->GetCapability(capability) : kResultInvalidArgument;
    });
}

STDMETHODIMP CUSBCamPin::IsMonochrome(BOOL* monochrome) {
    return Forward([&](IDevice* d) {
        if (!monochrome) return kResultInvalidArgument;
        *monochrome = d->IsMonochrome() ? TRUE : FALSE;
        return kResultOk;
    });
}

STDMETHODIMP CUSBCamPin::LoadDefaultParameters() {
    return Forward([&](IDevice* d) { return d->LoadDefaultParameters(); });
}

STDMETHODIMP CUSBCamPin::GetParameterSetIndex(int* index) {
    return Forward([&](IDevice* d) { return d->GetParameterSetIndex(index); });
}

STDMETHODIMP CUSBCamPin::LoadParameterSet(int index) {
    return Forward([&](IDevice* d) { return d->LoadParameterSet(index); });
}

STDMETHODIMP CUSBCamPin::SaveParameterSet(int index) {
    return Forward([&](IDevice* d) { return d->SaveParameterSet(index); });
}

STDMETHODIMP CUSBCamPin::GetModelIndex(int* index) {
    return Forward([&](IDevice* d) { return d->GetModelIndex(index); });
}

STDMETHODIMP CUSBCamPin::SetSerialNumber(const BYTE* data, int length, int* written) {
    return Forward([&](IDevice* d) { return d->SetSerialNumber(data, length, written); });
}

STDMETHODIMP CUSBCamPin::GetSerialNumber(BYTE* data, int length, int* read) {
    return Forward([&](IDevice* d) { return d->GetSerialNumber(data, length, read); });
}

STDMETHODIMP CUSBCamPin::EnumerateCameras(QZCameraListCallback callback, void* context) {
    CAutoLock lock(&controlLock);
    if (!callback) return E_ACCESSDENIED;
    EnumerationContext e = {callback, context};
    return FromResult(::EnumerateCameras(ForwardCamera, &e));
}

STDMETHODIMP CUSBCamPin::SelectCamera(BYTE usbAddress) {
    SizeChange plan = SizeChange::Unconnected;
    CMediaType type;
    HRESULT hr = S_OK;
    {
        // Planned and made in one hold of the state: a Pause or a Run in
        // between would find the camera of one size under a type of another.
        CAutoLock lock(&controlLock);
        CAutoLock state(lock_);
        hr = SwitchCamera(usbAddress, &plan, &type);
        ApplySizeChange(plan, type);
    }
    ReconnectAfter(plan);
    return hr;
}

HRESULT CUSBCamPin::SwitchCamera(BYTE usbAddress, SizeChange* plan, CMediaType* type) {
    IDevice* current = AcquireDevice();
    const bool reopen = current && current->GetUsbAddress() == usbAddress;
    LONG width = 0, height = 0;
    SourceFrameSize(&width, &height);
    if (current) current->Release();

    if (reopen) {
        // The camera comes back with its stored parameters, which mirror
        // the live ones: the frame size stays. A camera opens once, so the
        // old device goes first.
        ResolutionState before = {};
        bool known = false;
        if (IDevice* camera = AcquireDevice()) {
            known = camera->GetResolution(&before) >= 0;
            camera->Release();
        }
        *plan = PlanSizeChange(width, height, type);
        if (*plan == SizeChange::Refused) return VFW_E_NOT_STOPPED;
        // Should the camera be gone, black frames of the same size follow.
        int result = WithThreadsStopped([&] {
            ReplaceDevice(nullptr);
            u16 held = 0;
            ReplaceDevice(OpenAndInitialize(usbAddress, kOpenByAddress, &held));
            if (!device) SetHeldProduct(held);
            bool live = *plan == SizeChange::Live || *plan == SizeChange::Unchanged;
            if (device && live) {
                LONG w = 0, h = 0;
                SourceFrameSize(&w, &h);
                if ((w != width || h != height) && known) device->SetResolution(&before);
            }
            if (*plan == SizeChange::Live) AnnounceType(*type);
            return device ? kResultOk : kResultNoChannel;
        });
        return FromResult(result);
    }

    // Another camera opens beside the current one, which stays as it is
    // until the new one is known to fit the connection.
    u16 held = 0;
    IDevice* candidate = OpenAndInitialize(usbAddress, kOpenByAddress, &held);
    if (candidate && Streaming() && CameraStreamedElsewhere(candidate, this)) {
        // This stream cannot move to a camera another instance streams.
        UnshareCamera(candidate);
        return E_ACCESSDENIED;
    }
    width = kNoCameraWidth;
    height = kNoCameraHeight;
    int w = 0, h = 0;
    if (candidate && candidate->GetFrameSize(&w, &h) >= 0 && w > 0 && h > 0) {
        width = w;
        height = h;
    }
    *plan = PlanSizeChange(width, height, type);
    if (*plan == SizeChange::Refused) {
        UnshareCamera(candidate);
        return VFW_E_NOT_STOPPED;
    }
    int result = WithThreadsStopped([&] {
        ReplaceDevice(candidate);
        // A camera another program holds: busy, not missing.
        if (!candidate) SetHeldProduct(held);
        if (*plan == SizeChange::Live) AnnounceType(*type);
        return device ? kResultOk : kResultNoChannel;
    });
    return FromResult(result);
}

STDMETHODIMP CUSBCamPin::GetUsbAddress(BYTE* usbAddress) {
    return Forward([&](IDevice* d) {
        if (!usbAddress) return kResultInvalidArgument;
        *usbAddress = d->GetUsbAddress();
        return kResultOk;
    });
}

STDMETHODIMP CUSBCamPin::GetResolutionPresets(int* count, ResolutionPreset* presets) {
    return Forward([&](IDevice* d) {
        if (!count) return kResultInvalidArgument;
        *count = d->GetResolutionPresets(presets);
        return kResultOk;
    });
}

STDMETHODIMP CUSBCamPin::SetResolution(const ResolutionState* request) {
    SizeChange plan = SizeChange::Refused;
    CMediaType type;
    HRESULT hr = S_OK;
    {
        CAutoLock lock(&controlLock);
        CAutoLock state(lock_);
        hr = ChangeResolution(request, &plan, &type);
        ApplySizeChange(plan, type);
    }
    ReconnectAfter(plan);
    return hr;
}

HRESULT CUSBCamPin::ChangeResolution(const ResolutionState* request, SizeChange* plan,
                                     CMediaType* type) {
    *plan = SizeChange::Refused;
    if (!request) return E_ACCESSDENIED;
    IDevice* camera = AcquireDevice();
    if (!camera) return E_ACCESSDENIED;
    if (CameraStreamedElsewhere(camera, this)) {
        // The frame size is the stream's, which another instance runs.
        camera->Release();
        return E_ACCESSDENIED;
    }
    ResolutionState copy;
    std::memcpy(&copy, request, sizeof(copy));
    // The size the request gives, told before the camera is touched.
    LONG width = 0, height = 0;
    if (copy.isRoi == 0) {
        int count = camera->GetResolutionPresets(nullptr);
        std::vector<ResolutionPreset> presets(count > 0 ? static_cast<size_t>(count) : 0);
        if (count > 0) count = camera->GetResolutionPresets(presets.data());
        if (count > 0 && copy.PresetIndex() < presets.size()) {
            width = presets[copy.PresetIndex()].width;
            height = presets[copy.PresetIndex()].height;
        }
    } else {
        width = copy.width;
        height = copy.height;
    }
    ResolutionState before = {};
    if (width <= 0 || height <= 0 || camera->GetResolution(&before) < 0) {
        // The camera refuses what gives no frame size.
        camera->Release();
        return E_ACCESSDENIED;
    }
    *plan = PlanSizeChange(width, height, type);
    if (*plan == SizeChange::Refused) {
        camera->Release();
        return VFW_E_NOT_STOPPED;
    }
    int result = WithThreadsStopped([&] {
        int r = camera->SetResolution(&copy);
        if (r < 0 || (*plan != SizeChange::Live && *plan != SizeChange::Unchanged)) return r;
        int w = 0, h = 0;
        if (camera->GetFrameSize(&w, &h) < 0 || w != width || h != height) {
            // Not the size the peer agreed to: the camera goes back.
            camera->SetResolution(&before);
            return kResultNotSupported;
        }
        if (*plan == SizeChange::Live) AnnounceType(*type);
        return r;
    });
    camera->Release();
    if (result < 0) {
        *plan = SizeChange::Refused;
        return E_ACCESSDENIED;
    }
    return S_OK;
}

STDMETHODIMP CUSBCamPin::GetResolution(ResolutionState* state) {
    return Forward([&](IDevice* d) { return d->GetResolution(state); });
}
