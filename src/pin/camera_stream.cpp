#include "pin/camera_stream.h"

#include <chrono>
#include <cstring>

#include <evcode.h>
#include <uuids.h>

#include "device/acquisition/capture_clock.h"
#include "device/discovery/open_cameras.h"
#include "filter/camera_source.h"
#include "device/acquisition/frame_intervals.h"
#include "models/model_tables.h"
#include "pin/video_format.h"

namespace {
constexpr long kMinBuffers = 3;
// A reading of the clock offset this far from the others means the graph's
// clock was changed: the readings start again.
constexpr LONGLONG kOffsetJump = 500000;  // 50 ms

// Now on a steady clock, in 100-ns units.
i64 SteadyTime() {
    using Units = std::chrono::duration<i64, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Units>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

CUSBCameraStream::CUSBCameraStream(LPCWSTR objectName, HRESULT* hr, CUSBCameraSource* owner,
                                   LPCWSTR pinName)
    : CBaseOutputPin(objectName, owner, owner->StateLock(), hr, pinName), filter(owner) {}

CUSBCameraStream::~CUSBCameraStream() {
    filter->RemovePin(this);
    // The filter is stopped before it is released; if it was not, ask the
    // threads to stop before anything they use goes away.
    StopThreads();
    EndStream();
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
        frameBytes_ = qz::PinImageSize(outputFormat_, width, height);
        // Never more than the samples' type says.
        if (labelBytes_ > 0 && labelBytes_ < frameBytes_) frameBytes_ = labelBytes_;
        // The samples the frames take turns with.
        ALLOCATOR_PROPERTIES props = {};
        IMemAllocator* allocator = Allocator();
        sampleBuffers_ =
            allocator && SUCCEEDED(allocator->GetProperties(&props)) && props.cBuffers > 1
                ? static_cast<int>(props.cBuffers)
                : 1;
        // Triggered frames are each asked for: none is left out. A mode
        // change restarts the threads.
        int mode = 0;
        paced_ = device->GetAcquisitionMode(&mode) < 0 || mode == 0;
        return static_cast<DWORD>(device->RunProcessingInto(this));
    }
    DeliverBlackFrames();
    return 0;
}

bool CUSBCameraStream::BeginFrame(i64 captured, FrameTarget* target) {
    // A frame before its slot is left out: it is not delivered, nor dropped.
    if (!pacer_.Admit(captured, PacingInterval())) return false;
    IMediaSample* sample = TakeSample(&pendingClock_);
    if (!sample) return false;
    BYTE* data = nullptr;
    LONG size = sample->GetSize();
    if (FAILED(sample->GetPointer(&data)) || !data || size < 0) {
        data = nullptr;
        size = 0;
    }
    pending_ = sample;
    pendingSize_ = size;
    pendingCaptured_ = captured;
    target->data = data;
    target->bytes = size;
    target->buffers = sampleBuffers_;
    target->format = outputFormat_;
    target->rows = qz::PinRowOrder(outputFormat_);
    return true;
}

void CUSBCameraStream::EndFrame(bool converted) {
    IMediaSample* sample = pending_;
    pending_ = nullptr;
    if (!sample) return;
    if (!converted && pendingSize_ > 0) {
        // Nothing in it (the frame did not fit the sample): not delivered.
        sample->Release();
        return;
    }
    const LONG size = pendingSize_;
    const LONG length = frameBytes_ < size ? frameBytes_ : size;
    BYTE* data = nullptr;
    if (length < size && SUCCEEDED(sample->GetPointer(&data)) && data)
        std::memset(data + length, 0, static_cast<size_t>(size - length));
    SendSample(sample, length, pendingCaptured_, pendingClock_);
}

void CUSBCameraStream::DeliverBlackFrames() {
    LONGLONG due = qz::CaptureClockNow();
    while (!ShouldStop()) {
        const LONGLONG interval = FrameInterval();
        if (!WaitUntil(due)) return;
        DeliverBlackFrame(due);
        due += interval;
        // Held up for longer than a frame (the downstream kept its buffers):
        // go on from now rather than catch up with a burst.
        const LONGLONG now = qz::CaptureClockNow();
        if (due < now - interval) due = now;
    }
}

bool CUSBCameraStream::WaitUntil(LONGLONG until) {
    // Polled so that a stop request is seen within a millisecond.
    while (qz::CaptureClockNow() < until) {
        if (ShouldStop()) return false;
        Sleep(1);
    }
    return !ShouldStop();
}

LONGLONG CUSBCameraStream::PacingInterval() {
    if (!paced_ || RequestedInterval() == 0) return 0;
    return InterlockedCompareExchange64(&avgTimePerFrame_, 0, 0);
}

LONGLONG CUSBCameraStream::FrameInterval() {
    const LONGLONG interval = InterlockedCompareExchange64(&avgTimePerFrame_, 0, 0);
    LONG width = 0, height = 0;
    SourceFrameSize(&width, &height);
    const qz::FrameIntervalRange range = qz::FrameIntervalsFor(width, height);
    // A connection without an interval, or with one the pin cannot honour
    // (a host's own type without a camera), runs at the nearest it can.
    if (interval <= 0) return qz::NominalFrameInterval(width, height);
    if (interval < range.fastest) return range.fastest;
    if (interval > range.slowest) return range.slowest;
    return interval;
}

void CUSBCameraStream::SourceFrameSize(LONG* width, LONG* height) {
    *width = kNoCameraWidth;
    *height = kNoCameraHeight;
    int w = 0, h = 0;
    if (device && device->GetFrameSize(&w, &h) >= 0 && w > 0 && h > 0) {
        *width = w;
        *height = h;
        return;
    }
    // A camera another process holds: its model's first plain size.
    const ResolutionPreset* presets = nullptr;
    const int count = device ? 0 : qz::PresetsOfProduct(HeldProduct(), &presets);
    for (int i = 0; i < count; ++i) {
        if (presets[i].binMode != 0) continue;
        *width = presets[i].width;
        *height = presets[i].height;
        return;
    }
}

IDevice* CUSBCameraStream::AcquireDevice() {
    CAutoLock lock(&deviceLock_);
    if (device) device->AddRef();
    return device;
}

void CUSBCameraStream::ReplaceDevice(IDevice* replacement) {
    IDevice* old = device;
    if (replacement && replacement != old && streaming_ && !ClaimCameraStream(replacement, this)) {
        // Streamed through another instance meanwhile: two loops on one
        // camera would tear its frames apart.
        UnshareCamera(replacement);
        replacement = nullptr;
    }
    if (replacement && streaming_) replacement->SetLinkListener(OnLink, this);
    {
        CAutoLock lock(&deviceLock_);
        device = replacement;
    }
    if (old && old != replacement) {
        if (streaming_) {
            old->SetLinkListener(nullptr, nullptr);
            EndCameraStream(old, this);
        }
    }
    if (old) UnshareCamera(old);
    // Another camera streaming counts as the device being back.
    if (replacement) {
        SetHeldProduct(0);
        InterlockedCompareExchange(&linkState_, kLinkBack, kLinkLost);
    }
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
    LONGLONG interval = RequestedInterval();
    if (!qz::IsHonouredInterval(interval, width, height))
        interval = qz::NominalFrameInterval(width, height);
    CMediaType built;
    HRESULT hr = qz::BuildRgb24Type(&built, width, height, interval);
    if (FAILED(hr))
        hr = qz::BuildRgb24Type(&built, kNoCameraWidth, kNoCameraHeight,
                                qz::NominalFrameInterval(kNoCameraWidth, kNoCameraHeight));
    // A connection made in one of the twins keeps it.
    if (SUCCEEDED(hr) && IsConnected() && outputFormat_ != qz::OutputFormat::Rgb24)
        hr = qz::BuildTwinType(CMediaType(built), outputFormat_, &built);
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
    CAutoLock threads(&threadLock);
    // One stream per camera: another instance of it streams now, or another
    // program holds it. Hosts tell the user the device is in use, as for a
    // camera class driver.
    if (!device && HeldProduct() != 0) return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    if (device && !ClaimCameraStream(device, this)) return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) {
        if (device) EndCameraStream(device, this);
        return hr;
    }
    streamTime = 0;
    ResetTiming();
    InterlockedExchange(&framesDropped_, 0);
    if (!AdoptStaleConnection()) {
        // Frames of one size under a type of another: not started.
        CBaseOutputPin::Inactive();
        if (device) EndCameraStream(device, this);
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    streaming_ = true;
    if (device) device->SetLinkListener(OnLink, this);
    const VIDEOINFOHEADER* vih = qz::VideoInfo(mt_);
    labelBytes_ =
        vih ? qz::PinImageSize(outputFormat_, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight) : 0;
    if (StartThreads(device != nullptr)) return S_OK;
    EndStream();
    return E_FAIL;
}

void CUSBCameraStream::EndStream() {
    if (!streaming_) return;
    streaming_ = false;
    if (device) {
        device->SetLinkListener(nullptr, nullptr);
        EndCameraStream(device, this);
    }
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
        EndStream();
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

void CUSBCameraStream::ResetTiming() {
    offsetCount_ = 0;
    nextOffset_ = 0;
    stamped_ = false;
    pacer_.Reset();
    deliveryRate_.Reset();
}

REFERENCE_TIME CUSBCameraStream::StreamTimeOf(LONGLONG captured, REFERENCE_TIME referenceNow,
                                              LONGLONG clockNow, REFERENCE_TIME startTime) {
    const LONGLONG offset = referenceNow - clockNow;
    LONGLONG largest = offset;
    bool jumped = false;
    for (int k = 0; k < offsetCount_; ++k) {
        if (offsets_[k] - offset > kOffsetJump || offset - offsets_[k] > kOffsetJump) jumped = true;
        if (offsets_[k] > largest) largest = offsets_[k];
    }
    if (jumped) {
        offsetCount_ = 0;
        nextOffset_ = 0;
        largest = offset;
    }
    offsets_[nextOffset_] = offset;
    nextOffset_ = (nextOffset_ + 1) % kOffsets;
    if (offsetCount_ < kOffsets) ++offsetCount_;

    REFERENCE_TIME start = captured + largest - startTime;
    if (start < 0) {
        // Before the start time: a frame of the continuous stream is not
        // delivered, so it orders nothing. A triggered frame was asked for
        // (a host triggers as soon as Run returns, before the graph's start):
        // it goes out at the start.
        if (paced_) return start;
        start = 0;
    }
    // Capture order is stream order.
    if (stamped_ && start <= lastStart_) start = lastStart_ + 1;
    stamped_ = true;
    lastStart_ = start;
    return start;
}

IMediaSample* CUSBCameraStream::TakeSample(SampleClock* clock) {
    // While the graph runs with a clock, the frame is placed on it; paused or
    // without a clock there is no stream time. The stream time is read
    // before the capture clock: a delay between the two readings can only
    // make the offset smaller, which the largest of the readings outweighs.
    clock->streamNow = 0;
    clock->timed = filter->StateUnlocked() == State_Running &&
                   SUCCEEDED(filter->StreamTime(&clock->streamNow));
    clock->clockNow = qz::CaptureClockNow();
    clock->startTime = clock->timed ? filter->StartTime() : 0;

    IMediaSample* sample = nullptr;
    while (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT))) {
        Sleep(1);
        if (ShouldStop()) return nullptr;
    }
    if (announce_) {
        // The first sample of a new frame size tells the peer its type.
        sample->SetMediaType(&announced_);
        announce_ = false;
    }
    return sample;
}

