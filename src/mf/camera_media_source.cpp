// Media Foundation's interfaces of Windows 8 and later (IMFMediaSourceEx) are
// declared for that version; the module still loads on Windows 7.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#include "mf/camera_media_source.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <mfapi.h>
#include <mferror.h>

#include "controls/standard_control_map.h"
#include "device/discovery/camera_identity.h"
#include "device/acquisition/capture_clock.h"
#include "device/acquisition/frame_pacer.h"
#include "device/discovery/model_registry.h"
#include "device/acquisition/frame_intervals.h"
#include "imaging/conversion_kernels.h"

namespace {

constexpr DWORD kStreamId = 0;
constexpr int kMaxPresets = 64;
// The slowest rate offered: 5 frames per second.
constexpr LONGLONG kSlowestOffered = qz::kIntervalUnitsPerSecond / 5;
constexpr int kMaxRates = 8;
// What the conversion is told of the targets the frames go into: more than
// its caches hold, since each sample's buffer is new.
constexpr int kFreshBuffers = 8;

HRESULT NotConnected() { return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED); }
HRESULT InUse() { return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION); }
HRESULT Lost() { return MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED; }

// The value of events that carry none.
const PROPVARIANT* NoValue() {
    static const PROPVARIANT empty = {};
    return &empty;
}

// The formats offered, in this order: NV12 first, what the Camera app,
// conferencing apps and the Frame Server work in, then YUY2, RGB32, RGB24
// and, on a monochrome camera, 8-bit grey. Each is converted straight from
// the raw frame.
struct OfferedFormat {
    const GUID* subtype;
    qz::OutputFormat format;
};
const OfferedFormat kFormats[] = {{&MFVideoFormat_NV12, qz::OutputFormat::Nv12},
                                  {&MFVideoFormat_YUY2, qz::OutputFormat::Yuy2},
                                  {&MFVideoFormat_RGB32, qz::OutputFormat::Rgb32},
                                  {&MFVideoFormat_RGB24, qz::OutputFormat::Rgb24},
                                  {&MFVideoFormat_L8, qz::OutputFormat::Grey8}};

bool FormatOf(const GUID& subtype, qz::OutputFormat* format) {
    for (const OfferedFormat& f : kFormats) {
        if (*f.subtype != subtype) continue;
        *format = f.format;
        return true;
    }
    return false;
}

bool IsYuv(qz::OutputFormat format) {
    return format == qz::OutputFormat::Nv12 || format == qz::OutputFormat::Yuy2;
}

// The row length and image bytes of a frame in a format: top-down rows of
// the length hosts expect (RGB24's padded to four bytes).
UINT32 StrideOf(qz::OutputFormat format, UINT32 width) {
    return static_cast<UINT32>(qz::DefaultStride(format, static_cast<int>(width)));
}
UINT32 ImageBytesOf(qz::OutputFormat format, UINT32 width, UINT32 height) {
    return static_cast<UINT32>(qz::ImageBytes(format, static_cast<int>(height),
                                              static_cast<int>(StrideOf(format, width))));
}

bool SameText(const char16_t* a, const wchar_t* b) {
    for (int c = 0; c <= kSerialTextLength; ++c) {
        if (a[c] != static_cast<char16_t>(b[c])) return false;
        if (a[c] == 0) return true;
    }
    return false;
}

// The camera's plain (unbinned) presets with their positions in its list.
int PlainPresets(IDevice* camera, ResolutionPreset* out, int* positions) {
    int count = camera->GetResolutionPresets(nullptr);
    if (count <= 0) return 0;
    std::vector<ResolutionPreset> all(static_cast<size_t>(count));
    count = camera->GetResolutionPresets(all.data());
    if (count <= 0 || count > static_cast<int>(all.size())) return 0;
    int plain = 0;
    for (int i = 0; i < count && plain < kMaxPresets; ++i) {
        if (all[i].binMode != 0) continue;
        out[plain] = all[i];
        positions[plain] = i;
        ++plain;
    }
    return plain;
}

// The frame rate of an interval as a ratio: whole rates exactly (333333 is
// 30/1), others as 10^7 / interval.
void RateOf(LONGLONG interval, UINT32* numerator, UINT32* denominator) {
    const LONGLONG fps = (qz::kIntervalUnitsPerSecond + interval / 2) / interval;
    if (fps > 0 && qz::kIntervalUnitsPerSecond / fps == interval) {
        *numerator = static_cast<UINT32>(fps);
        *denominator = 1;
        return;
    }
    *numerator = static_cast<UINT32>(qz::kIntervalUnitsPerSecond);
    *denominator = static_cast<UINT32>(interval);
}

