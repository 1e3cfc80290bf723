#include "preview_graph.h"

#include "capture_host.h"

namespace {

VideoSize ConnectionSize(IPin* pin) {
    VideoSize size;
    AM_MEDIA_TYPE mt = {};
    if (!pin || FAILED(pin->ConnectionMediaType(&mt))) return size;
    if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat &&
        mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
        size.width = vih->bmiHeader.biWidth;
        size.height =
            vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    }
    FreeMediaTypeContents(mt);
    return size;
}

}  // namespace

HRESULT PreviewGraph::Build(IBaseFilter* source, HWND owner, std::wstring& error) {
    Release();
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGraphBuilder, graph_.PutVoid());
    if (FAILED(hr)) return error = L"cannot create a filter graph", hr;
    hr = CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          renderer_.PutVoid());
    if (FAILED(hr)) return error = L"cannot create the Video Renderer", hr;
    source->AddRef();
    *source_.Put() = source;
    if (FAILED(hr = graph_->AddFilter(source, kQzFriendlyName)))
        return error = L"cannot add the camera to the graph", hr;
    if (FAILED(hr = graph_->AddFilter(renderer_.Get(), L"Video Renderer")))
        return error = L"cannot add the Video Renderer to the graph", hr;
    if (FAILED(hr = FindOutputPin(source, output_)))
        return error = L"the filter has no output pin", hr;
    if (FAILED(hr = FindPin(renderer_.Get(), PINDIR_INPUT, input_)))
        return error = L"the Video Renderer has no input pin", hr;
    if (FAILED(hr = Connect()))
        return error = L"cannot connect the camera to the Video Renderer", hr;
    if (FAILED(hr = graph_.As(IID_IMediaControl, control_)) ||
        FAILED(hr = graph_.As(IID_IMediaEventEx, events_)) ||
        FAILED(hr = renderer_.As(IID_IVideoWindow, window_)) ||
        FAILED(hr = renderer_.As(IID_IBasicVideo, video_)))
        return error = L"the graph or the Video Renderer lacks a standard interface", hr;
    output_.As(IID_IAMDroppedFrames, counters_);
    // A live picture without a clock: the renderer draws each frame as it
    // comes instead of holding it to its time stamp, which kept the picture
    // behind the camera and paced it at the nominal frame interval.
    ComPtr<IMediaFilter> timing;
    if (SUCCEEDED(graph_.As(IID_IMediaFilter, timing))) timing->SetSyncSource(nullptr);
    // The renderer's window lives in ours: a child, whose mouse and keyboard
    // messages come to us.
    window_->put_AutoShow(OAFALSE);
    window_->put_Owner(reinterpret_cast<OAHWND>(owner));
    window_->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    window_->put_MessageDrain(reinterpret_cast<OAHWND>(owner));
    return S_OK;
}

HRESULT PreviewGraph::Connect() {
    // Straight from pin to pin in the camera's own type: the renderer draws
    // RGB24, and a converter in between would copy every frame once more.
    HRESULT hr = graph_->ConnectDirect(output_.Get(), input_.Get(), nullptr);
    if (FAILED(hr)) hr = graph_->Connect(output_.Get(), input_.Get());
    return hr;
}

HRESULT PreviewGraph::Run() {
    if (!control_) return E_UNEXPECTED;
    const HRESULT hr = control_->Run();
    running_ = SUCCEEDED(hr);
    return hr;
}

HRESULT PreviewGraph::Stop() {
    running_ = false;
    return control_ ? control_->Stop() : S_OK;
}

void PreviewGraph::Release() {
    if (control_) control_->Stop();
    running_ = false;
    if (events_) events_->SetNotifyWindow(0, 0, 0);
    if (window_) {
        // Out of our window before ours goes.
        window_->put_Visible(OAFALSE);
        window_->put_MessageDrain(0);
        window_->put_Owner(0);
    }
    if (graph_) {
        if (renderer_) graph_->RemoveFilter(renderer_.Get());
        if (source_) graph_->RemoveFilter(source_.Get());
    }
    counters_.Reset();
    video_.Reset();
    window_.Reset();
    input_.Reset();
    output_.Reset();
    events_.Reset();
    control_.Reset();
    renderer_.Reset();
    source_.Reset();
    graph_.Reset();
}

