#pragma once
// The graph behind `qzcapture preview`: the capture pin connected straight to
// the standard Video Renderer, whose window is placed in a window of ours.
#include <windows.h>
#include <dshow.h>

#include <functional>
#include <string>
#include <vector>

#include "com_ptr.h"

struct VideoSize {
    int width = 0;
    int height = 0;
    bool operator==(const VideoSize& o) const { return width == o.width && height == o.height; }
    bool operator!=(const VideoSize& o) const { return !(*this == o); }
};

class PreviewGraph {
  public:
    PreviewGraph() = default;
    PreviewGraph(const PreviewGraph&) = delete;
    PreviewGraph& operator=(const PreviewGraph&) = delete;
    ~PreviewGraph() { Release(); }

    // Puts the source and a Video Renderer into a new graph and connects the
    // capture pin to the renderer; the renderer's window becomes a child of
    // owner, hidden until Place. The graph is stopped afterwards.
    HRESULT Build(IBaseFilter* source, HWND owner, std::wstring& error);
    HRESULT Run();
    HRESULT Stop();
    // Stops the graph, lets go of the renderer's window and of every filter.
    void Release();
    bool Built() const { return static_cast<bool>(graph_); }

    // Moves the renderer's window to rect (the owner's client coordinates)
    // and shows it.
    void Place(const RECT& rect);

    // The frame size the renderer draws (its connection type) and the one
    // the capture pin delivers now (the pin's connection type, which follows
    // a camera switch or a resolution change while the graph runs).
    VideoSize RendererSize() const;
    VideoSize SourceSize() const;
    // Connects the pin to the renderer again with the pin's current type,
    // and runs the graph again when it was running.
    HRESULT Reconnect();
    // Makes a change of the source's frame size (a camera switch, a new
    // resolution) with the pin let go of: the graph stopped and the pin
    // disconnected, then connected again in the pin's new type and run again
    // when it was running. A pin streaming into the renderer's buffers cannot
    // grow its frames beyond them; a new connection brings buffers and a type
    // of the new size. The result is the change's, or the reconnection's
    // failure after a change that worked.
    HRESULT ChangeSource(const std::function<HRESULT()>& change);

    // The picture the renderer shows, as a bottom-up 24-bit image (rows
    // padded to 4 bytes): the graph is paused for the read and run again.
    HRESULT CurrentImage(VideoSize& size, std::vector<unsigned char>& pixels);

    // The pin's counters (IAMDroppedFrames); false when it has none.
    bool Counters(long& delivered, long& dropped) const;

    // Graph events are posted to window as message.
    HRESULT NotifyEventsTo(HWND window, UINT message);
    // Takes the next graph event; false when none is waiting.
    bool NextEvent(long& code, LONG_PTR& param1, LONG_PTR& param2);

  private:
    HRESULT Connect();

    ComPtr<IGraphBuilder> graph_;
    ComPtr<IMediaControl> control_;
    ComPtr<IMediaEventEx> events_;
    ComPtr<IBaseFilter> source_, renderer_;
    ComPtr<IPin> output_, input_;
    ComPtr<IVideoWindow> window_;
    ComPtr<IBasicVideo> video_;
    ComPtr<IAMDroppedFrames> counters_;
    bool running_ = false;
};