// The intervals the stream offers at a frame size: the usual rates from the
// fastest down to 5 per second, fastest first.
int OfferedIntervals(UINT32 width, UINT32 height, LONGLONG* intervals) {
    LONGLONG all[kMaxRates];
    const int count = qz::StandardFrameIntervals(static_cast<LONG>(width),
                                                 static_cast<LONG>(height), all, kMaxRates);
    int n = 0;
    for (int i = 0; i < count && i < kMaxRates; ++i)
        if (all[i] <= kSlowestOffered) intervals[n++] = all[i];
    return n;
}

// A video type of that format, frame size and frame interval: top-down rows
// (positive stride). Every type of a size states the same range of rates,
// so that a listed type with the frame rate changed is another listed type.
// The YUV types state the conversion's matrix and range: BT.601, 16-235.
HRESULT BuildVideoType(const CMfLibrary& mf, const OfferedFormat& format, UINT32 width,
                       UINT32 height, LONGLONG interval, LONGLONG fastest, LONGLONG slowest,
                       IMFMediaType** out) {
    IMFMediaType* type = nullptr;
    HRESULT hr = mf.CreateMediaType(&type);
    if (FAILED(hr)) return hr;
    UINT32 num = 0, den = 0;
    const UINT32 stride = StrideOf(format.format, width);
    const UINT32 size = ImageBytesOf(format.format, width, height);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, *format.subtype);
    if (SUCCEEDED(hr) && IsYuv(format.format))
        hr = type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT601);
    if (SUCCEEDED(hr) && IsYuv(format.format))
        hr = type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(type, MF_MT_FRAME_SIZE, width, height);
    RateOf(interval, &num, &den);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_FRAME_RATE, num, den);
    RateOf(fastest, &num, &den);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_FRAME_RATE_RANGE_MAX, num, den);
    RateOf(slowest, &num, &den);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_FRAME_RATE_RANGE_MIN, num, den);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, TRUE);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_DEFAULT_STRIDE, stride);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_SAMPLE_SIZE, size);
    if (FAILED(hr)) {
        type->Release();
        return hr;
    }
    *out = type;
    return S_OK;
}

// Opens the camera a source is made for, initialised.
HRESULT OpenCamera(const wchar_t* serial, IDevice** out) {
    *out = nullptr;
    IDevice* camera = nullptr;
    if (!serial || serial[0] == 0) {
        int attached = 0;
        EnumerateCameras(
            [](int, u8, void* context) {
                ++*static_cast<int*>(context);
                return 1;
            },
            &attached);
        if (attached == 0) return NotConnected();
        // Discovery lists cameras in use too: the first one that does not
        // open is held by another host.
        camera = OpenCameraDevice(0, kOpenByPosition);
        if (!camera) return InUse();
    } else {
        std::vector<CameraIdentity> cameras;
        int unopened = 0;
        ListCameraIdentities(&cameras, &unopened);
        const CameraIdentity* match = nullptr;
        for (const CameraIdentity& c : cameras) {
            if (SameText(c.serial, serial)) {
                match = &c;
                break;
            }
        }
        // Not among those that open: one of the others may be it.
        if (!match) return unopened > 0 ? InUse() : NotConnected();
        camera = OpenCameraByIdentity(*match, nullptr);
        if (!camera) return InUse();
    }
    if (camera->Initialize() < 0) {
        camera->Release();
        return E_FAIL;
    }
    *out = camera;
    return S_OK;
}

}  // namespace

// ---- the standard controls ------------------------------------------------------------

HRESULT CCameraMediaSource::RunControl(const std::function<int(IDevice*)>& op, int* result) {
    IDevice* camera = AcquireDevice();
    if (!camera) return MF_E_SHUTDOWN;
    {
        std::lock_guard<std::mutex> guard(ControlLock());
        *result = op(camera);
    }
    camera->Release();
    return S_OK;
}

// ---- the source -----------------------------------------------------------------------