void CUSBCameraStream::SendSample(IMediaSample* sample, LONG length, LONGLONG captured,
                                  const SampleClock& clock) {
    sample->SetActualDataLength(length);
    if (clock.timed) {
        REFERENCE_TIME start = StreamTimeOf(captured, clock.streamNow + clock.startTime,
                                            clock.clockNow, clock.startTime);
        if (start < 0) {
            // Captured before the graph's start time: hosts read sample times
            // as unsigned, so such a frame would be stamped far ahead. It was
            // measured for the automatic steps; it is not delivered. A type
            // it was to carry goes with the next sample.
            AM_MEDIA_TYPE* carried = nullptr;
            if (sample->GetMediaType(&carried) == S_OK && carried) {
                DeleteMediaType(carried);
                announce_ = true;
            }
            sample->Release();
            return;
        }
        REFERENCE_TIME end = start + FrameInterval();
        sample->SetTime(&start, &end);
    }
    InterlockedIncrement(&framesDelivered);
    Deliver(sample);
    sample->Release();
    deliveryRate_.Add(SteadyTime());
    // Streaming has resumed once a frame of the returned camera went out.
    if (InterlockedCompareExchange(&linkState_, kLinkUp, kLinkBack) == kLinkBack) NotifyLink(1);
}

void CUSBCameraStream::DeliverBlackFrame(LONGLONG captured) {
    SampleClock clock;
    IMediaSample* sample = TakeSample(&clock);
    if (!sample) return;
    BYTE* data = nullptr;
    LONG size = sample->GetSize();
    if (FAILED(sample->GetPointer(&data)) || !data || size < 0) size = 0;
    LONG length = 0;
    if (size > 0) {
        std::memset(data, 0, static_cast<size_t>(size));
        length = labelBytes_ > 0 && labelBytes_ < size ? labelBytes_ : size;
        // Black RGB32 pixels are opaque, as every other frame's.
        if (outputFormat_ == qz::OutputFormat::Rgb32)
            for (LONG i = 3; i < length; i += 4) data[i] = 0xFF;
    }
    SendSample(sample, length, captured, clock);
}

