#pragma once
// Captures frames through a real graph: capture pin -> SampleGrabber ->
// NullRenderer (connected pin to pin, no Smart Tee), and writes them as BMP files while the graph
// runs.
#include <windows.h>
#include <dshow.h>

#include <functional>
#include <string>

struct GrabOptions {
    int frames = 0;          // stop after this many frames (0: no limit)
    double seconds = 0;      // stop after this time (0: no limit)
    std::wstring outDir;     // empty: frames are counted, not written
    bool progress = false;   // live progress line
    // Asked on the waiting thread whenever frames arrived, with the count so
    // far; true ends the capture.
    std::function<bool(long frames)> until;
};

struct GrabResult {
    long delivered = 0;      // frames that reached the grabber
    long written = 0;        // BMP files written
    long dropped = -1;       // IAMDroppedFrames, -1 when not reported
    double fps = 0;          // delivered frames per second, first to last frame
    double threadMsPerFrame = -1;  // CPU ms per frame of the delivering thread, -1: unknown
    int width = 0;
    int height = 0;
    bool finished = false;  // `until` ended the capture
};

// The filter must already be in the graph that `builder` works on.
HRESULT GrabFrames(IGraphBuilder* graph, ICaptureGraphBuilder2* builder, IBaseFilter* source,
                   const GrabOptions& options, GrabResult& result, std::wstring& error);
