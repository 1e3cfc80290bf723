#include "frame_grabber.h"

#include <qedit.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bmp_file.h"
#include "capture_host.h"
#include "com_ptr.h"

// qedit.h declares the grabber's interfaces but not these class ids; their
// data is in libstrmiids.
EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

namespace {

using Clock = std::chrono::steady_clock;

// Receives the grabber's buffers on the streaming thread and hands copies to
// a writer thread; waits when the writer falls behind, so every frame taken
// is written.
class FrameSink : public ISampleGrabberCB {
public:
    FrameSink(const GrabOptions& options, int width, int height, long frameBytes)
        : options_(options), width_(width), height_(height), frameBytes_(frameBytes) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ISampleGrabberCB) {
            *out = static_cast<ISampleGrabberCB*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the stack of GrabFrames, which outlasts the graph's use of it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP SampleCB(double, IMediaSample*) override { return E_NOTIMPL; }

    STDMETHODIMP BufferCB(double, BYTE* buffer, long length) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (finished_ || !buffer || length <= 0) return S_OK;
        if (options_.frames > 0 && delivered_ >= options_.frames) return S_OK;
        const auto now = Clock::now();
        if (delivered_ == 0) first_ = now;
        last_ = now;
        ++delivered_;
        MeasureThread();
        if (!options_.outDir.empty()) {
            spaceFree_.wait(lock, [&] { return finished_ || pending_.size() < kMaxPending; });
            if (finished_) return S_OK;
            const long n = length < frameBytes_ ? length : frameBytes_;
            pending_.emplace_back(buffer, buffer + n);
            framePending_.notify_one();
        }
        progress_.notify_all();
        return S_OK;
    }

    void StartWriter() {
        if (options_.outDir.empty()) return;
        writer_ = std::thread([this] { WriteLoop(); });
    }
    // Ends the writer after it wrote what it holds.
    void StopWriter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        framePending_.notify_all();
        spaceFree_.notify_all();
        if (writer_.joinable()) writer_.join();
    }

    // Waits for a change of the frame count or the time-out.
    long WaitForFrames(long seen, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        progress_.wait_for(lock, timeout, [&] { return delivered_ != seen; });
        return delivered_;
    }
    long Delivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }
    long Written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    bool WriteFailed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writeFailed_;
    }
    // CPU time of the delivering thread per frame, first to last frame (the
    // grabber calls back on it, so this is the capture filter's processing
    // plus this callback); negative until two frames came on one thread.
    double ThreadMsPerFrame() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cpuFrames_ < 1) return -1;
        return (cpuLast_ - cpuFirst_) / 1e4 / cpuFrames_;
    }
    double Fps() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (delivered_ < 2) return 0;
        const double s = std::chrono::duration<double>(last_ - first_).count();
        return s > 0 ? (delivered_ - 1) / s : 0;
    }

private:
    static constexpr size_t kMaxPending = 8;

    static unsigned long long ThreadCpu100ns() {
        FILETIME created, exited, kernel, user;
        if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
        auto ticks = [](const FILETIME& t) {
            return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        };
        return ticks(kernel) + ticks(user);
    }
    // Under the lock. A new delivering thread (the stream restarted) starts
    // the measurement again.
    void MeasureThread() {
        const DWORD thread = GetCurrentThreadId();
        const unsigned long long cpu = ThreadCpu100ns();
        if (thread != cpuThread_) {
            cpuThread_ = thread;
            cpuFirst_ = cpuLast_ = cpu;
            cpuFrames_ = 0;
            return;
        }
        cpuLast_ = cpu;
        ++cpuFrames_;
    }

    void WriteLoop() {
        long index = 0;
        for (;;) {
            std::vector<unsigned char> frame;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                framePending_.wait(lock, [&] { return finished_ || !pending_.empty(); });
                if (pending_.empty()) return;  // finished and drained
                frame.swap(pending_.front());
                pending_.pop_front();
            }
            spaceFree_.notify_one();
            wchar_t name[32];
            std::swprintf(name, 32, L"\\frame-%04ld.bmp", ++index);
            const bool ok = WriteBmp24(options_.outDir + name, width_, height_, frame.data(), frame.size());
            std::lock_guard<std::mutex> lock(mutex_);
            if (ok)
                ++written_;
            else
                writeFailed_ = true;
        }
    }

    const GrabOptions& options_;
    const int width_, height_;
    const long frameBytes_;
    std::mutex mutex_;
    std::condition_variable framePending_, spaceFree_, progress_;
    std::deque<std::vector<unsigned char>> pending_;
    std::thread writer_;
    long delivered_ = 0, written_ = 0;
    bool finished_ = false, writeFailed_ = false;
    Clock::time_point first_{}, last_{};
    DWORD cpuThread_ = 0;
    unsigned long long cpuFirst_ = 0, cpuLast_ = 0;
    long cpuFrames_ = 0;
};

