// The thread-owning output pin: runs the camera's acquisition and processing
// loops and delivers each converted frame downstream; without a camera it
// delivers black frames.
#pragma once

#include <windows.h>
#include <strmif.h>

#include "device/acquisition/frame_pacer.h"
#include "device/acquisition/frame_rates.h"
#include "device/idevice.h"
#include "dshow/base_pin.h"
#include "pin/device_thread.h"

class CUSBCameraSource;

class CUSBCameraStream : public CDeviceThread, public CBaseOutputPin, private IFrameSink {
  public:
    CUSBCameraStream(LPCWSTR objectName, HRESULT* hr, CUSBCameraSource* filter, LPCWSTR pinName);
    ~CUSBCameraStream() override;

    LONG ClearStop() override;
    LONG RequestStop() override;
    DWORD AcquisitionThreadProc() override;
    DWORD ProcessingThreadProc() override;
    virtual LONG ShouldStop();
    // Rebuilds the pin's current media type from the current frame size.
    virtual HRESULT GetCurrentMediaType();

    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                              DWORD flags) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    // The connection's type becomes the current one, its frame interval with it.
    HRESULT SetMediaType(const CMediaType* mt) override;
    HRESULT BreakConnect() override;

    // The camera with one reference added for the caller, or null.
    IDevice* AcquireDevice();
    // Without a camera: the product id of the camera that another process
    // holds (the formats are that model's, and Pause or Run fails as for a
    // camera in use), 0 when there is none.
    u16 HeldProduct() const {
        return static_cast<u16>(
            InterlockedCompareExchange(const_cast<volatile LONG*>(&heldProduct_), 0, 0));
    }
    void SetHeldProduct(u16 product) { InterlockedExchange(&heldProduct_, product); }

    LONG FramesDelivered() const {
        return InterlockedCompareExchange(const_cast<volatile LONG*>(&framesDelivered), 0, 0);
    }
    // Frames the camera would have sent while it was away, since the stream
    // started.
    LONG FramesDropped() const {
        return InterlockedCompareExchange(const_cast<volatile LONG*>(&framesDropped_), 0, 0);
    }
    int FrameSize() const { return frameSize; }
    // Mean interval (100 ns) of the frames delivered lately; 0 before two.
    LONGLONG MeasuredFrameInterval() const { return deliveryRate_.Interval(); }

    // How a change of the source's frame size can be made now.
    enum class SizeChange {
        Unconnected,  // the pin's own type follows the source
        Reconnect,    // connected and stopped: the graph reconnects the pin
        Live,         // paused or running: the next sample carries the new type
        Unchanged,    // paused or running, and the frame size stays
        Refused       // paused or running, and the peer or its buffers cannot take it
    };
    // The frame size without a camera.
    static constexpr LONG kNoCameraWidth = 800;
    static constexpr LONG kNoCameraHeight = 600;

  protected:
    // Current frame size of the source: the camera's, or 800 x 600.
    virtual void SourceFrameSize(LONG* width, LONG* height);
    // How the source may change to width x height. Live needs the connected
    // pin to accept the new type (QueryAccept) and the allocator's buffers
    // to hold its frames; *type is then the new connection type. Takes the
    // filter's state lock.
    SizeChange PlanSizeChange(LONG width, LONG height, CMediaType* type);
    // With the threads stopped: the samples from now on are of this type,
    // and the first of them carries it.
    void AnnounceType(const CMediaType& type);
    // After a change planned as given, in the same hold of the state lock
    // as the plan and the change: Live makes type the connection's;
    // otherwise the pin's type is rebuilt from the source, and for Reconnect
    // the connection's type is marked stale until the pin reconnects.
    void ApplySizeChange(SizeChange plan, const CMediaType& type);
    // Then, without the state lock (the graph takes it on its own), asks
    // the graph to reconnect the pin for a Reconnect plan.
    void ReconnectAfter(SizeChange plan);
    // Active with a stale connection: takes the source's type live (the
    // first sample carries it) when the peer accepts it; false when it
    // cannot. State lock held, allocator committed.
    bool AdoptStaleConnection();
    // The clocks read for one sample before it is waited for.
    struct SampleClock {
        bool timed = false;
        REFERENCE_TIME streamNow = 0;
        LONGLONG clockNow = 0;
        REFERENCE_TIME startTime = 0;
    };
    // Reads the clocks and waits for a sample from the allocator, polled so
    // that a stop request is seen within a millisecond even while the
    // downstream holds every buffer; null once asked to stop. The first
    // sample of a new frame size carries its type.
    IMediaSample* TakeSample(SampleClock* clock);
    // Gives the sample `length` bytes of data, stamps it with the moment its
    // frame was captured (qz::CaptureClockNow units), delivers and releases it.
    void SendSample(IMediaSample* sample, LONG length, LONGLONG captured, const SampleClock& clock);
    // A black frame of the size its type says (buffers may be larger).
    void DeliverBlackFrame(LONGLONG captured);
    // The interval at which camera frames are thinned: the one a host asked
    // for in continuous acquisition, 0 (every frame the camera sends)
    // otherwise.
    LONGLONG PacingInterval();
    // The connection's frame interval, or the nominal one when it has none:
    // what a sample's stop time adds to its start and what black frames are
    // paced at.
    LONGLONG FrameInterval();
    // Forgets the frame times measured so far (threads stopped).
    void ResetTiming();
    // Replaces the camera (threads stopped); the old one's share is given
    // back. While the pin streams, the stream's claim moves to the new
    // camera; one that another instance streams is not taken (no camera
    // then).
    void ReplaceDevice(IDevice* replacement);
    // True between a successful Active and Inactive: the pin streams, and
    // holds its camera's stream while it has one.
    bool Streaming() const { return streaming_; }
    // Ends the stream's claim on the camera (threads stopped, threadLock held).
    void EndStream();
    // Stops the capture threads. A renderer downstream keeps the sample it
    // got while paused and returns from Receive only when it runs, stops or
    // flushes: the downstream is flushed around the join so that the
    // processing thread gets out of Deliver. Caller holds threadLock.
    void StopThreadsFlushingDownstream();
    // Runs a change of the camera with the capture threads stopped, and
    // restarts them when they were running. Takes no filter lock.
    template <class Change>
    int WithThreadsStopped(Change change) {
        CAutoLock lock(&threadLock);
        bool running = threadCount != 0;
        if (running) StopThreadsFlushingDownstream();
        int result = change();
        if (running) {
            streamTime = 0;
            ResetTiming();
            StartThreads(device != nullptr);
        }
        return result;
    }
    // GetCurrentMediaType under the filter's state lock.
    HRESULT RebuildMediaType();
    // The frame interval a host asked for through SetFormat; 0 for none, when
    // types carry the nominal interval and the camera is not paced.
    LONGLONG RequestedInterval() const {
        return InterlockedCompareExchange64(const_cast<volatile LONGLONG*>(&requestedInterval_), 0,
                                            0);
    }
    void SetRequestedInterval(LONGLONG interval) {
        InterlockedExchange64(&requestedInterval_, interval);
    }

    CUSBCameraSource* filter;
    IDevice* device = nullptr;
    REFERENCE_TIME streamTime = 0;
    volatile LONG framesDelivered = 0;
    int frameSize = 0;

  private:
    // The camera's link listener: the graph hears EC_DEVICE_LOST with 0
    // when the camera is gone, and with 1 once its frames are delivered
    // again.
    static void OnLink(int present, u32 framesLost, void* context);
    void NotifyLink(LONG present);
    enum : LONG { kLinkUp = 0, kLinkLost = 1, kLinkBack = 2 };
    volatile LONG linkState_ = kLinkUp;
    // Written under threadLock, with the threads stopped.
    bool streaming_ = false;
    volatile LONG heldProduct_ = 0;
    volatile LONG framesDropped_ = 0;

    // The stream time of a frame captured at `captured`, from readings of
    // the graph's reference time and of the capture clock taken together;
    // negative for a continuous frame captured before the graph's start
    // time, the start itself for a triggered one.
    REFERENCE_TIME StreamTimeOf(LONGLONG captured, REFERENCE_TIME referenceNow, LONGLONG clockNow,
                                REFERENCE_TIME startTime);
    // Waits until the capture clock reaches `until`; false when asked to stop.
    bool WaitUntil(LONGLONG until);
    // Delivers black frames at the connection's interval until asked to stop.
    void DeliverBlackFrames();
    // The camera's processing loop converts each admitted frame straight into
    // the sample that is delivered: BeginFrame paces the frame and waits for
    // the sample, EndFrame delivers it (IFrameSink).
    bool BeginFrame(i64 captured, FrameTarget* target) override;
    void EndFrame(bool converted) override;
    // The sample a frame is being converted into, between the two.
    IMediaSample* pending_ = nullptr;
    LONG pendingSize_ = 0;
    LONGLONG pendingCaptured_ = 0;
    SampleClock pendingClock_;

    // Offsets of the graph's reference clock from the capture clock, the
    // last few readings: the reference clock may tick coarsely, and each
    // reading falls short of the true offset by at most one tick, so the
    // largest of them is the offset used.
    static constexpr int kOffsets = 16;
    LONGLONG offsets_[kOffsets] = {};
    int offsetCount_ = 0;
    int nextOffset_ = 0;
    bool stamped_ = false;
    REFERENCE_TIME lastStart_ = 0;
    CFramePacer pacer_;
    bool paced_ = true;  // continuous acquisition, fixed when the threads start
    volatile LONGLONG requestedInterval_ = 0;
    // The position-th type the pin offers (GetMediaType), from the current
    // one; VFW_S_NO_MORE_ITEMS past the last. Caller holds the state lock.
    HRESULT OfferedType(int position, CMediaType* mt);
    // Whether the 8-bit grey twin is offered: on a monochrome camera.
    bool OffersGrey();
    // The layout of the connection's type: the frames are converted into it.
    // Written only while the capture threads are stopped.
    qz::OutputFormat outputFormat_ = qz::OutputFormat::Rgb24;
    // Bytes of the camera's frame, fixed when the processing thread starts.
    LONG frameBytes_ = 0;
    // Samples of the allocator, fixed when the processing thread starts.
    int sampleBuffers_ = 1;
    // Bytes of a frame of the type the samples go under, and the type the
    // next sample carries (a change under a live connection). Written only
    // while the capture threads are stopped.
    LONG labelBytes_ = 0;
    CMediaType announced_;
    bool announce_ = false;
    // Connected and stopped, the source's frame size changed: the
    // connection's type no longer describes the frames until the graph
    // reconnects the pin. Under the state lock.
    bool staleConnection_ = false;
    // AvgTimePerFrame of the current type, readable by the processing thread
    // while a host thread rebuilds the type.
    volatile LONGLONG avgTimePerFrame_ = 0;
    qz::FrameRateMeter deliveryRate_;
    CCritSec deviceLock_;
};