void PreviewGraph::Place(const RECT& rect) {
    if (!window_) return;
    window_->SetWindowPosition(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    window_->put_Visible(OATRUE);
}

VideoSize PreviewGraph::RendererSize() const { return ConnectionSize(input_.Get()); }

VideoSize PreviewGraph::SourceSize() const { return ConnectionSize(output_.Get()); }

HRESULT PreviewGraph::Reconnect() {
    return ChangeSource([] { return S_OK; });
}

HRESULT PreviewGraph::ChangeSource(const std::function<HRESULT()>& change) {
    if (!graph_) return change();
    const bool wasRunning = running_;
    Stop();
    // Unconnected, the pin follows the change on its own: it asks the graph
    // for no reconnection of its own, which would run on a thread of the
    // graph's beside ours.
    graph_->Disconnect(output_.Get());
    graph_->Disconnect(input_.Get());
    const HRESULT changed = change();
    HRESULT hr = Connect();
    if (SUCCEEDED(hr) && wasRunning) hr = Run();
    return FAILED(changed) ? changed : (FAILED(hr) ? hr : changed);
}

HRESULT PreviewGraph::CurrentImage(VideoSize& size, std::vector<unsigned char>& pixels) {
    if (!video_ || !control_) return E_UNEXPECTED;
    const VideoSize shown = RendererSize();
    if (shown.width <= 0 || shown.height <= 0 || shown.width > 65536 || shown.height > 65536)
        return VFW_E_NOT_CONNECTED;
    const bool wasRunning = running_;
    // The renderer hands out its picture only while paused; it keeps the
    // last sample it drew.
    HRESULT hr = control_->Pause();
    OAFilterState state = State_Stopped;
    if (SUCCEEDED(hr)) control_->GetState(2000, &state);
    // Room for the header and four bytes a pixel, whatever the renderer
    // draws: it wants the buffer large enough in the first call.
    const long long bytes = sizeof(BITMAPINFOHEADER) + 1024 + 4LL * shown.width * shown.height;
    std::vector<long> buffer(static_cast<size_t>(bytes / sizeof(long)) + 1);
    long length = static_cast<long>(buffer.size() * sizeof(long));
    // Paused, the renderer shows and holds the next sample that comes: until
    // then it has no picture to give.
    for (int tries = 0; SUCCEEDED(hr); ++tries) {
        length = static_cast<long>(buffer.size() * sizeof(long));
        hr = video_->GetCurrentImage(&length, buffer.data());
        if ((hr != E_UNEXPECTED && hr != E_FAIL) || tries == 200) break;
        hr = S_OK;
        Sleep(10);
    }
    if (wasRunning) Run();
    if (FAILED(hr)) return hr;
    if (length < static_cast<long>(sizeof(BITMAPINFOHEADER))) return E_UNEXPECTED;
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(buffer.data());
    const long width = header->biWidth,
               height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
    if (header->biSize < sizeof(BITMAPINFOHEADER) || header->biBitCount != 24 || width <= 0 ||
        height <= 0 || width > 65536 || height > 65536)
        return E_UNEXPECTED;
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    const size_t imageBytes = stride * static_cast<size_t>(height);
    const size_t offset = header->biSize;
    if (offset + imageBytes > static_cast<size_t>(length)) return E_UNEXPECTED;
    const auto* bits = reinterpret_cast<const unsigned char*>(buffer.data()) + offset;
    pixels.assign(bits, bits + imageBytes);
    size.width = static_cast<int>(width);
    size.height = static_cast<int>(height);
    return S_OK;
}

bool PreviewGraph::Counters(long& delivered, long& dropped) const {
    if (!counters_) return false;
    return SUCCEEDED(counters_->GetNumNotDropped(&delivered)) &&
           SUCCEEDED(counters_->GetNumDropped(&dropped));
}

HRESULT PreviewGraph::NotifyEventsTo(HWND window, UINT message) {
    if (!events_) return E_UNEXPECTED;
    return events_->SetNotifyWindow(reinterpret_cast<OAHWND>(window), message, 0);
}

bool PreviewGraph::NextEvent(long& code, LONG_PTR& param1, LONG_PTR& param2) {
    if (!events_ || events_->GetEvent(&code, &param1, &param2, 0) != S_OK) return false;
    events_->FreeEventParams(code, param1, param2);
    return true;
}
