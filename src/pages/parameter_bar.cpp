#include "pages/parameter_bar.h"

#include "module/module.h"
#include "pages/filter_property_page.h"
#include "qz_resources.h"

namespace {

constexpr int kSetButtons[] = {IDC_SET_A, IDC_SET_B, IDC_SET_C, IDC_SET_D};
constexpr int kFilterPageDialogs[] = {IDD_IMAGE_PROCESS_PAGE, IDD_EXPOSURE_PAGE,
                                      IDD_OUTPUT_MODE_PAGE};

CFilterPropertyPage* BarPage(HWND bar) {
    return reinterpret_cast<CFilterPropertyPage*>(GetWindowLongPtrW(bar, GWLP_USERDATA));
}

void OnBarClick(HWND bar, int id) {
    CFilterPropertyPage* page = BarPage(bar);
    // The page may have been disconnected from the filter while the frame
    // still shows the bar: then there is nothing to talk to.
    ICapabilityFunction* capability = page ? page->Capability() : nullptr;
    if (!capability) return;
    if (id >= IDC_SET_A && id <= IDC_SET_D) {
        if (capability->LoadParameterSet(id - IDC_SET_A) == S_OK)
            BroadcastPageRefresh(GetParent(bar));
    } else if (id == IDC_SET_SAVE) {
        // No set checked gives index 4, which the store refuses.
        int index = 0;
        while (index < 4 && IsDlgButtonChecked(bar, kSetButtons[index]) != BST_CHECKED) ++index;
        capability->SaveParameterSet(index);
    } else if (id == IDC_SET_DEFAULTS) {
        if (capability->LoadDefaultParameters() == S_OK) BroadcastPageRefresh(GetParent(bar));
    }
}

// Leaves every message to the dialog manager's default handling.
INT_PTR CALLBACK BarProc(HWND bar, UINT msg, WPARAM wParam, LPARAM) {
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && BarPage(bar)) {
        OnBarClick(bar, LOWORD(wParam));
    } else if (msg == WM_DESTROY) {
        CFilterPropertyPage* page = BarPage(bar);
        SetWindowLongPtrW(bar, GWLP_USERDATA, 0);
        if (page) static_cast<IPropertyPage*>(page)->Release();
    }
    return FALSE;
}

// The frame's tab control: its bottom-left corner in the frame's client
// coordinates.
bool FindTabAnchor(HWND frame, HWND pageArea, POINT* anchor) {
    for (HWND child = GetWindow(frame, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (child == pageArea) continue;
        wchar_t name[128] = {};
        GetClassNameW(child, name, 128);
        if (lstrcmpW(name, L"SysTabControl32") != 0) continue;
        RECT rc = {};
        GetWindowRect(child, &rc);
        POINT corner = {rc.left, rc.bottom};
        ScreenToClient(frame, &corner);
        *anchor = corner;
        return true;
    }
    return false;
}

}  // namespace

void AttachParameterBar(HWND pageDialog, CFilterPropertyPage* page) {
    HWND pageArea = GetParent(pageDialog);
    HWND frame = pageArea ? GetParent(pageArea) : nullptr;
    if (!frame || !page) return;
    if (GetDlgItem(frame, IDD_PARAMETER_BAR)) return;
    // Without a tab control the bar has nothing to line up with: such a
    // frame keeps its own buttons and gets no bar.
    POINT anchor = {};
    if (!FindTabAnchor(frame, pageArea, &anchor)) return;

    wchar_t caption[64] = {};
    if (LoadStringW(g_moduleInstance, IDS_FRAME_CAPTION, caption, 64) > 0)
        SetWindowTextW(frame, caption);
    // Everything but the page area and the tab control goes: OK, Cancel,
    // Apply and Help, for the life of the frame.
    for (HWND child = GetWindow(frame, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (child == pageArea) continue;
        wchar_t name[128] = {};
        GetClassNameW(child, name, 128);
        if (lstrcmpW(name, L"SysTabControl32") == 0) continue;
        ShowWindow(child, SW_HIDE);
    }

    RECT client = {};
    GetClientRect(frame, &client);
    HWND bar = CreateDialogParamW(g_moduleInstance, MAKEINTRESOURCEW(IDD_PARAMETER_BAR), frame,
                                  BarProc, 0);
    if (!bar) return;
    RECT barRect = {};
    GetWindowRect(bar, &barRect);
    const int barHeight = barRect.bottom - barRect.top;

    RECT wanted = {0, 0, client.right - client.left, anchor.y + barHeight};
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(frame, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrW(frame, GWL_EXSTYLE));
    AdjustWindowRectEx(&wanted, style, FALSE, exStyle);
    SetWindowPos(frame, nullptr, 0, 0, wanted.right - wanted.left, wanted.bottom - wanted.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    GetClientRect(frame, &client);
    SetWindowPos(bar, nullptr, anchor.x, client.bottom - barHeight, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

    // The bar holds the page for as long as it exists, so that no click
    // reaches a released page.
    static_cast<IPropertyPage*>(page)->AddRef();
    SetWindowLongPtrW(bar, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(page));
    SetWindowLongPtrW(bar, GWLP_ID, IDD_PARAMETER_BAR);

    int index = -1;
    ICapabilityFunction* capability = page->Capability();
    if (capability && capability->GetParameterSetIndex(&index) == S_OK && index >= 0 && index < 4)
        CheckRadioButton(bar, IDC_SET_A, IDC_SET_D, IDC_SET_A + index);
}

void BroadcastPageRefresh(HWND frame) {
    if (!frame) return;
    for (HWND child = GetWindow(frame, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        for (int id : kFilterPageDialogs) {
            HWND page = GetDlgItem(child, id);
            if (page) SendMessageW(page, WM_PAGE_REFRESH, 0, 0);
        }
    }
}
