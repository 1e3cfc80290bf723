#include "property_frame.h"

#include <commctrl.h>
#include <olectl.h>

namespace qztest {

const std::wstring& PageDesktopName() {
    // One per process: Wine serves a desktop with a process that lives as
    // long as anyone uses the desktop, and that keeps the output of the
    // program that created it open. Programs sharing one would wait for
    // each other to end.
    static const std::wstring name = L"qz-page-tests-" + std::to_wstring(GetCurrentProcessId());
    return name;
}

HDESK PageDesktop() {
    static HDESK desktop =
        CreateDesktopW(PageDesktopName().c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    return desktop;
}

bool JoinPageDesktop() { return PageDesktop() && SetThreadDesktop(PageDesktop()); }

std::wstring ClassOf(HWND hwnd) {
    wchar_t name[128] = {};
    GetClassNameW(hwnd, name, 128);
    return name;
}

std::wstring TextOf(HWND hwnd) {
    // Across threads WM_GETTEXT is sent to the window's thread.
    wchar_t text[512] = {};
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 5000,
                        nullptr);
    return text;
}

WindowInfo Describe(HWND hwnd) {
    WindowInfo info;
    info.hwnd = hwnd;
    info.className = ClassOf(hwnd);
    info.text = TextOf(hwnd);
    info.id = static_cast<int>(GetWindowLongPtrW(hwnd, GWLP_ID));
    info.visible = IsWindowVisible(hwnd) != FALSE;
    GetWindowRect(hwnd, &info.rect);
    return info;
}

std::vector<HWND> ChildrenOf(HWND parent) {
    std::vector<HWND> children;
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        children.push_back(c);
    return children;
}

HWND FindDescendant(HWND root, int id, const wchar_t* className) {
    for (HWND c : ChildrenOf(root)) {
        if (GetWindowLongPtrW(c, GWLP_ID) == id && (!className || ClassOf(c) == className))
            return c;
        if (HWND below = FindDescendant(c, id, className)) return below;
    }
    return nullptr;
}

std::vector<HWND> FindDescendants(HWND root, const wchar_t* className) {
    std::vector<HWND> found;
    for (HWND c : ChildrenOf(root)) {
        if (ClassOf(c) == className) found.push_back(c);
        for (HWND below : FindDescendants(c, className)) found.push_back(below);
    }
    return found;
}

namespace {
// Non-ASCII characters as \uXXXX, so that any console shows them.
std::wstring Escaped(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += c;
        } else {
            wchar_t code[8];
            swprintf(code, 8, L"\\u%04x", static_cast<unsigned>(c));
            out += code;
        }
    }
    return out;
}

void Dump(HWND hwnd, int depth, std::wstring& out) {
    WindowInfo w = Describe(hwnd);
    w.text = Escaped(w.text);
    wchar_t line[768];
    swprintf(line, 768, L"%*ls%ls id=%d \"%ls\" %ls (%ld,%ld)-(%ld,%ld)\n", depth * 2, L"",
             w.className.c_str(), w.id, w.text.c_str(), w.visible ? L"visible" : L"hidden",
             w.rect.left, w.rect.top, w.rect.right, w.rect.bottom);
    out += line;
    for (HWND c : ChildrenOf(hwnd)) Dump(c, depth + 1, out);
}

struct ThreadWindowSearch {
    HWND found = nullptr;
};

BOOL CALLBACK TakeVisibleDialog(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<ThreadWindowSearch*>(param);
    if (IsWindowVisible(hwnd) && ClassOf(hwnd) == L"#32770") {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}
}  // namespace

std::wstring DumpTree(HWND root) {
    std::wstring out;
    if (root) Dump(root, 0, out);
    return out;
}

PropertyFrame::~PropertyFrame() {
    if (thread_.joinable()) Close();
    if (done_) CloseHandle(done_);
}

bool PropertyFrame::OpenFor(IUnknown* object, DWORD timeoutMs) {
    ISpecifyPropertyPages* specify = nullptr;
    if (!object || FAILED(object->QueryInterface(IID_ISpecifyPropertyPages,
                                                 reinterpret_cast<void**>(&specify))))
        return false;
    CAUUID listed = {};
    HRESULT hr = specify->GetPages(&listed);
    specify->Release();
    if (FAILED(hr)) return false;
    std::vector<CLSID> pages(listed.pElems, listed.pElems + listed.cElems);
    CoTaskMemFree(listed.pElems);
    return Open(object, pages, timeoutMs);
}