HRESULT CCameraMediaSource::Create(std::shared_ptr<const CMfLibrary> mf, const wchar_t* serial,
                                   IMFMediaSource** source) {
    if (!source) return E_POINTER;
    *source = nullptr;
    if (!mf) return MediaFoundationMissing();
    IDevice* camera = nullptr;
    HRESULT hr = OpenCamera(serial, &camera);
    if (FAILED(hr)) return hr;
    auto* made = new (std::nothrow) CCameraMediaSource(std::move(mf), camera, &hr);
    if (!made) {
        camera->Release();
        return E_OUTOFMEMORY;
    }
    made->NonDelegatingAddRef();
    if (SUCCEEDED(hr)) hr = made->BuildDescriptor();
    if (FAILED(hr)) {
        made->Shutdown();
        made->NonDelegatingRelease();
        return hr;
    }
    *source = static_cast<IMFMediaSource*>(made);
    return S_OK;
}

CCameraMediaSource::CCameraMediaSource(std::shared_ptr<const CMfLibrary> mf, IDevice* device,
                                       HRESULT* hr)
    : CUnknown(L"QZ media source", nullptr),
      mf_(std::move(mf)),
      device_(device),
      procAmp_(this, ProcAmpControl),
      cameraControl_(this, CameraControlOf) {
    *hr = mf_->CreateEventQueue(&queue_);
    if (SUCCEEDED(*hr)) *hr = mf_->CreateAttributes(&attributes_, 1);
    device_->SetLinkListener(OnLink, this);
}

CCameraMediaSource::~CCameraMediaSource() {
    // Released without Shutdown (only possible before the stream took its
    // reference): nothing runs any more.
    if (device_) {
        device_->SetLinkListener(nullptr, nullptr);
        device_->Release();
    }
    if (descriptor_) descriptor_->Release();
    if (queue_) {
        queue_->Shutdown();
        queue_->Release();
    }
    if (attributes_) attributes_->Release();
}

HRESULT CCameraMediaSource::BuildDescriptor() {
    ResolutionPreset presets[kMaxPresets];
    int positions[kMaxPresets];
    const int count = PlainPresets(device_, presets, positions);
    int cw = 0, ch = 0;
    if (device_->GetFrameSize(&cw, &ch) < 0 || cw <= 0 || ch <= 0 || count == 0) return E_FAIL;
    // Only sizes the source can set, the presets: the camera's own size first
    // when it is one of them, each at every rate offered.
    std::vector<std::pair<UINT32, UINT32>> sizes;
    for (int i = 0; i < count; ++i) {
        const std::pair<UINT32, UINT32> size(static_cast<UINT32>(presets[i].width),
                                             static_cast<UINT32>(presets[i].height));
        if (std::find(sizes.begin(), sizes.end(), size) != sizes.end()) continue;
        if (presets[i].width == cw && presets[i].height == ch)
            sizes.insert(sizes.begin(), size);
        else
            sizes.push_back(size);
    }
    std::vector<IMFMediaType*> types;
    HRESULT hr = S_OK;
    const bool mono = device_->IsMonochrome() != 0;
    // The type a host gets without choosing: RGB24 at the camera's size and
    // fastest rate, what the source has always streamed.
    size_t current = 0;
    for (const OfferedFormat& format : kFormats) {
        if (format.format == qz::OutputFormat::Grey8 && !mono) continue;
        if (format.format == qz::OutputFormat::Rgb24) current = types.size();
        for (const auto& [w, h] : sizes) {
            LONGLONG intervals[kMaxRates];
            const int rates = OfferedIntervals(w, h, intervals);
            for (int r = 0; r < rates && SUCCEEDED(hr); ++r) {
                IMFMediaType* t = nullptr;
                hr = BuildVideoType(*mf_, format, w, h, intervals[r], intervals[0],
                                    intervals[rates - 1], &t);
                if (SUCCEEDED(hr)) types.push_back(t);
            }
        }
    }
    if (SUCCEEDED(hr) && current >= types.size()) hr = E_FAIL;
    IMFStreamDescriptor* stream = nullptr;
    if (SUCCEEDED(hr))
        hr = mf_->CreateStreamDescriptor(kStreamId, static_cast<DWORD>(types.size()), types.data(),
                                         &stream);
    IMFMediaTypeHandler* handler = nullptr;
    if (SUCCEEDED(hr)) hr = stream->GetMediaTypeHandler(&handler);
    if (SUCCEEDED(hr)) hr = handler->SetCurrentMediaType(types[current]);
    if (handler) handler->Release();
    if (SUCCEEDED(hr)) hr = mf_->CreatePresentationDescriptor(1, &stream, &descriptor_);
    if (SUCCEEDED(hr)) hr = descriptor_->SelectStream(0);
    if (SUCCEEDED(hr)) {
        stream_ = new (std::nothrow) CCameraMediaStream(*mf_, this, stream, &hr);
        if (!stream_)
            hr = E_OUTOFMEMORY;
        else
            stream_->NonDelegatingAddRef();
    }
    if (stream) stream->Release();
    for (IMFMediaType* t : types) t->Release();
    width_ = static_cast<UINT32>(cw);
    height_ = static_cast<UINT32>(ch);
    return hr;
}