bool CUSBCameraStream::OffersGrey() { return device && device->IsMonochrome() != 0; }

HRESULT CUSBCameraStream::OfferedType(int position, CMediaType* mt) {
    // The current type in RGB24, then its RGB32 twin, then on a monochrome
    // camera its 8-bit grey one.
    const int count = OffersGrey() ? 3 : 2;
    if (position >= count) return VFW_S_NO_MORE_ITEMS;
    CMediaType rgb24;
    HRESULT hr = qz::BuildRgb24Origin(mt_, &rgb24);
    if (FAILED(hr)) return hr;
    if (position == 0) return mt->Set(rgb24);
    return qz::BuildTwinType(rgb24,
                             position == 1 ? qz::OutputFormat::Rgb32 : qz::OutputFormat::Grey8, mt);
}

HRESULT CUSBCameraStream::CheckMediaType(const CMediaType* mt) {
    if (!mt) return E_POINTER;
    CAutoLock lock(lock_);
    // With a camera only its current type, and before a connection the
    // twins: the frames have that size, and a connection keeps its format.
    if (device) {
        if (IsConnected()) return *mt == mt_ ? S_OK : E_INVALIDARG;
        CMediaType offered;
        for (int position = 0; OfferedType(position, &offered) == S_OK; ++position)
            if (*mt == offered) return S_OK;
        return E_INVALIDARG;
    }
    // Hosts offer types without a format block; only a complete video header
    // of the pin's formats can drive the buffers and the frame copy.
    return qz::IsUsablePinType(*mt, false) ? S_OK : E_INVALIDARG;
}

