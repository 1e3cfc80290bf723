/*
 * Shows the filter's picture in a window with a status line below it and, on request, a property
 * frame beside it. Run creates the window, starts the graph and pumps messages; WindowProc passes
 * them to Handle, where timers drive the status line, the following of size changes, snapshots and
 * the search for the frame. Layout scales the picture by shown_, so code that changes shown_ has
 * to lay out again. While the property frame is open its modal loop dispatches these messages from
 * inside ShowPages, so Close then just sets closing_ and is called again once the frame has gone.
 */
#include "preview_window.h"

#include <olectl.h>

#include <cstdio>
#include <vector>

#include "bmp_file.h"
#include "capture_host.h"
#include "preview_pages.h"

namespace {

// Must differ from kPreviewSnapshotMessage, which is WM_APP + 2 and reaches the same window.
constexpr UINT kGraphEventMessage = WM_APP + 1;
constexpr UINT_PTR kStatusTimer = 1;    // the status line, once a second
constexpr UINT_PTR kSizeTimer = 2;      // a new frame size from the pin
constexpr UINT_PTR kEndTimer = 3;       // --seconds
constexpr UINT_PTR kSnapshotTimer = 4;  // a requested snapshot waits for its frame
constexpr UINT_PTR kFrameTimer = 5;     // the property frame is looked for until it is up
// Frames after a snapshot request until the one it shows: the frame being
// converted at the request may have been made before it.
constexpr long kSnapshotFrames = 3;
// Room beside the preview for the property frame.
constexpr int kFrameRoom = 360;

// The property frame: a shown dialog window of this thread besides the
// preview. The frame is owned by the preview where the system honours the
// owner given to it (Wine's has none).
struct FrameSearch {
    HWND preview;
    HWND found;
};
// Called by EnumThreadWindows for the thread's windows: TRUE goes on to the next one, FALSE stops
// at the first match. #32770 is the system's class for dialogs; a longer name cut to the buffer
// cannot equal it.
BOOL CALLBACK TakeFrame(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<FrameSearch*>(param);
    wchar_t name[16] = {};
    GetClassNameW(hwnd, name, 16);
    if (hwnd == search->preview || !IsWindowVisible(hwnd) || lstrcmpW(name, L"#32770") != 0)
        return TRUE;
    search->found = hwnd;
    return FALSE;
}

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) /
           static_cast<double>(frequency.QuadPart);
}

}  // namespace

// The filter is kept as a bare pointer without a reference and the settings as a reference, so
// both must outlive this object. The options are copied.
PreviewWindow::PreviewWindow(IBaseFilter* filter, CameraSettings& settings,
                             const PreviewOptions& options)
    : filter_(filter), settings_(settings), options_(options) {}

PreviewWindow::~PreviewWindow() {
    // The graph was built on the window, so it goes first. WM_DESTROY releases it again, as it
    // does after Close, so PreviewGraph::Release has to stand repeated calls.
    graph_.Release();
    if (hwnd_) DestroyWindow(hwnd_);
}

bool PreviewWindow::CameraOpen() {
    std::wstring model, serial;
    int address = 0;
    // Filled into locals first: when the camera does not answer, model_ and serial_ keep their
    // last values and the status line can still name it.
    if (FAILED(settings_.Describe(model, serial, address))) return false;
    model_ = model;
    serial_ = serial;
    return true;
}