HRESULT STDMETHODCALLTYPE CCameraMediaSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMFMediaEventGenerator || riid == IID_IMFMediaSource ||
        riid == IID_IMFMediaSourceEx)
        return GetInterface(static_cast<IMFMediaSourceEx*>(this), ppv);
    if (riid == IID_IMFGetService) return GetInterface(static_cast<IMFGetService*>(this), ppv);
    if (riid == IID_IAMVideoProcAmp) return GetInterface(&procAmp_, ppv);
    if (riid == IID_IAMCameraControl) return GetInterface(&cameraControl_, ppv);
    if (riid == IID_IUnknown) return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP CCameraMediaSource::GetEvent(DWORD flags, IMFMediaEvent** event) {
    IMFMediaEventQueue* queue;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
        queue = queue_;
        queue->AddRef();
    }
    // A blocking wait must not hold the lock.
    HRESULT hr = queue->GetEvent(flags, event);
    queue->Release();
    return hr;
}

STDMETHODIMP CCameraMediaSource::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    return queue_->BeginGetEvent(callback, state);
}

STDMETHODIMP CCameraMediaSource::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    return queue_->EndGetEvent(result, event);
}

STDMETHODIMP CCameraMediaSource::QueueEvent(MediaEventType type, REFGUID extendedType,
                                            HRESULT status, const PROPVARIANT* value) {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    return queue_->QueueEventParamVar(type, extendedType, status, value);
}

STDMETHODIMP CCameraMediaSource::GetCharacteristics(DWORD* characteristics) {
    if (!characteristics) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    *characteristics = MFMEDIASOURCE_IS_LIVE | MFMEDIASOURCE_CAN_PAUSE;
    return S_OK;
}

STDMETHODIMP CCameraMediaSource::CreatePresentationDescriptor(
    IMFPresentationDescriptor** descriptor) {
    if (!descriptor) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    return descriptor_->Clone(descriptor);
}

bool CCameraMediaSource::CurrentType(StreamType* current) {
    UINT32* width = &current->width;
    UINT32* height = &current->height;
    LONGLONG* interval = &current->interval;
    IMFStreamDescriptor* stream = nullptr;
    BOOL selected = FALSE;
    if (FAILED(descriptor_->GetStreamDescriptorByIndex(0, &selected, &stream))) return false;
    IMFMediaTypeHandler* handler = nullptr;
    IMFMediaType* type = nullptr;
    bool ok = SUCCEEDED(stream->GetMediaTypeHandler(&handler)) &&
              SUCCEEDED(handler->GetCurrentMediaType(&type)) &&
              SUCCEEDED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, width, height));
    GUID subtype = GUID_NULL;
    ok = ok && SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) &&
         FormatOf(subtype, &current->format);
    UINT32 num = 0, den = 0;
    // Any rate the camera can run at; the fastest without one.
    *interval = 0;
    if (ok && SUCCEEDED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &num, &den)) && num > 0)
        *interval = static_cast<LONGLONG>(den) * qz::kIntervalUnitsPerSecond / num;
    const qz::FrameIntervalRange range =
        qz::FrameIntervalsFor(static_cast<LONG>(*width), static_cast<LONG>(*height));
    if (*interval < range.fastest || *interval > range.slowest) *interval = range.fastest;
    if (type) type->Release();
    if (handler) handler->Release();
    stream->Release();
    return ok;
}

bool CCameraMediaSource::ApplyFrameSize(UINT32 width, UINT32 height) {
    int cw = 0, ch = 0;
    if (device_->GetFrameSize(&cw, &ch) >= 0 && static_cast<UINT32>(cw) == width &&
        static_cast<UINT32>(ch) == height)
        return true;
    ResolutionPreset presets[kMaxPresets];
    int positions[kMaxPresets];
    const int count = PlainPresets(device_, presets, positions);
    for (int i = 0; i < count; ++i) {
        if (static_cast<UINT32>(presets[i].width) != width ||
            static_cast<UINT32>(presets[i].height) != height)
            continue;
        ResolutionState request = {};
        request.isRoi = 0;
        request.x = positions[i];
        std::lock_guard<std::mutex> guard(controlLock_);
        return device_->SetResolution(&request) >= 0;
    }
    return false;
}

