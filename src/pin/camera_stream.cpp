#include "pin/camera_stream.h"

#include <cstring>

#include <evcode.h>
#include <uuids.h>

#include "filter/camera_source.h"
#include "pin/video_format.h"

namespace {
constexpr long kMinBuffers = 3;
}  // namespace

CUSBCameraStream::CUSBCameraStream(LPCWSTR objectName, HRESULT* hr, CUSBCameraSource* owner,
                                   LPCWSTR pinName)
    : CBaseOutputPin(objectName, owner, owner->StateLock(), hr, pinName), filter(owner) {}

CUSBCameraStream::~CUSBCameraStream() {
    filter->RemovePin(this);
    // The filter is stopped before it is released; if it was not, ask the
    // threads to stop before anything they use goes away.
    StopThreads();
    ReplaceDevice(nullptr);
}

LONG CUSBCameraStream::ClearStop() {
    if (device) return device->BeginAcquisition();
    return CDeviceThread::ClearStop();
}

LONG CUSBCameraStream::RequestStop() {
    if (device) {
        device->StopAcquisition();
        return 0;
    }
    return CDeviceThread::RequestStop();
}

LONG CUSBCameraStream::ShouldStop() {
    if (device) return device->IsStopRequested();
    return IsStopRequested();
}

DWORD CUSBCameraStream::AcquisitionThreadProc() {
    if (device) return static_cast<DWORD>(device->RunAcquisition());
    return 0;
}

DWORD CUSBCameraStream::ProcessingThreadProc() {
    InterlockedExchange(&framesDelivered, 0);
    if (device) {
        LONG width = 0, height = 0;
        SourceFrameSize(&width, &height);
        frameBytes_ = qz::Rgb24ImageSize(width, height);
        // Never more than the samples' type says.
        if (labelBytes_ > 0 && labelBytes_ < frameBytes_) frameBytes_ = labelBytes_;
        return static_cast<DWORD>(device->RunProcessing(OnFrame, this));
    }
    while (!ShouldStop()) DeliverFrame(nullptr, 0);
    return 0;
}

int CUSBCameraStream::OnFrame(const u8* bgrFrame, void* context) {
    auto* pin = static_cast<CUSBCameraStream*>(context);
    pin->DeliverFrame(bgrFrame, bgrFrame ? pin->frameBytes_ : 0);
    return 0;
}

void CUSBCameraStream::SourceFrameSize(LONG* width, LONG* height) {
    *width = kNoCameraWidth;
    *height = kNoCameraHeight;
    int w = 0, h = 0;
    if (device && device->GetFrameSize(&w, &h) >= 0 && w > 0 && h > 0) {
        *width = w;
        *height = h;
    }
}

IDevice* CUSBCameraStream::AcquireDevice() {
    CAutoLock lock(&deviceLock_);
    if (device) device->AddRef();
    return device;
}

void CUSBCameraStream::ReplaceDevice(IDevice* replacement) {
    IDevice* old = nullptr;
    if (replacement) replacement->SetLinkListener(OnLink, this);
    {
        CAutoLock lock(&deviceLock_);
        old = device;
        device = replacement;
    }
    if (old) {
        old->SetLinkListener(nullptr, nullptr);
        old->Release();
    }
    // Another camera streaming counts as the device being back.
    if (replacement) InterlockedCompareExchange(&linkState_, kLinkBack, kLinkLost);
}

void CUSBCameraStream::OnLink(int present, u32 framesLost, void* context) {
    auto* pin = static_cast<CUSBCameraStream*>(context);
    if (present == 0) {
        if (InterlockedExchange(&pin->linkState_, kLinkLost) == kLinkUp) pin->NotifyLink(0);
        return;
    }
    InterlockedExchangeAdd(&pin->framesDropped_, static_cast<LONG>(framesLost));
    InterlockedCompareExchange(&pin->linkState_, kLinkBack, kLinkLost);
}

void CUSBCameraStream::NotifyLink(LONG present) {
    // The device is the filter; the pointer is not counted for the event.
    filter->NotifyEvent(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(filter->GetOwner()), present);
}

HRESULT CUSBCameraStream::RebuildMediaType() {
    CAutoLock lock(lock_);
    return GetCurrentMediaType();
}

HRESULT CUSBCameraStream::GetCurrentMediaType() {
    LONG width = 0, height = 0;
    SourceFrameSize(&width, &height);
    CMediaType built;
    HRESULT hr = qz::BuildRgb24Type(&built, width, height);
    if (FAILED(hr)) hr = qz::BuildRgb24Type(&built, kNoCameraWidth, kNoCameraHeight);
    if (FAILED(hr)) return hr;
    hr = mt_.Set(built);
    if (SUCCEEDED(hr)) {
        frameSize = static_cast<int>(built.lSampleSize);
        InterlockedExchange64(&avgTimePerFrame_, qz::VideoInfo(built)->AvgTimePerFrame);
    }
    return hr;
}

