// The thread-owning output pin: runs the camera's acquisition and processing
// loops and delivers each converted frame downstream; without a camera it
// delivers black frames.
#pragma once

#include <windows.h>
#include <strmif.h>

#include "device/frame_pacer.h"
#include "device/frame_rates.h"
#include "device/idevice.h"
#include "dshow/base_pin.h"
#include "pin/device_thread.h"

class CUSBCameraSource;

class CUSBCameraStream : public CDeviceThread, public CBaseOutputPin {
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

    // The frame callback that the camera's processing loop calls.
    static int OnFrame(const u8* bgrFrame, void* context);

    // The camera with one reference added for the caller, or null.
    IDevice* AcquireDevice();

    LONG FramesDelivered() const {
        return InterlockedCompareExchange(const_cast<volatile LONG*>(&framesDelivered), 0, 0);
    }
    int FrameSize() const { return frameSize; }
    // Mean interval (100 ns) of the frames delivered lately; 0 before two.
    LONGLONG MeasuredFrameInterval() const { return deliveryRate_.Interval(); }

  protected:
    // Current frame size of the source: the camera's, or 800 x 600.
    virtual void SourceFrameSize(LONG* width, LONG* height);
    // Copies one frame (null: black) into a sample, stamps it with the
    // moment it was captured (qz::CaptureClockNow units) and delivers it.
    // frameBytes bounds the copy.
    void DeliverFrame(const BYTE* frame, LONG frameBytes, LONGLONG captured);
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
    // Replaces the camera (threads stopped); the old one is released.
    void ReplaceDevice(IDevice* replacement);
    // Runs a change of the camera with the capture threads stopped, and
    // restarts them when they were running. Takes no filter lock.
    template <class Change>
    int WithThreadsStopped(Change change) {
        CAutoLock lock(&threadLock);
        bool running = threadCount != 0;
        if (running) StopThreads();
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
    // The stream time of a frame captured at `captured`, from readings of
    // the graph's reference time and of the capture clock taken together.
    REFERENCE_TIME StreamTimeOf(LONGLONG captured, REFERENCE_TIME referenceNow, LONGLONG clockNow,
                                REFERENCE_TIME startTime);
    // Waits until the capture clock reaches `until`; false when asked to stop.
    bool WaitUntil(LONGLONG until);
    // Delivers black frames at the connection's interval until asked to stop.
    void DeliverBlackFrames();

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
    // Bytes of the camera's frame, fixed when the processing thread starts.
    LONG frameBytes_ = 0;
    // AvgTimePerFrame of the current type, readable by the processing thread
    // while a host thread rebuilds the type.
    volatile LONGLONG avgTimePerFrame_ = 0;
    qz::FrameRateMeter deliveryRate_;
    CCritSec deviceLock_;
};