HRESULT CCameraMediaSource::FollowCurrentType() {
    StreamType current;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
        if (!CurrentType(&current)) return MF_E_INVALIDMEDIATYPE;
        // A new rate or format needs no restart: the pacing and the
        // conversion of the next frame follow it.
        interval_ = current.interval;
        format_ = current.format;
        if (current.width == width_ && current.height == height_ && threadsRunning_) return S_OK;
    }
    const UINT32 w = current.width, h = current.height;
    const bool running = threadsRunning_;
    if (running) StopThreads();
    const bool applied = ApplyFrameSize(w, h);
    {
        std::lock_guard<std::mutex> guard(lock_);
        int cw = 0, ch = 0;
        device_->GetFrameSize(&cw, &ch);
        width_ = static_cast<UINT32>(cw);
        height_ = static_cast<UINT32>(ch);
    }
    if (running || applied) StartThreads();
    return applied ? S_OK : MF_E_INVALIDMEDIATYPE;
}

void CCameraMediaSource::StartThreads() {
    if (threadsRunning_) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        discontinuity_ = true;
    }
    // The processing thread's alone while it runs.
    pacer_.Reset();
    device_->BeginAcquisition();
    IDevice* camera = device_;
    acquisition_ = std::thread([camera] { camera->RunAcquisition(); });
    processing_ = std::thread([this, camera] { camera->RunProcessingInto(this); });
    threadsRunning_ = true;
}

void CCameraMediaSource::StopThreads() {
    if (!threadsRunning_) return;
    device_->StopAcquisition();
    if (processing_.joinable()) processing_.join();
    if (acquisition_.joinable()) acquisition_.join();
    threadsRunning_ = false;
}

STDMETHODIMP CCameraMediaSource::Start(IMFPresentationDescriptor* descriptor,
                                       const GUID* timeFormat, const PROPVARIANT* startPosition) {
    if (!descriptor || !startPosition) return E_INVALIDARG;
    if (timeFormat && *timeFormat != GUID_NULL) return MF_E_UNSUPPORTED_TIME_FORMAT;
    if (startPosition->vt != VT_EMPTY && startPosition->vt != VT_I8)
        return MF_E_UNSUPPORTED_TIME_FORMAT;
    DWORD count = 0;
    if (FAILED(descriptor->GetStreamDescriptorCount(&count)) || count != 1) return E_INVALIDARG;
    BOOL selected = FALSE;
    IMFStreamDescriptor* asked = nullptr;
    if (FAILED(descriptor->GetStreamDescriptorByIndex(0, &selected, &asked))) return E_INVALIDARG;
    DWORD id = 0;
    HRESULT hr = asked->GetStreamIdentifier(&id);
    asked->Release();
    if (FAILED(hr) || id != kStreamId) return E_INVALIDARG;

    // The moment the presentation starts or resumes.
    const LONGLONG now = qz::CaptureClockNow();
    std::lock_guard<std::mutex> threads(threadMutex_);
    bool wasActive;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
        if (lost_) return Lost();
        wasActive = streamActive_;
        // The caller's descriptor chooses whether the stream runs.
        if (selected)
            descriptor_->SelectStream(0);
        else
            descriptor_->DeselectStream(0);
    }
    if (selected) {
        hr = FollowCurrentType();
        if (FAILED(hr)) return hr;
        StartThreads();
    } else {
        StopThreads();
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    if (state_ == State::Stopped) {
        // Sample times are presentation times: the start position at this
        // moment, the clock's time since.
        startCapture_ = now;
        startPosition_ = startPosition->vt == VT_I8 ? startPosition->hVal.QuadPart : 0;
        stamped_ = false;
    } else if (state_ == State::Paused) {
        // The presentation clock stood still while paused.
        startCapture_ += now - pausedAt_;
    }
    state_ = State::Started;
    streamActive_ = selected != FALSE;
    if (selected) {
        hr = queue_->QueueEventParamUnk(wasActive ? MEUpdatedStream : MENewStream, GUID_NULL, S_OK,
                                        static_cast<IMFMediaStream*>(stream_));
        if (FAILED(hr)) return hr;
    } else {
        ReleaseTokens();
    }
    hr = queue_->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, startPosition);
    if (SUCCEEDED(hr) && selected)
        hr = stream_->QueueEvent(MEStreamStarted, GUID_NULL, S_OK, startPosition);
    return hr;
}

