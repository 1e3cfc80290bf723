// The thread-owning output pin: runs the camera's acquisition and processing
// loops and delivers each converted frame downstream; without a camera it
// delivers black frames.
#pragma once

#include <windows.h>
#include <strmif.h>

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
    // Copies one frame (null: black) into a sample, stamps it and delivers
    // it. frameBytes bounds the copy.
    void DeliverFrame(const BYTE* frame, LONG frameBytes);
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

    CUSBCameraSource* filter;
    IDevice* device = nullptr;
    REFERENCE_TIME streamTime = 0;
    volatile LONG framesDelivered = 0;
    int frameSize = 0;

  private:
    // Stream times of the last frames, for the frame interval.
    static constexpr int kTimingFrames = 8;
    REFERENCE_TIME frameTimes_[kTimingFrames] = {};
    int timedFrames_ = 0;
    // Bytes of the camera's frame, fixed when the processing thread starts.
    LONG frameBytes_ = 0;
    // AvgTimePerFrame of the current type, readable by the processing thread
    // while a host thread rebuilds the type.
    volatile LONGLONG avgTimePerFrame_ = 0;
    qz::FrameRateMeter deliveryRate_;
    CCritSec deviceLock_;
};
