// The Media Foundation media source of one camera: one video stream of the
// camera's RGB24 frames, live, on the same camera core as the capture filter.
// The camera is opened when the source is made and held until Shutdown: a
// camera in use by the filter (or another source) is refused with
// HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <windows.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <strmif.h>

#include "controls/property_controls.h"
#include "device/acquisition/frame_pacer.h"
#include "device/idevice.h"
#include "imaging/conversion_kernels.h"
#include "device/video_controls.h"
#include "dshow/unknown.h"
#include "mf/mf_library.h"

class CCameraMediaStream;
class CCameraMediaSource;

class CCameraMediaSource : public CUnknown,
                           public IMFMediaSourceEx,
                           public IMFGetService,
                           private IFrameSink {
  public:
    // Opens the camera whose serial text is `serial` (null or empty: the first
    // attached camera) and makes its source on Media Foundation's functions
    // `mf`. HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) when that camera is
    // open elsewhere, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED) when
    // there is none.
    static HRESULT Create(std::shared_ptr<const CMfLibrary> mf, const wchar_t* serial,
                          IMFMediaSource** source);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMFMediaEventGenerator
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override;
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                            const PROPVARIANT* value) override;
    // IMFMediaSource
    STDMETHODIMP GetCharacteristics(DWORD* characteristics) override;
    STDMETHODIMP CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) override;
    STDMETHODIMP Start(IMFPresentationDescriptor* descriptor, const GUID* timeFormat,
                       const PROPVARIANT* startPosition) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Shutdown() override;
    // IMFMediaSourceEx
    STDMETHODIMP GetSourceAttributes(IMFAttributes** attributes) override;
    STDMETHODIMP GetStreamAttributes(DWORD streamId, IMFAttributes** attributes) override;
    STDMETHODIMP SetD3DManager(IUnknown* manager) override;
    // IMFGetService: the standard controls.
    STDMETHODIMP GetService(REFGUID service, REFIID riid, void** ppv) override;

    // From the stream.
    HRESULT RequestSample(IUnknown* token);
    // The camera with a reference added for the caller, or null after Shutdown.
    IDevice* AcquireDevice();
    std::mutex& ControlLock() { return controlLock_; }
    // What the standard property controls reach the source by: its object,
    // and its camera under the control lock (MF_E_SHUTDOWN once shut down).
    IUnknown* ControlsUnknown() { return static_cast<IMFMediaSource*>(this); }
    HRESULT RunControl(const std::function<int(IDevice*)>& op, int* result);

  private:
    CCameraMediaSource(std::shared_ptr<const CMfLibrary> mf, IDevice* device, HRESULT* hr);
    ~CCameraMediaSource() override;
    HRESULT BuildDescriptor();

    enum class State { Stopped, Started, Paused, Shutdown };

    // Capture threads; called with threadMutex_ held and lock_ not.
    void StartThreads();
    void StopThreads();
    // The stream's current media type: its frame size, its interval (the
    // fastest when its rate is none the camera can run at) and its format.
    struct StreamType {
        UINT32 width = 0;
        UINT32 height = 0;
        LONGLONG interval = 0;
        qz::OutputFormat format = qz::OutputFormat::Rgb24;
    };
    // False without a type of ours. Called with lock_ held.
    bool CurrentType(StreamType* current);
    // Makes the camera's frame size width x height through its preset of that
    // size (threads stopped). False when no preset has it or the camera refused.
    bool ApplyFrameSize(UINT32 width, UINT32 height);
    // The stream's current type selects the camera's frame size. Called with
    // threadMutex_ held and lock_ not; restarts the threads when they ran.
    HRESULT FollowCurrentType();

    // The processing thread's frames, converted straight into a sample's
    // buffer in the stream's format.
    bool BeginFrame(i64 captured, FrameTarget* target) override;
    void EndFrame(bool converted) override;
    // The request of the frame begun goes back to the queue.
    void ReturnToken();
    // The camera's link: a lost camera ends the stream with an error.
    static void OnLink(int present, u32 framesLost, void* context);
    void LinkLost();
    void ReleaseTokens();

    const std::shared_ptr<const CMfLibrary> mf_;
    std::mutex lock_;         // state, tokens, timing
    std::mutex threadMutex_;  // start and stop of the capture threads; taken before lock_
    std::mutex controlLock_;  // the controls' camera operations
    State state_ = State::Stopped;
    IDevice* device_ = nullptr;
    IMFMediaEventQueue* queue_ = nullptr;
    IMFPresentationDescriptor* descriptor_ = nullptr;
    IMFAttributes* attributes_ = nullptr;
    CCameraMediaStream* stream_ = nullptr;
    bool streamActive_ = false;     // selected at the last Start
    bool lost_ = false;             // the camera went away: the source has ended
    std::deque<IUnknown*> tokens_;  // requests not yet served; a null entry has no token

    std::thread acquisition_;
    std::thread processing_;
    bool threadsRunning_ = false;
    // The frame size the threads run at, and the interval of the chosen rate.
    UINT32 width_ = 0;
    UINT32 height_ = 0;
    LONGLONG interval_ = 0;
    // Sample times: the capture-clock time at which the presentation was at
    // startPosition_ (moved on by each pause), and the last time stamped.
    LONGLONG startCapture_ = 0;
    LONGLONG startPosition_ = 0;
    LONGLONG pausedAt_ = 0;
    bool stamped_ = false;
    LONGLONG lastTime_ = 0;
    bool discontinuity_ = true;
    qz::OutputFormat format_ = qz::OutputFormat::Rgb24;  // of the stream's type
    // The processing thread's: the pacing to the chosen rate, and the frame
    // between BeginFrame and EndFrame.
    CFramePacer pacer_;
    IMFMediaBuffer* pendingBuffer_ = nullptr;
    IUnknown* pendingToken_ = nullptr;
    LONGLONG pendingCaptured_ = 0;
    LONGLONG pendingInterval_ = 0;
    UINT32 pendingBytes_ = 0;

    // IAMVideoProcAmp and IAMCameraControl of the source, for hosts that
    // look for the camera's standard controls on it.
    CPropertyControls<IAMVideoProcAmp, CCameraMediaSource> procAmp_;
    CPropertyControls<IAMCameraControl, CCameraMediaSource> cameraControl_;
};

class CCameraMediaStream : public CUnknown, public IMFMediaStream {
  public:
    CCameraMediaStream(const CMfLibrary& mf, CCameraMediaSource* source,
                       IMFStreamDescriptor* descriptor, HRESULT* hr);
    ~CCameraMediaStream() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMFMediaEventGenerator
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override;
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                            const PROPVARIANT* value) override;
    // IMFMediaStream
    STDMETHODIMP GetMediaSource(IMFMediaSource** source) override;
    STDMETHODIMP GetStreamDescriptor(IMFStreamDescriptor** descriptor) override;
    STDMETHODIMP RequestSample(IUnknown* token) override;

    // The source lets go of the stream: every later call answers MF_E_SHUTDOWN.
    void Shutdown();
    // Queues an event whose value is an object (a sample).
    HRESULT QueueObject(MediaEventType type, IUnknown* object);

  private:
    std::mutex lock_;
    CCameraMediaSource* source_;  // counted until Shutdown
    IMFStreamDescriptor* descriptor_;
    IMFMediaEventQueue* queue_ = nullptr;
    bool shutdown_ = false;
};