STDMETHODIMP CCameraMediaSource::Stop() {
    std::lock_guard<std::mutex> threads(threadMutex_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    }
    StopThreads();
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    state_ = State::Stopped;
    // Requests end with the stream.
    ReleaseTokens();
    HRESULT hr = queue_->QueueEventParamVar(MESourceStopped, GUID_NULL, S_OK, NoValue());
    if (SUCCEEDED(hr) && streamActive_)
        hr = stream_->QueueEvent(MEStreamStopped, GUID_NULL, S_OK, NoValue());
    return hr;
}

STDMETHODIMP CCameraMediaSource::Pause() {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    if (state_ != State::Started) return MF_E_INVALID_STATE_TRANSITION;
    state_ = State::Paused;
    pausedAt_ = qz::CaptureClockNow();
    HRESULT hr = queue_->QueueEventParamVar(MESourcePaused, GUID_NULL, S_OK, NoValue());
    if (SUCCEEDED(hr) && streamActive_)
        hr = stream_->QueueEvent(MEStreamPaused, GUID_NULL, S_OK, NoValue());
    return hr;
}

STDMETHODIMP CCameraMediaSource::Shutdown() {
    std::lock_guard<std::mutex> threads(threadMutex_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    }
    StopThreads();
    CCameraMediaStream* stream;
    IDevice* camera;
    {
        std::lock_guard<std::mutex> guard(lock_);
        state_ = State::Shutdown;
        ReleaseTokens();
        // Made without its queue when the source's construction failed.
        if (queue_) queue_->Shutdown();
        stream = stream_;
        stream_ = nullptr;
        camera = device_;
        device_ = nullptr;
    }
    {
        // The controls may be using the camera.
        std::lock_guard<std::mutex> control(controlLock_);
    }
    if (camera) {
        camera->SetLinkListener(nullptr, nullptr);
        camera->Release();
    }
    if (stream) {
        stream->Shutdown();
        stream->NonDelegatingRelease();
    }
    return S_OK;
}

STDMETHODIMP CCameraMediaSource::GetSourceAttributes(IMFAttributes** attributes) {
    if (!attributes) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    *attributes = attributes_;
    attributes_->AddRef();
    return S_OK;
}

STDMETHODIMP CCameraMediaSource::GetStreamAttributes(DWORD streamId, IMFAttributes** attributes) {
    if (!attributes) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    if (streamId != kStreamId) return MF_E_INVALIDSTREAMNUMBER;
    IMFStreamDescriptor* stream = nullptr;
    BOOL selected = FALSE;
    HRESULT hr = descriptor_->GetStreamDescriptorByIndex(0, &selected, &stream);
    if (FAILED(hr)) return hr;
    // The stream descriptor is an attribute store of its own.
    hr = stream->QueryInterface(IID_IMFAttributes, reinterpret_cast<void**>(attributes));
    stream->Release();
    return hr;
}

STDMETHODIMP CCameraMediaSource::SetD3DManager(IUnknown*) {
    // System-memory samples only.
    return E_NOTIMPL;
}

STDMETHODIMP CCameraMediaSource::GetService(REFGUID, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IAMVideoProcAmp || riid == IID_IAMCameraControl) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
        }
        return NonDelegatingQueryInterface(riid, ppv);
    }
    return MF_E_UNSUPPORTED_SERVICE;
}

IDevice* CCameraMediaSource::AcquireDevice() {
    std::lock_guard<std::mutex> guard(lock_);
    if (device_) device_->AddRef();
    return device_;
}

HRESULT CCameraMediaSource::RequestSample(IUnknown* token) {
    // Held throughout: a Stop or Shutdown cannot come between the check of
    // the state and a restart of the threads for another type.
    std::lock_guard<std::mutex> threads(threadMutex_);
    bool follow;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
        if (lost_) return Lost();
        if (state_ == State::Stopped) return MF_E_MEDIA_SOURCE_WRONGSTATE;
        if (!streamActive_) return MF_E_INVALIDREQUEST;
        StreamType current;
        // The host may have chosen another of the stream's types since.
        const bool typed = CurrentType(&current);
        follow = typed && (current.width != width_ || current.height != height_);
        if (typed && !follow) {
            interval_ = current.interval;
            format_ = current.format;
        }
    }
    if (follow) {
        HRESULT hr = FollowCurrentType();
        if (FAILED(hr)) return hr;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Shutdown) return MF_E_SHUTDOWN;
    if (lost_) return Lost();
    if (token) token->AddRef();
    tokens_.push_back(token);
    return S_OK;
}

