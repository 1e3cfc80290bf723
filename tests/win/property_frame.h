// Drives the system's OLE property frame as a user would: the frame runs
// modally on a thread of its own, the test finds its windows and talks to
// them with window messages from the test's thread.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <ocidl.h>

namespace qztest {

// The desktop the page tests create their windows on: one of the program's
// own, since the prefix's default desktop may have been started before a
// display was there. Threads that make or look for windows join it.
HDESK PageDesktop();
const std::wstring& PageDesktopName();
bool JoinPageDesktop();

// One window as the test sees it.
struct WindowInfo {
    HWND hwnd = nullptr;
    std::wstring className;
    std::wstring text;
    int id = 0;
    bool visible = false;
    RECT rect = {};  // screen coordinates
};
WindowInfo Describe(HWND hwnd);
std::wstring ClassOf(HWND hwnd);
std::wstring TextOf(HWND hwnd);
// Direct children of parent, in z-order.
std::vector<HWND> ChildrenOf(HWND parent);
// The first window below root (any depth) with this control id, and class
// when one is given.
HWND FindDescendant(HWND root, int id, const wchar_t* className = nullptr);
// Every window below root (any depth) of this class.
std::vector<HWND> FindDescendants(HWND root, const wchar_t* className);
// The window tree below root, one line per window, for failure messages.
std::wstring DumpTree(HWND root);

// Polls (pumping nothing) until done() holds or timeoutMs passed.
template <class Condition>
bool WaitFor(Condition done, DWORD timeoutMs = 10000) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(10);
    }
    return true;
}

class PropertyFrame {
  public:
    PropertyFrame() = default;
    ~PropertyFrame();
    PropertyFrame(const PropertyFrame&) = delete;
    PropertyFrame& operator=(const PropertyFrame&) = delete;

    // Opens the frame for object with the given pages on a thread of its
    // own and waits until the frame's window exists and a page dialog is
    // shown in it. False when that does not happen in time.
    bool Open(IUnknown* object, const std::vector<CLSID>& pages, DWORD timeoutMs = 30000);
    // Opens the frame for the pages that object lists itself.
    bool OpenFor(IUnknown* object, DWORD timeoutMs = 30000);

    HWND Frame() const { return frame_; }
    // The frame's tab control, or null.
    HWND Tabs() const;
    // The frame's page dialog with this control id (102 ...) or, with 0,
    // the dialog window of the page shown now; null when there is none.
    HWND Page(int dialogId = 0) const;
    // Switches to tab index as a click on the tab would, and waits until
    // that page's dialog is shown.
    bool SelectTab(int index, DWORD timeoutMs = 10000);
    // Closes the frame with its Cancel (as the window manager's close box
    // would) and waits for OleCreatePropertyFrame to return; its result.
    HRESULT Close(DWORD timeoutMs = 30000);
    bool IsOpen() const { return thread_.joinable(); }

  private:
    std::thread thread_;
    HWND frame_ = nullptr;
    DWORD threadId_ = 0;
    HRESULT result_ = S_OK;
    HANDLE done_ = nullptr;
};

}  // namespace qztest