HRESULT CUSBCameraStream::Active() {
    CAutoLock lock(lock_);
    if (!filter->IsStopped()) return S_FALSE;
    if (!IsConnected()) return S_OK;
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    streamTime = 0;
    ResetTiming();
    InterlockedExchange(&framesDropped_, 0);
    const VIDEOINFOHEADER* vih = qz::VideoInfo(mt_);
    labelBytes_ = vih ? qz::Rgb24ImageSize(vih->bmiHeader.biWidth, vih->bmiHeader.biHeight) : 0;
    return StartThreads(device != nullptr) ? S_OK : E_FAIL;
}

HRESULT CUSBCameraStream::Inactive() {
    CAutoLock lock(lock_);
    if (IsConnected()) {
        HRESULT hr = CBaseOutputPin::Inactive();
        if (FAILED(hr)) return hr;
        // A graph stops its renderers first; a host that stops this filter
        // alone finds the renderer still paused on a sample.
        CAutoLock threads(&threadLock);
        StopThreadsFlushingDownstream();
    }
    return S_OK;
}

void CUSBCameraStream::StopThreadsFlushingDownstream() {
    // Connected while the threads run: the connection cannot change before
    // the filter stops, and stopping waits for threadLock.
    bool flush = threadCount != 0 && IsConnected();
    if (flush) DeliverBeginFlush();
    StopThreads();
    if (flush) DeliverEndFlush();
}

HRESULT CUSBCameraStream::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                            REFERENCE_TIME* stop, DWORD flags) {
    if (!allocator_) return E_NOINTERFACE;
    HRESULT hr = allocator_->GetBuffer(sample, start, stop, flags);
    if (FAILED(hr)) return hr;
    REFERENCE_TIME perFrame = InterlockedCompareExchange64(&avgTimePerFrame_, 0, 0);
    REFERENCE_TIME begin = streamTime;
    REFERENCE_TIME end = streamTime + perFrame;
    (*sample)->SetTime(&begin, &end);
    streamTime = end;
    (*sample)->SetSyncPoint(TRUE);
    return S_OK;
}

void CUSBCameraStream::ResetTiming() { timedFrames_ = 0; }

void CUSBCameraStream::DeliverFrame(const BYTE* frame, LONG frameBytes) {
    // The moment the frame was taken, in stream time, while the graph runs
    // with a clock. Paused or without a clock there is no stream time.
    REFERENCE_TIME taken = 0;
    bool timed = filter->StateUnlocked() == State_Running && SUCCEEDED(filter->StreamTime(&taken));

    IMediaSample* sample = nullptr;
    // Polled so that a stop request is seen within a millisecond even while
    // the downstream holds every buffer.
    while (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT))) {
        Sleep(1);
        if (ShouldStop()) return;
    }
    if (announce_) {
        // The first sample of a new frame size tells the peer its type.
        sample->SetMediaType(&announced_);
        announce_ = false;
    }
    BYTE* data = nullptr;
    LONG size = sample->GetSize();
    if (FAILED(sample->GetPointer(&data)) || !data || size < 0) size = 0;
    LONG copied = 0;
    if (frame && size > 0) {
        copied = frameBytes < size ? frameBytes : size;
        std::memcpy(data, frame, static_cast<size_t>(copied));
        if (copied < size) std::memset(data + copied, 0, static_cast<size_t>(size - copied));
    } else if (size > 0) {
        std::memset(data, 0, static_cast<size_t>(size));
        // A black frame of the size its type says; buffers may be larger.
        copied = labelBytes_ > 0 && labelBytes_ < size ? labelBytes_ : size;
    }
    sample->SetActualDataLength(copied);

    if (timed) {
        // Interval over the recent frames; 1 until two frames are known.
        if (timedFrames_ < kTimingFrames) {
            frameTimes_[timedFrames_++] = taken;
        } else {
            std::memmove(frameTimes_, frameTimes_ + 1,
                         sizeof(frameTimes_) - sizeof(frameTimes_[0]));
            frameTimes_[kTimingFrames - 1] = taken;
        }
        REFERENCE_TIME interval = 1;
        if (timedFrames_ >= 2) {
            interval = (frameTimes_[timedFrames_ - 1] - frameTimes_[0]) / (timedFrames_ - 1);
            if (interval < 1) interval = 1;
        }
        REFERENCE_TIME end = taken + interval;
        sample->SetTime(&taken, &end);
    }
    InterlockedIncrement(&framesDelivered);
    Deliver(sample);
    sample->Release();
    // Streaming has resumed once a frame of the returned camera went out.
    if (InterlockedCompareExchange(&linkState_, kLinkUp, kLinkBack) == kLinkBack) NotifyLink(1);
}