void CCameraMediaSource::OnLink(int present, u32, void* context) {
    // A camera back after a loss finds the source ended: a new one opens it.
    if (present == 0) static_cast<CCameraMediaSource*>(context)->LinkLost();
}

void CCameraMediaSource::LinkLost() {
    std::lock_guard<std::mutex> guard(lock_);
    if (lost_ || state_ == State::Shutdown) return;
    lost_ = true;
    ReleaseTokens();
    queue_->QueueEventParamVar(MEError, GUID_NULL, Lost(), NoValue());
    if (stream_) {
        stream_->QueueEvent(MEError, GUID_NULL, Lost(), NoValue());
        // Readers that pass on no error still learn that nothing more comes.
        stream_->QueueEvent(MEEndOfStream, GUID_NULL, S_OK, NoValue());
    }
}

void CCameraMediaSource::ReleaseTokens() {
    for (IUnknown* token : tokens_)
        if (token) token->Release();
    tokens_.clear();
}

bool CCameraMediaSource::BeginFrame(i64 captured, FrameTarget* target) {
    UINT32 width, height;
    LONGLONG interval;
    qz::OutputFormat format;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ != State::Started || lost_) return false;
        interval = interval_;
    }
    // At most one frame per interval of the chosen rate, the one nearest to
    // each slot; every frame counts for the camera's own interval.
    if (!pacer_.Admit(captured, interval)) return false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A live source: frames nobody asked for are left out.
        if (state_ != State::Started || lost_ || tokens_.empty()) return false;
        pendingToken_ = tokens_.front();
        tokens_.pop_front();
        width = width_;
        height = height_;
        format = format_;
    }
    const UINT32 bytes = ImageBytesOf(format, width, height);
    BYTE* data = nullptr;
    HRESULT hr = mf_->CreateMemoryBuffer(bytes, &pendingBuffer_);
    if (SUCCEEDED(hr)) hr = pendingBuffer_->Lock(&data, nullptr, nullptr);
    if (FAILED(hr)) {
        if (pendingBuffer_) pendingBuffer_->Release();
        pendingBuffer_ = nullptr;
        ReturnToken();
        return false;
    }
    pendingCaptured_ = captured;
    pendingBytes_ = bytes;
    pendingInterval_ = interval;
    target->data = data;
    target->bytes = bytes;
    // Every sample has a buffer of its own, never one in the caches.
    target->buffers = kFreshBuffers;
    target->format = format;
    target->rows = qz::RowOrder::TopDown;
    target->stride = static_cast<int>(StrideOf(format, width));
    return true;
}

void CCameraMediaSource::ReturnToken() {
    std::lock_guard<std::mutex> guard(lock_);
    // The request stays for the next frame, unless the stream stopped
    // meanwhile and let go of its requests.
    if (!lost_ && (state_ == State::Paused || (state_ == State::Started && stream_))) {
        tokens_.push_front(pendingToken_);
    } else if (pendingToken_) {
        pendingToken_->Release();
    }
    pendingToken_ = nullptr;
}

void CCameraMediaSource::EndFrame(bool converted) {
    IMFMediaBuffer* buffer = pendingBuffer_;
    pendingBuffer_ = nullptr;
    buffer->Unlock();
    IMFSample* sample = nullptr;
    HRESULT hr = converted ? buffer->SetCurrentLength(pendingBytes_) : E_FAIL;
    if (SUCCEEDED(hr)) hr = mf_->CreateSample(&sample);
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer);
    buffer->Release();
    // The frames' spacing: the chosen interval, or the camera's own when it
    // runs slower.
    const LONGLONG cameraInterval = pacer_.CameraInterval();
    const LONGLONG duration = cameraInterval > pendingInterval_ ? cameraInterval : pendingInterval_;
    if (FAILED(hr)) {
        if (sample) sample->Release();
        ReturnToken();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == State::Started && stream_ && !lost_) {
            IUnknown* token = pendingToken_;
            pendingToken_ = nullptr;
            // The moment the frame was complete, on the presentation clock.
            LONGLONG time = startPosition_ + pendingCaptured_ - startCapture_;
            if (time < startPosition_ && !stamped_) time = startPosition_;
            // Capture order is presentation order.
            if (stamped_ && time <= lastTime_) time = lastTime_ + 1;
            stamped_ = true;
            lastTime_ = time;
            sample->SetSampleTime(time);
            sample->SetSampleDuration(duration);
            sample->SetUINT32(MFSampleExtension_CleanPoint, TRUE);
            if (discontinuity_) {
                sample->SetUINT32(MFSampleExtension_Discontinuity, TRUE);
                discontinuity_ = false;
            }
            if (token) sample->SetUnknown(MFSampleExtension_Token, token);
            stream_->QueueObject(MEMediaSample, sample);
            sample->Release();
            if (token) token->Release();
            return;
        }
    }
    sample->Release();
    ReturnToken();
}