HRESULT CUSBCameraStream::GetMediaType(int position, CMediaType* mt) {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    CAutoLock lock(lock_);
    if (!device && !IsConnected()) {
        HRESULT hr = GetCurrentMediaType();
        if (FAILED(hr)) return hr;
    }
    return OfferedType(position, mt);
}

HRESULT CUSBCameraStream::DecideBufferSize(IMemAllocator* allocator,
                                           ALLOCATOR_PROPERTIES* request) {
    if (!allocator || !request) return E_POINTER;
    CAutoLock lock(lock_);
    const VIDEOINFOHEADER* vih = qz::VideoInfo(mt_);
    if (!vih) return E_UNEXPECTED;
    // The frame needs its padded rows whatever the header's biSizeImage says.
    LONG needed = qz::PinImageSize(outputFormat_, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight);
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
        staleConnection_ = false;
        qz::OutputFormat format = qz::OutputFormat::Rgb24;
        outputFormat_ = qz::PinFormatOf(mt_.subtype, &format) ? format : qz::OutputFormat::Rgb24;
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
    // The stream keeps the connection's frame interval when the new size
    // runs at it, else the new size's own.
    const VIDEOINFOHEADER* now = qz::VideoInfo(mt_);
    LONGLONG interval = now ? now->AvgTimePerFrame : 0;
    if (!qz::IsHonouredInterval(interval, width, height))
        interval = qz::NominalFrameInterval(width, height);
    if (FAILED(qz::BuildRgb24Type(type, width, height, interval))) return SizeChange::Refused;
    // The connection's format stays: a twin's new size in the twin.
    if (outputFormat_ != qz::OutputFormat::Rgb24 &&
        FAILED(qz::BuildTwinType(CMediaType(*type), outputFormat_, type)))
        return SizeChange::Refused;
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
    labelBytes_ =
        vih ? qz::PinImageSize(outputFormat_, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight) : 0;
    if (vih) InterlockedExchange64(&avgTimePerFrame_, vih->AvgTimePerFrame);
    announce_ = true;
}