bool PropertyFrame::Open(IUnknown* object, const std::vector<CLSID>& pages, DWORD timeoutMs) {
    if (thread_.joinable() || !object || pages.empty()) return false;
    if (!done_) done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(done_);
    frame_ = nullptr;
    result_ = E_PENDING;
    object->AddRef();
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, object, pages, started] {
        JoinPageDesktop();
        threadId_ = GetCurrentThreadId();
        SetEvent(started);
        HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(hr)) {
            IUnknown* objects[] = {object};
            std::vector<CLSID> list = pages;
            hr =
                OleCreatePropertyFrame(nullptr, 10, 10, L"QZ USB Camera", 1, objects,
                                       static_cast<ULONG>(list.size()), list.data(), 0, 0, nullptr);
            CoUninitialize();
        }
        object->Release();
        result_ = hr;
        SetEvent(done_);
    });
    WaitForSingleObject(started, timeoutMs);
    CloseHandle(started);
    // The frame is the thread's top-level window that holds a shown page.
    const bool found = WaitFor(
        [&] {
            if (WaitForSingleObject(done_, 0) == WAIT_OBJECT_0) return true;
            ThreadWindowSearch search;
            EnumThreadWindows(threadId_, TakeVisibleDialog, reinterpret_cast<LPARAM>(&search));
            if (!search.found) return false;
            frame_ = search.found;
            return Page() != nullptr;
        },
        timeoutMs);
    return found && frame_ && WaitForSingleObject(done_, 0) != WAIT_OBJECT_0;
}

HWND PropertyFrame::Tabs() const {
    if (!frame_) return nullptr;
    std::vector<HWND> tabs = FindDescendants(frame_, L"SysTabControl32");
    return tabs.empty() ? nullptr : tabs.front();
}

HWND PropertyFrame::Page(int dialogId) const {
    if (!frame_) return nullptr;
    for (HWND dialog : FindDescendants(frame_, L"#32770")) {
        const int id = static_cast<int>(GetWindowLongPtrW(dialog, GWLP_ID));
        if (dialogId != 0) {
            if (id == dialogId) return dialog;
        } else if (IsWindowVisible(dialog) && id != 101) {
            // A page dialog, not the parameter-set bar or a frame's own
            // wrapper: it has controls of its own that are not dialogs.
            for (HWND c : ChildrenOf(dialog))
                if (ClassOf(c) != L"#32770") return dialog;
        }
    }
    return nullptr;
}

bool PropertyFrame::SelectTab(int index, DWORD timeoutMs) {
    HWND tabs = Tabs();
    if (!tabs) return false;
    HWND before = Page();
    // What a click does: the tab changes its selection and tells its parent.
    NMHDR changing = {tabs, static_cast<UINT_PTR>(GetDlgCtrlID(tabs)), TCN_SELCHANGING};
    if (SendMessageW(GetParent(tabs), WM_NOTIFY, changing.idFrom,
                     reinterpret_cast<LPARAM>(&changing)))
        return false;
    SendMessageW(tabs, TCM_SETCURSEL, index, 0);
    NMHDR changed = {tabs, static_cast<UINT_PTR>(GetDlgCtrlID(tabs)), TCN_SELCHANGE};
    SendMessageW(GetParent(tabs), WM_NOTIFY, changed.idFrom, reinterpret_cast<LPARAM>(&changed));
    return WaitFor(
        [&] {
            HWND now = Page();
            return now && (now != before || SendMessageW(tabs, TCM_GETCURSEL, 0, 0) == index);
        },
        timeoutMs);
}

HRESULT PropertyFrame::Close(DWORD timeoutMs) {
    if (!thread_.joinable()) return result_;
    if (frame_ && WaitForSingleObject(done_, 0) != WAIT_OBJECT_0) {
        // The frame's Cancel button, hidden or not, closes it as the close
        // box does.
        PostMessageW(frame_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    if (WaitForSingleObject(done_, timeoutMs) != WAIT_OBJECT_0) {
        // Last resort so that the thread can be joined.
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        WaitForSingleObject(done_, timeoutMs);
    }
    thread_.join();
    frame_ = nullptr;
    return result_;
}

}  // namespace qztest