// ---- the stream -------------------------------------------------------------------------

CCameraMediaStream::CCameraMediaStream(const CMfLibrary& mf, CCameraMediaSource* source,
                                       IMFStreamDescriptor* descriptor, HRESULT* hr)
    : CUnknown(L"QZ media stream", nullptr), source_(source), descriptor_(descriptor) {
    static_cast<IMFMediaSource*>(source_)->AddRef();
    descriptor_->AddRef();
    HRESULT made = mf.CreateEventQueue(&queue_);
    if (FAILED(made) && SUCCEEDED(*hr)) *hr = made;
}

CCameraMediaStream::~CCameraMediaStream() {
    if (queue_) {
        queue_->Shutdown();
        queue_->Release();
    }
    if (descriptor_) descriptor_->Release();
    if (source_) static_cast<IMFMediaSource*>(source_)->Release();
}

void CCameraMediaStream::Shutdown() {
    CCameraMediaSource* source;
    {
        std::lock_guard<std::mutex> guard(lock_);
        shutdown_ = true;
        if (queue_) queue_->Shutdown();
        source = source_;
        source_ = nullptr;
    }
    if (source) static_cast<IMFMediaSource*>(source)->Release();
}

HRESULT STDMETHODCALLTYPE CCameraMediaStream::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMFMediaEventGenerator || riid == IID_IMFMediaStream)
        return GetInterface(static_cast<IMFMediaStream*>(this), ppv);
    if (riid == IID_IUnknown) return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP CCameraMediaStream::GetEvent(DWORD flags, IMFMediaEvent** event) {
    IMFMediaEventQueue* queue;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (shutdown_) return MF_E_SHUTDOWN;
        queue = queue_;
        queue->AddRef();
    }
    HRESULT hr = queue->GetEvent(flags, event);
    queue->Release();
    return hr;
}

STDMETHODIMP CCameraMediaStream::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
    std::lock_guard<std::mutex> guard(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    return queue_->BeginGetEvent(callback, state);
}

STDMETHODIMP CCameraMediaStream::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
    std::lock_guard<std::mutex> guard(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    return queue_->EndGetEvent(result, event);
}

STDMETHODIMP CCameraMediaStream::QueueEvent(MediaEventType type, REFGUID extendedType,
                                            HRESULT status, const PROPVARIANT* value) {
    std::lock_guard<std::mutex> guard(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    return queue_->QueueEventParamVar(type, extendedType, status, value);
}

HRESULT CCameraMediaStream::QueueObject(MediaEventType type, IUnknown* object) {
    std::lock_guard<std::mutex> guard(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    return queue_->QueueEventParamUnk(type, GUID_NULL, S_OK, object);
}

STDMETHODIMP CCameraMediaStream::GetMediaSource(IMFMediaSource** source) {
    if (!source) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    *source = static_cast<IMFMediaSource*>(source_);
    (*source)->AddRef();
    return S_OK;
}

STDMETHODIMP CCameraMediaStream::GetStreamDescriptor(IMFStreamDescriptor** descriptor) {
    if (!descriptor) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    *descriptor = descriptor_;
    descriptor_->AddRef();
    return S_OK;
}

STDMETHODIMP CCameraMediaStream::RequestSample(IUnknown* token) {
    CCameraMediaSource* source;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (shutdown_) return MF_E_SHUTDOWN;
        source = source_;
        static_cast<IMFMediaSource*>(source)->AddRef();
    }
    HRESULT hr = source->RequestSample(token);
    static_cast<IMFMediaSource*>(source)->Release();
    return hr;
}