HRESULT CUSBCameraStream::CheckMediaType(const CMediaType* mt) {
    if (!mt) return E_POINTER;
    CAutoLock lock(lock_);
    // With a camera only its current type: the frames have that size.
    if (device) return *mt == mt_ ? S_OK : E_INVALIDARG;
    // Hosts offer types without a format block; only a complete RGB24 video
    // header can drive the buffers and the frame copy.
    return qz::IsUsableRgb24(*mt) ? S_OK : E_INVALIDARG;
}

HRESULT CUSBCameraStream::GetMediaType(int position, CMediaType* mt) {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    CAutoLock lock(lock_);
    if (!device && !IsConnected()) {
        HRESULT hr = GetCurrentMediaType();
        if (FAILED(hr)) return hr;
    }
    return mt->Set(mt_);
}

HRESULT CUSBCameraStream::DecideBufferSize(IMemAllocator* allocator,
                                           ALLOCATOR_PROPERTIES* request) {
    if (!allocator || !request) return E_POINTER;
    CAutoLock lock(lock_);
    const VIDEOINFOHEADER* vih = qz::VideoInfo(mt_);
    if (!vih) return E_UNEXPECTED;
    // The frame needs its padded rows whatever the header's biSizeImage says.
    LONG needed = qz::Rgb24ImageSize(vih->bmiHeader.biWidth, vih->bmiHeader.biHeight);
    if (static_cast<LONG>(vih->bmiHeader.biSizeImage) > needed)
        needed = static_cast<LONG>(vih->bmiHeader.biSizeImage);
    // More than one buffer: a Smart Tee downstream shares this allocator
    // between its input and its capture output and would wait forever for a
    // second buffer while the pin holds the only one.
    if (request->cBuffers < kMinBuffers) request->cBuffers = kMinBuffers;
    request->cbBuffer = needed;
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < needed ? E_FAIL : S_OK;
}

HRESULT CUSBCameraStream::SetMediaType(const CMediaType* mt) {
    HRESULT hr = CBaseOutputPin::SetMediaType(mt);
    if (SUCCEEDED(hr)) {
        // A new connection agreed its type: nothing to announce.
        announce_ = false;
        const VIDEOINFOHEADER* vih = qz::VideoInfo(mt_);
        // A negative interval from the peer would run the times backwards.
        REFERENCE_TIME perFrame = vih && vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : 0;
        InterlockedExchange64(&avgTimePerFrame_, perFrame);
    }
    return hr;
}

CUSBCameraStream::SizeChange CUSBCameraStream::PlanSizeChange(LONG width, LONG height,
                                                              CMediaType* type) {
    CAutoLock lock(lock_);
    if (!IsConnected()) return SizeChange::Unconnected;
    if (filter->IsStopped()) return SizeChange::Reconnect;
    if (FAILED(qz::BuildRgb24Type(type, width, height))) return SizeChange::Refused;
    // The stream keeps the connection's frame interval.
    const VIDEOINFOHEADER* now = qz::VideoInfo(mt_);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(type->Format());
    if (now && vih) vih->AvgTimePerFrame = now->AvgTimePerFrame;
    if (*type == mt_) return SizeChange::Unchanged;
    if (!connected_ || connected_->QueryAccept(type) != S_OK) return SizeChange::Refused;
    ALLOCATOR_PROPERTIES props = {};
    if (!allocator_ || FAILED(allocator_->GetProperties(&props))) return SizeChange::Refused;
    if (props.cbBuffer < static_cast<long>(type->lSampleSize)) return SizeChange::Refused;
    return SizeChange::Live;
}

void CUSBCameraStream::AnnounceType(const CMediaType& type) {
    if (FAILED(announced_.Set(type))) return;
    const VIDEOINFOHEADER* vih = qz::VideoInfo(type);
    labelBytes_ = vih ? qz::Rgb24ImageSize(vih->bmiHeader.biWidth, vih->bmiHeader.biHeight) : 0;
    announce_ = true;
}

void CUSBCameraStream::FinishSizeChange(SizeChange plan, const CMediaType& type) {
    if (plan == SizeChange::Refused || plan == SizeChange::Unchanged) return;
    {
        CAutoLock lock(lock_);
        if (plan == SizeChange::Live) {
            if (SUCCEEDED(mt_.Set(type))) frameSize = static_cast<int>(type.lSampleSize);
        } else {
            GetCurrentMediaType();
        }
    }
    if (plan != SizeChange::Reconnect) return;
    // Reconnect disconnects the pin, which takes the state lock itself.
    IFilterGraph* graph = filter->GetFilterGraph();
    if (IsConnected() && graph) graph->Reconnect(static_cast<IPin*>(this));
}

HRESULT CUSBCameraStream::BreakConnect() {
    HRESULT hr = CBaseOutputPin::BreakConnect();
    // Unconnected, the pin's type is the source's own again.
    GetCurrentMediaType();
    return hr;
}