void CUSBCameraStream::ApplySizeChange(SizeChange plan, const CMediaType& type) {
    if (plan == SizeChange::Refused || plan == SizeChange::Unchanged) return;
    CAutoLock lock(lock_);
    if (plan == SizeChange::Live) {
        if (SUCCEEDED(mt_.Set(type))) frameSize = static_cast<int>(type.lSampleSize);
        return;
    }
    GetCurrentMediaType();
    if (plan == SizeChange::Reconnect && IsConnected()) staleConnection_ = true;
}

void CUSBCameraStream::ReconnectAfter(SizeChange plan) {
    if (plan != SizeChange::Reconnect) return;
    // Reconnect disconnects the pin, which takes the state lock itself.
    IFilterGraph* graph = filter->GetFilterGraph();
    if (IsConnected() && graph) graph->Reconnect(static_cast<IPin*>(this));
}

bool CUSBCameraStream::AdoptStaleConnection() {
    if (!staleConnection_) return true;
    // The graph ran before it reconnected the pin: the pin's type (the
    // source's) goes out live when the peer and its buffers take it, as a
    // change while running would.
    // Only a type of the format the frames are made in.
    qz::OutputFormat format = qz::OutputFormat::Rgb24;
    if (!qz::PinFormatOf(mt_.subtype, &format) || format != outputFormat_) return false;
    if (!connected_ || connected_->QueryAccept(&mt_) != S_OK) return false;
    ALLOCATOR_PROPERTIES props = {};
    if (!allocator_ || FAILED(allocator_->GetProperties(&props)) ||
        props.cbBuffer < static_cast<long>(mt_.lSampleSize))
        return false;
    AnnounceType(mt_);
    staleConnection_ = false;
    return true;
}

HRESULT CUSBCameraStream::BreakConnect() {
    HRESULT hr = CBaseOutputPin::BreakConnect();
    staleConnection_ = false;
    // Unconnected, the pin's type is the source's own again, in RGB24.
    outputFormat_ = qz::OutputFormat::Rgb24;
    GetCurrentMediaType();
    return hr;
}