HRESULT PreviewWindow::Run(std::wstring& error) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = kPreviewClass;
    // A class left registered by an earlier Run in this process is used again.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return error = L"cannot register the preview window class",
               HRESULT_FROM_WIN32(GetLastError());
    camera_ = CameraOpen();
    const std::wstring title = camera_ ? L"QZ USB Camera - " + model_ + L" " + serial_
                                       : std::wstring(L"QZ USB Camera - no camera");
    // WindowProc receives this pointer in WM_NCCREATE and sets hwnd_ from it, before
    // CreateWindowExW returns. Messages handled during creation can therefore use hwnd_, but
    // statusLine_ is still null then.
    hwnd_ = CreateWindowExW(0, kPreviewClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                            CW_USEDEFAULT, CW_USEDEFAULT, 640, 480, nullptr, nullptr, wc.hInstance,
                            this);
    if (!hwnd_)
        return error = L"cannot create the preview window", HRESULT_FROM_WIN32(GetLastError());
    statusLine_ = CreateWindowExW(
        0, L"Static", L"", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, 0, 0, 0,
        hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kPreviewStatusId)), wc.hInstance,
        nullptr);
    const HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    SendMessageW(statusLine_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    {
        // The line's height follows its font: a text height of 13 gives 19 with the margin.
        // PlaceWindow and Layout both subtract it, so it must be known before they run.
        HDC dc = GetDC(statusLine_);
        const HGDIOBJ old = SelectObject(dc, font);
        TEXTMETRICW tm = {};
        GetTextMetricsW(dc, &tm);
        SelectObject(dc, old);
        ReleaseDC(statusLine_, dc);
        statusHeight_ = tm.tmHeight + 6;
    }

    // camera_ is set once per Run. Without a camera no graph is built, and the window shows a text
    // until it is closed.
    if (camera_) {
        const HRESULT hr = StartGraph(error);
        if (FAILED(hr)) {
            DestroyWindow(hwnd_);
            hwnd_ = nullptr;
            return hr;
        }
    }
    // Comes after StartGraph because the window is sized from shown_, which is read from the
    // renderer there.
    PlaceWindow();
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    UpdateStatus();
    SetTimer(hwnd_, kStatusTimer, 1000, nullptr);
    SetTimer(hwnd_, kSizeTimer, 200, nullptr);
    // SetTimer takes milliseconds: 2.5 seconds become 2500.
    if (options_.seconds > 0)
        SetTimer(hwnd_, kEndTimer, static_cast<UINT>(options_.seconds * 1000), nullptr);

    // Returns when the property frame is closed. The timers are set before it so that they tick
    // inside the frame's modal loop. If closing was asked for meanwhile, closing_ is set and the
    // close is completed here.
    if (options_.pages != PreviewOptions::Pages::None) ShowPages();
    if (closing_) Close();
    MSG msg;
    // hwnd_ is null once the window is destroyed, which may already have happened above.
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
    while (hwnd_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return S_OK;
}

HRESULT PreviewWindow::StartGraph(std::wstring& error) {
    HRESULT hr = graph_.Build(filter_, hwnd_, error);
    if (SUCCEEDED(hr)) hr = graph_.NotifyEventsTo(hwnd_, kGraphEventMessage);
    if (SUCCEEDED(hr)) {
        hr = graph_.Run();
        if (FAILED(hr)) error = L"the preview graph does not run";
    }
    shown_ = graph_.RendererSize();
    return hr;
}

// Large enough to see, small enough to leave room for the property frame.
void PreviewWindow::PlaceWindow() {
    RECT work = {0, 0, 1024, 768};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const VideoSize video = shown_.width > 0 ? shown_ : VideoSize{800, 600};
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
    // Adjusting an empty rectangle leaves just the borders and the caption: {-8, -31, 8, 8} means
    // 16 by 39 around the client area.
    RECT chrome = {0, 0, 0, 0};
    AdjustWindowRect(&chrome, style, FALSE);
    const int chromeW = chrome.right - chrome.left,
              chromeH = chrome.bottom - chrome.top + statusHeight_;
    const int room = options_.pages != PreviewOptions::Pages::None ? kFrameRoom : 0;
    const double availW = (work.right - work.left) - room - chromeW;
    const double availH = (work.bottom - work.top) - chromeH;
    // The picture is shrunk but not enlarged, and the height is tested with the scale the width
    // has left. If 1544 x 1000 is available, a 1600 x 1250 picture gets 0.965 for its width, then
    // 1000 / 1250 = 0.8 for its height, and ends as 1280 x 1000.
    double scale = 1.0;
    if (video.width * scale > availW) scale = availW / video.width;
    if (video.height * scale > availH) scale = availH / video.height;
    // Borders and frame room can exceed a small work area; the window then still gets a positive
    // size.
    if (scale <= 0) scale = 0.25;
    const int w = static_cast<int>(video.width * scale) + chromeW;
    const int h = static_cast<int>(video.height * scale) + chromeH;
    SetWindowPos(hwnd_, nullptr, work.left, work.top, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    // SetWindowPos sends no WM_SIZE when the size stays the same, so the children are placed
    // explicitly.
    Layout();
}

// The picture keeps its aspect, centred in the space above the status line.
void PreviewWindow::Layout() {
    RECT client = {};
    GetClientRect(hwnd_, &client);
    // A client area lower than the status line, as in a minimized window, would give a negative
    // top.
    const int statusTop = client.bottom > statusHeight_ ? client.bottom - statusHeight_ : 0;
    MoveWindow(statusLine_, 0, statusTop, client.right, client.bottom - statusTop, TRUE);
    // Also keeps a zero size away from the divisions below.
    if (!graph_.Built() || shown_.width <= 0 || shown_.height <= 0) {
        InvalidateRect(hwnd_, nullptr, TRUE);
        return;
    }
    const int areaW = client.right, areaH = statusTop;
    // Fits the width first, then the height if that is too tall. For a 1600 x 1200 picture in an
    // 800 x 500 area, h = 600 is too much, so h = 500 and w = 666, with the left edge at 67.
    // Multiplying before dividing keeps the integer result close.
    int w = areaW, h = areaW * shown_.height / shown_.width;
    if (h > areaH) {
        h = areaH;
        w = areaH * shown_.width / shown_.height;
    }
    RECT video = {(areaW - w) / 2, (areaH - h) / 2, 0, 0};
    video.right = video.left + w;
    video.bottom = video.top + h;
    graph_.Place(video);
    InvalidateRect(hwnd_, nullptr, TRUE);
}

// Runs once a second, and also after a size change, a device event and before closing, so the
// readings are not evenly spaced.
void PreviewWindow::UpdateStatus() {
    std::wstring text;
    if (!camera_) {
        text = L"no camera";
    } else {
        // The camera may have been switched from the device page.
        const std::wstring model = model_, serial = serial_;
        if (CameraOpen() && (model != model_ || serial != serial_))
            SetWindowTextW(hwnd_, (L"QZ USB Camera - " + model_ + L" " + serial_).c_str());
        long delivered = 0, dropped = 0;
        const bool counted = graph_.Counters(delivered, dropped);
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        // The stream started again (a reconnection): the count starts from 0.
        if (counted && !readings_.empty() && delivered < readings_.back().delivered)
            readings_.clear();
        // Measured from a frame on: the second in which the stream started
        // would count too few.
        if (counted && delivered > 0) {
            // Four readings span about three seconds. Counts of 100, 130, 160 and 190 a second
            // apart give 90 / 3 = 30.0 fps. The oldest is dropped first, which lets the rate
            // follow a new exposure within a few seconds.
            readings_.push_back({delivered, now});
            if (readings_.size() > kRateReadings) readings_.erase(readings_.begin());
        }
        // -1 stands for an unknown rate and is shown as dashes. Readings 0.2 seconds apart or
        // less, from an extra call, would give a wild figure.
        fps_ = -1;
        if (readings_.size() >= 2) {
            const double s = Seconds(readings_.front().time, readings_.back().time);
            if (s > 0.2) fps_ = (readings_.back().delivered - readings_.front().delivered) / s;
        }
        wchar_t line[512];
        const VideoSize size = graph_.SourceSize();
        wchar_t rate[32] = L"-- fps";
        if (fps_ >= 0) std::swprintf(rate, 32, L"%.1f fps", fps_);
        std::swprintf(line, 512, L"%ls  serial %ls  |  %d x %d  |  %ls  |  %ld dropped  |  %ls%ls",
                      model_.c_str(), serial_.c_str(), size.width, size.height, rate,
                      counted ? dropped : 0L,
                      settings_.Values({L"exposure", L"gains", L"monogain"}).c_str(),
                      cameraLost_ ? L"  |  the camera is gone" : L"");
        text = line;
    }
    // An unchanged text is not set again, which spares the control a needless redraw.
    if (text != status_) {
        status_ = text;
        SetWindowTextW(statusLine_, status_.c_str());
    }
}

// A size change made on the pin past the pages' object (which reconnects
// the pin itself) goes out live while the graph runs: the first sample of
// the new size carries the new type. A renderer that keeps its first type
// (Wine's) would draw the new frames into the old picture: then the graph is
// connected again with the new type.
void PreviewWindow::FollowSourceSize() {
    if (!graph_.Built()) return;
    const VideoSize source = graph_.SourceSize();
    VideoSize renderer = graph_.RendererSize();
    // The renderer's size is read again after the reconnection instead of being assumed equal to
    // the source's. If they still differ, the next tick of the size timer tries again.
    if (source.width > 0 && source != renderer) {
        graph_.Reconnect();
        renderer = graph_.RendererSize();
    }
    // Tested apart from the reconnection, since a renderer that takes the new type from the live
    // stream changes its size without one.
    if (renderer != shown_) {
        shown_ = renderer;
        Layout();
        UpdateStatus();
    }
}

void PreviewWindow::OnGraphEvents() {
    long code = 0;
    LONG_PTR param1 = 0, param2 = 0;
    // One message can stand for several queued events, so they are taken until none is left.
    while (graph_.NextEvent(code, param1, param2)) {
        if (code == EC_DEVICE_LOST) {
            // For EC_DEVICE_LOST a second parameter of 0 means removed and 1 means available
            // again, so the notice goes away when the device returns.
            cameraLost_ = param2 == 0;
            UpdateStatus();
        }
    }
}

// The frame runs its own modal loop on this thread, which keeps serving the
// preview window; the frame disables its owner, which is enabled again once
// the frame is up, so that the preview can still be moved, resized and
// closed.
void PreviewWindow::ShowPages() {
    ComPtr<IUnknown> object;
    HRESULT hr;
    if (options_.pages == PreviewOptions::Pages::Pin) {
        ComPtr<IPin> pin;
        hr = FindOutputPin(filter_, pin);
        if (SUCCEEDED(hr)) hr = pin.As(IID_IUnknown, object);
    } else {
        hr = filter_->QueryInterface(IID_IUnknown, object.PutVoid());
    }
    ComPtr<ISpecifyPropertyPages> specify;
    if (SUCCEEDED(hr)) hr = object.As(IID_ISpecifyPropertyPages, specify);
    CAUUID pages = {};
    if (SUCCEEDED(hr)) hr = specify->GetPages(&pages);
    // GetPages allocates the array and the caller frees it. pages starts zeroed, so an earlier
    // failure passes null, which CoTaskMemFree accepts.
    if (FAILED(hr) || pages.cElems == 0) {
        CoTaskMemFree(pages.pElems);
        return;
    }
    // The pin's pages switch cameras and sizes through the preview, which
    // lets go of the pin around the change and shows the new size.
    PinPagesObject* pinObject = nullptr;
    // The lambda uses this window, which is valid until Detach below. Sizes are read back even if
    // the change failed, because the graph may have been connected anew. If Create returns null,
    // the pages get the pin itself.
    if (options_.pages == PreviewOptions::Pages::Pin)
        pinObject = PinPagesObject::Create(object.Get(), [this](const auto& change) {
            const HRESULT changed = graph_.ChangeSource(change);
            shown_ = graph_.RendererSize();
            Layout();
            UpdateStatus();
            return changed;
        });
    // The cast picks one of the object's two IUnknown parts, the same one its QueryInterface
    // returns.
    IUnknown* objects[] = {pinObject ? static_cast<ICameraDeviceFunction*>(pinObject)
                                     : object.Get()};
    pagesOpen_ = true;
    framePlaced_ = false;
    // OleCreatePropertyFrame returns no window handle and blocks until the frame is closed, so a
    // timer ticking in its modal loop has to find the frame.
    SetTimer(hwnd_, kFrameTimer, 20, nullptr);
    OleCreatePropertyFrame(hwnd_, 0, 0, kQzFriendlyName, 1, objects, pages.cElems, pages.pElems, 0,
                           0, nullptr);
    if (pinObject) {
        // Pages may still hold references after this Release. Without Detach, a later change would
        // call the lambda with a window that may no longer exist.
        pinObject->Detach();
        pinObject->Release();
    }
    pagesOpen_ = false;
    frame_ = nullptr;
    // Still running if the frame was never found, for example because it could not be created.
    if (hwnd_) KillTimer(hwnd_, kFrameTimer);
    CoTaskMemFree(pages.pElems);
}

void PreviewWindow::PlaceFrame() {
    if (!frame_ || framePlaced_) return;
    framePlaced_ = true;
    // For a top-level window this sets the owner, which keeps the frame above the preview.
    if (GetWindow(frame_, GW_OWNER) != hwnd_)
        SetWindowLongPtrW(frame_, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(hwnd_));
    EnableWindow(hwnd_, TRUE);
    RECT work = {0, 0, 1024, 768}, preview = {}, frame = {};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(hwnd_, &preview);
    GetWindowRect(frame_, &frame);
    const int w = frame.right - frame.left;
    // Beside the preview if there is room, otherwise moved left over it. With the preview ending
    // at 1300, a frame 400 wide and a work area ending at 1600, x becomes 1200. The left limit is
    // applied last, so a frame wider than the work area loses its right side.
    int x = preview.right;
    if (x + w > work.right) x = work.right - w;
    if (x < work.left) x = work.left;
    SetWindowPos(frame_, nullptr, x, preview.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void PreviewWindow::TakeSnapshot() {
    if (options_.snapshot.empty() || !graph_.Built()) return;
    VideoSize size;
    std::vector<unsigned char> pixels;
    const HRESULT hr = graph_.CurrentImage(size, pixels);
    if (FAILED(hr)) {
        std::fwprintf(stderr, L"qzcapture: no picture from the Video Renderer: %ls\n",
                      HResultText(hr).c_str());
        return;
    }
    // Whole or not at all under the file's name.
    const std::wstring part = options_.snapshot + L".part";
    // The finished file replaces the old one by a rename, so a program waiting for the name does
    // not read half a picture. On failure the partial file is removed and the error goes to
    // stderr; the preview carries on.
    if (!WriteBmp24(part, size.width, size.height, pixels.data(), pixels.size()) ||
        !MoveFileExW(part.c_str(), options_.snapshot.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(part.c_str());
        std::fwprintf(stderr, L"qzcapture: cannot write %ls\n", options_.snapshot.c_str());
    }
}

// The frame goes first: its pages hold the filter.
void PreviewWindow::Close() {
    // The frame's Cancel is posted, so its modal loop can unwind before the window goes. If the
    // frame has not been found yet, the frame timer calls Close again when it is; after ShowPages
    // returns, Run calls it a last time to reach the part below.
    if (pagesOpen_) {
        closing_ = true;
        if (frame_) PostMessageW(frame_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return;
    }
    // The picture and the final counts come from the graph, so both are taken before it is
    // released. Status() still gives that last line after Run.
    TakeSnapshot();
    UpdateStatus();
    graph_.Release();
    DestroyWindow(hwnd_);
}

void PreviewWindow::Paint() {
    PAINTSTRUCT ps;
    // Needed with a camera too, although nothing is drawn then: BeginPaint validates the area, and
    // without it WM_PAINT would keep coming.
    HDC dc = BeginPaint(hwnd_, &ps);
    if (!camera_) {
        RECT area = {};
        GetClientRect(hwnd_, &area);
        area.bottom -= statusHeight_;
        SetTextColor(dc, RGB(255, 255, 255));
        SetBkMode(dc, TRANSPARENT);
        const HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
        const std::wstring text =
            options_.noCamera.empty() ? L"No QZ camera is attached." : options_.noCamera;
        // Centred as a block: measured first, then drawn in the middle.
        RECT block = {area.left + 16, 0, area.right - 16, 0};
        DrawTextW(dc, text.c_str(), -1, &block, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
        const int height = block.bottom - block.top;
        // DT_CALCRECT has changed the rectangle, perhaps to a narrower one, so the full width is
        // restored for centring. A text 32 high in an area of 400 is drawn from 184 to 216.
        block.left = area.left + 16;
        block.right = area.right - 16;
        block.top = (area.bottom - height) / 2;
        block.bottom = block.top + height;
        DrawTextW(dc, text.c_str(), -1, &block, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
        SelectObject(dc, old);
    }
    EndPaint(hwnd_, &ps);
}

LRESULT CALLBACK PreviewWindow::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        auto* self =
            static_cast<PreviewWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<PreviewWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Some messages arrive before WM_NCCREATE, when no object is attached yet.
    if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
    // The window's last message. Clearing hwnd_ ends the loop in Run and keeps the destructor from
    // destroying the window twice.
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    return self->Handle(msg, wParam, lParam);
}

LRESULT PreviewWindow::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_SIZE:
            if (statusLine_) Layout();
            return 0;
        case WM_PAINT:
            Paint();
            return 0;
        case WM_CTLCOLORSTATIC:
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        case WM_TIMER:
            if (wParam == kStatusTimer) {
                UpdateStatus();
            } else if (wParam == kSizeTimer) {
                FollowSourceSize();
            } else if (wParam == kEndTimer) {
                // Window timers repeat, so this one is stopped at its first tick.
                KillTimer(hwnd_, kEndTimer);
                Close();
            } else if (wParam == kFrameTimer) {
                FrameSearch search = {hwnd_, nullptr};
                EnumThreadWindows(GetCurrentThreadId(), TakeFrame,
                                  reinterpret_cast<LPARAM>(&search));
                if (pagesOpen_ && search.found) {
                    KillTimer(hwnd_, kFrameTimer);
                    frame_ = search.found;
                    PlaceFrame();
                    // Closing was asked for before the frame was known; now Close can cancel it.
                    if (closing_) Close();
                }
            } else if (wParam == kSnapshotTimer) {
                long delivered = 0, dropped = 0;
                // Without counters there is nothing to wait for, and the picture is taken at once.
                if (!graph_.Counters(delivered, dropped) || delivered >= snapshotAfter_) {
                    KillTimer(hwnd_, kSnapshotTimer);
                    TakeSnapshot();
                }
            }
            return 0;
        case kPreviewSnapshotMessage: {
            long delivered = 0, dropped = 0;
            if (graph_.Counters(delivered, dropped)) {
                // A request at count 120 waits for 123. Another request during the wait moves the
                // target on and restarts the same timer, so one picture serves both.
                snapshotAfter_ = delivered + kSnapshotFrames;
                SetTimer(hwnd_, kSnapshotTimer, 20, nullptr);
            }
            return 0;
        }
        case kGraphEventMessage:
            OnGraphEvents();
            return 0;
        case WM_CLOSE:
            Close();
            return 0;
        case WM_DESTROY:
            // Reached as well when the window is destroyed without Close, as after a failed
            // StartGraph. Stopping a timer that was not set does no harm.
            for (UINT_PTR t : {kStatusTimer, kSizeTimer, kEndTimer, kSnapshotTimer, kFrameTimer})
                KillTimer(hwnd_, t);
            graph_.Release();
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd_, msg, wParam, lParam);
    }
}