// The first unconnected pin of the filter in that direction.
HRESULT FreePin(IBaseFilter* filter, PIN_DIRECTION want, ComPtr<IPin>& pin) {
    ComPtr<IEnumPins> pins;
    HRESULT hr = filter->EnumPins(pins.Put());
    if (FAILED(hr)) return hr;
    ComPtr<IPin> candidate;
    while (pins->Next(1, candidate.Put(), nullptr) == S_OK) {
        PIN_DIRECTION dir;
        ComPtr<IPin> peer;
        if (SUCCEEDED(candidate->QueryDirection(&dir)) && dir == want &&
            candidate->ConnectedTo(peer.Put()) == VFW_E_NOT_CONNECTED) {
            *pin.Put() = candidate.Get();
            candidate.Get()->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

}  // namespace

HRESULT GrabFrames(IGraphBuilder* graph, ICaptureGraphBuilder2* builder, IBaseFilter* source,
                   const GrabOptions& options, GrabResult& result, std::wstring& error) {
    ComPtr<IBaseFilter> grabberFilter, renderer;
    HRESULT hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  grabberFilter.PutVoid());
    if (FAILED(hr)) return error = L"cannot create the SampleGrabber", hr;
    hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          renderer.PutVoid());
    if (FAILED(hr)) return error = L"cannot create the NullRenderer", hr;
    ComPtr<ISampleGrabber> grabber;
    hr = grabberFilter.As(IID_ISampleGrabber, grabber);
    if (FAILED(hr)) return error = L"the SampleGrabber has no ISampleGrabber", hr;

    AM_MEDIA_TYPE want = {};
    want.majortype = MEDIATYPE_Video;
    want.subtype = MEDIASUBTYPE_RGB24;
    want.formattype = FORMAT_VideoInfo;
    grabber->SetMediaType(&want);
    grabber->SetOneShot(FALSE);
    grabber->SetBufferSamples(FALSE);

    if (FAILED(hr = graph->AddFilter(grabberFilter.Get(), L"Sample Grabber")) ||
        FAILED(hr = graph->AddFilter(renderer.Get(), L"Null Renderer")))
        return error = L"cannot add the grabber to the graph", hr;
    // The grabber sits on the capture pin itself: a Smart Tee between them
    // (what RenderStream inserts when the filter has no preview pin) copies
    // every frame once more.
    ComPtr<IPin> capture, grabberIn, grabberOut, rendererIn;
    hr = builder->FindPin(source, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, TRUE, 0,
                          capture.Put());
    if (FAILED(hr)) return error = L"the filter has no free capture pin", hr;
    if (FAILED(hr = FreePin(grabberFilter.Get(), PINDIR_INPUT, grabberIn)) ||
        FAILED(hr = FreePin(grabberFilter.Get(), PINDIR_OUTPUT, grabberOut)) ||
        FAILED(hr = FreePin(renderer.Get(), PINDIR_INPUT, rendererIn)))
        return error = L"the grabber or the renderer has no free pin", hr;
    hr = graph->Connect(capture.Get(), grabberIn.Get());
    if (FAILED(hr)) return error = L"cannot connect the capture pin to the grabber", hr;
    hr = graph->Connect(grabberOut.Get(), rendererIn.Get());
    if (FAILED(hr)) return error = L"cannot connect the grabber to the renderer", hr;

    AM_MEDIA_TYPE got = {};
    hr = grabber->GetConnectedMediaType(&got);
    if (FAILED(hr)) return error = L"no connected media type", hr;
    bool videoInfo = got.formattype == FORMAT_VideoInfo && got.pbFormat && got.cbFormat >= sizeof(VIDEOINFOHEADER);
    if (videoInfo) {
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(got.pbFormat);
        result.width = vih->bmiHeader.biWidth;
        result.height = vih->bmiHeader.biHeight;
        videoInfo = vih->bmiHeader.biBitCount == 24 && result.width > 0 && result.height > 0 &&
                    result.width <= 65536 && result.height <= 65536;
    }
    FreeMediaTypeContents(got);
    if (!videoInfo) return error = L"the connection is not a 24-bit video format", E_UNEXPECTED;
    const long frameBytes = static_cast<long>(((result.width * 3 + 3) & ~3) * static_cast<long long>(result.height));

    FrameSink sink(options, result.width, result.height, frameBytes);
    if (FAILED(hr = grabber->SetCallback(&sink, 1))) return error = L"cannot set the grabber callback", hr;
    sink.StartWriter();

    ComPtr<IMediaControl> control;
    hr = graph->QueryInterface(IID_IMediaControl, control.PutVoid());
    if (SUCCEEDED(hr)) hr = control->Run();
    if (FAILED(hr)) {
        grabber->SetCallback(nullptr, 1);
        sink.StopWriter();
        return error = L"the graph does not run", hr;
    }

    // Wait for the frames or the time; give up when frames stop coming.
    const auto start = Clock::now();
    const auto noFrameLimit = std::chrono::seconds(20);
    auto lastFrame = start;
    long seen = 0;
    for (;;) {
        const long now = sink.WaitForFrames(seen, std::chrono::milliseconds(250));
        const auto t = Clock::now();
        if (now != seen) lastFrame = t;
        seen = now;
        if (options.progress) {
            if (options.frames > 0)
                std::wprintf(L"\rframes %ld/%d, %.1f fps   ", seen, options.frames, sink.Fps());
            else
                std::wprintf(L"\rframes %ld, %.1f fps   ", seen, sink.Fps());
            std::fflush(stdout);
        }
        if (options.frames > 0 && seen >= options.frames) break;
        if (options.until && t == lastFrame && seen > 0 && options.until(seen)) {
            result.finished = true;
            break;
        }
        if (options.seconds > 0 && std::chrono::duration<double>(t - start).count() >= options.seconds) break;
        if (t - lastFrame > noFrameLimit) {
            error = L"no frame arrived for 20 s";
            hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
            break;
        }
    }
    if (options.progress) std::wprintf(L"\n");
    control->Stop();
    grabber->SetCallback(nullptr, 1);
    sink.StopWriter();

    result.delivered = sink.Delivered();
    result.written = sink.Written();
    result.fps = sink.Fps();
    result.threadMsPerFrame = sink.ThreadMsPerFrame();
    ComPtr<IPin> pin;
    ComPtr<IAMDroppedFrames> dropped;
    if (SUCCEEDED(FindOutputPin(source, pin)) && SUCCEEDED(pin.As(IID_IAMDroppedFrames, dropped))) {
        long n = 0;
        if (SUCCEEDED(dropped->GetNumDropped(&n))) result.dropped = n;
    }
    if (SUCCEEDED(hr) && sink.WriteFailed()) {
        error = L"cannot write the frames to " + options.outDir;
        hr = E_FAIL;
    }
    return hr;
}
