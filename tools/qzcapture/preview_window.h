#pragma once
// `qzcapture preview`: a window showing the camera's live picture through the
// Video Renderer, with a status line, and the filter's or the pin's property
// frame beside it, so that every change of the settings shows at once.
#include <windows.h>
#include <dshow.h>

#include <string>
#include <vector>

#include "camera_settings.h"
#include "preview_graph.h"

struct PreviewOptions {
    enum class Pages { None, Filter, Pin };
    Pages pages = Pages::None;
    double seconds = 0;     // close by itself after this time (0: when the user closes it)
    std::wstring snapshot;  // BMP file for the picture shown at the end and on request
    std::wstring noCamera;  // what the window says when no camera is open
};

// The preview window's class; its status line is the child control kPreviewStatusId.
inline constexpr wchar_t kPreviewClass[] = L"QZCapturePreview";
inline constexpr int kPreviewStatusId = 100;
// Posted to the preview window: write the picture of a frame made after the
// message into the snapshot file (written whole, under its own name, once the
// frame is shown).
inline constexpr UINT kPreviewSnapshotMessage = WM_APP + 2;

class PreviewWindow {
  public:
    PreviewWindow(IBaseFilter* filter, CameraSettings& settings, const PreviewOptions& options);
    PreviewWindow(const PreviewWindow&) = delete;
    PreviewWindow& operator=(const PreviewWindow&) = delete;
    ~PreviewWindow();

    // Shows the window (and the property frame) and returns when the window
    // was closed; the graph is stopped and the camera let go of by then.
    HRESULT Run(std::wstring& error);
    // The last status line shown.
    const std::wstring& Status() const { return status_; }

  private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);

    bool CameraOpen();
    HRESULT StartGraph(std::wstring& error);
    void PlaceWindow();
    void Layout();
    void UpdateStatus();
    void FollowSourceSize();
    void OnGraphEvents();
    void ShowPages();
    void PlaceFrame();
    void TakeSnapshot();
    void Close();
    void Paint();

    IBaseFilter* filter_;
    CameraSettings& settings_;
    const PreviewOptions options_;
    PreviewGraph graph_;
    HWND hwnd_ = nullptr;
    HWND statusLine_ = nullptr;
    int statusHeight_ = 0;
    bool camera_ = false;
    bool cameraLost_ = false;
    std::wstring model_, serial_, status_;
    VideoSize shown_;
    // Frames per second over the last readings of the pin's count, taken
    // once a second.
    struct Reading {
        long delivered;
        LARGE_INTEGER time;
    };
    static constexpr size_t kRateReadings = 4;
    std::vector<Reading> readings_;
    double fps_ = -1;
    long snapshotAfter_ = -1;  // the pin's count a requested snapshot waits for
    HWND frame_ = nullptr;     // the property frame while it is open
    bool framePlaced_ = false;
    bool pagesOpen_ = false;
    bool closing_ = false;
};
