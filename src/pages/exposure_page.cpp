#include "pages/exposure_page.h"

#include <commctrl.h>

#include "pages/page_factory.h"
#include "qz_resources.h"

using namespace page_controls;

CUnknown* WINAPI CUSBCamExposureProp::CreateInstance(LPUNKNOWN outer, HRESULT* hr) {
    return NewPropertyPage<CUSBCamExposureProp>(outer, hr);
}

CUSBCamExposureProp::CUSBCamExposureProp(LPUNKNOWN outer)
    : CFilterPropertyPage(outer, IDD_EXPOSURE_PAGE, IDS_TITLE_EXPOSURE) {}

CUSBCamExposureProp::~CUSBCamExposureProp() {
    // A frame that never disconnected the page (Wine's does not) leaves the
    // references here.
    if (exposure) exposure->Release();
}

HRESULT CUSBCamExposureProp::OnConnect(IUnknown* object) {
    return ConnectWith(object, IID_IExposureFunction, reinterpret_cast<void**>(&exposure));
}

HRESULT CUSBCamExposureProp::OnDisconnect() {
    return DisconnectFrom(reinterpret_cast<IUnknown**>(&exposure));
}

void CUSBCamExposureProp::OnInitDialog(HWND dialog) {
    SetWindowLongPtrW(dialog, GWLP_ID, IDD_EXPOSURE_PAGE);
    CFilterPropertyPage::OnInitDialog(dialog);
}

HRESULT CUSBCamExposureProp::OnActivate() {
    CameraCapability caps = {};
    if (!capability || capability->GetCapability(&caps) != S_OK) return S_OK;
    HWND d = hwnd_;
    SetRange(d, IDC_EXPOSURE_TIME, caps.exposureTime.minimum, caps.exposureTime.maximum, TRUE);
    SetRange(d, IDC_AE_TARGET, caps.aeTarget.minimum, caps.aeTarget.maximum, FALSE);
    SetRange(d, IDC_MONO_GAIN, caps.monoGain.minimum, caps.monoGain.maximum, FALSE);
    // Colour cameras are balanced with the colour gains instead.
    Enable(d, IDC_MONO_GAIN, monochrome != 0);
    Enable(d, IDC_MONO_GAIN_LABEL, monochrome != 0);
    RefreshControls();
    return S_OK;
}

HRESULT CUSBCamExposureProp::OnDeactivate() {
    // The frame destroys the window and its timer with it; the next
    // activation's window starts its own.
    if (timer && hwnd_) KillTimer(hwnd_, kPageTimerId);
    timer = 0;
    return CFilterPropertyPage::OnDeactivate();
}

void CUSBCamExposureProp::ShowExposureTime(USHORT value) {
    SetPosition(hwnd_, IDC_EXPOSURE_TIME, value);
    SetLabel(hwnd_, IDC_EXPOSURE_TIME_LABEL, L"%d", static_cast<int>(value));
}

void CUSBCamExposureProp::FollowAutoExposure(bool on) {
    if (on && !timer) {
        timer = SetTimer(hwnd_, kPageTimerId, kPageTimerPeriodMs, nullptr);
        visibleAtTick = IsWindowVisible(hwnd_) != FALSE;
    } else if (!on && timer) {
        KillTimer(hwnd_, kPageTimerId);
        timer = 0;
    }
    // The label keeps showing the value the regulation found.
    Enable(hwnd_, IDC_EXPOSURE_TIME, !on);
}

void CUSBCamExposureProp::RefreshControls() {
    HWND d = hwnd_;
    if (!d || !exposure) return;
    BYTE target = 0;
    if (exposure->GetAutoExposureTarget(&target) == S_OK) {
        SetPosition(d, IDC_AE_TARGET, target);
        SetLabel(d, IDC_AE_TARGET_LABEL, L"%d", target);
    }
    USHORT time = 0;
    if (exposure->GetExposureTime(&time) == S_OK) ShowExposureTime(time);

    BYTE gain = 0;
    if (monochrome) exposure->GetMonoGain(&gain);
    SetPosition(d, IDC_MONO_GAIN, gain);
    SetLabel(d, IDC_MONO_GAIN_LABEL, L"%d", gain);

    BOOL automatic = FALSE;
    if (exposure->IsAutoExposureEnabled(&automatic) == S_OK)
        SetChecked(d, IDC_AUTO_EXPOSURE, automatic != FALSE);
    FollowAutoExposure(automatic != FALSE);
}

void CUSBCamExposureProp::OnScroll(int id) {
    HWND d = hwnd_;
    if (id == IDC_AE_TARGET) {
        const BYTE v = static_cast<BYTE>(Position(d, IDC_AE_TARGET));
        SetPosition(d, IDC_AE_TARGET, v);
        SetLabel(d, IDC_AE_TARGET_LABEL, L"%d", v);
        exposure->SetAutoExposureTarget(v);
    } else if (id == IDC_MONO_GAIN) {
        const BYTE v = static_cast<BYTE>(Position(d, IDC_MONO_GAIN));
        SetPosition(d, IDC_MONO_GAIN, v);
        SetLabel(d, IDC_MONO_GAIN_LABEL, L"%d", v);
        exposure->SetMonoGain(v);
    } else if (id == IDC_EXPOSURE_TIME) {
        // Up to 60000 on the 5-megapixel model: an unsigned 16-bit value.
        const USHORT v = static_cast<USHORT>(Position(d, IDC_EXPOSURE_TIME));
        ShowExposureTime(v);
        exposure->SetExposureTime(v);
    }
}

INT_PTR CUSBCamExposureProp::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_SHOWWINDOW:
            // Showing does not start the read-back; only a refresh or the
            // check box does.
            if (!wParam && timer) {
                KillTimer(hwnd, kPageTimerId);
                timer = 0;
            }
            break;
        case WM_INITDIALOG:
            OnInitDialog(hwnd);
            break;
        case WM_COMMAND:
            if (exposure && LOWORD(wParam) == IDC_AUTO_EXPOSURE && HIWORD(wParam) == BN_CLICKED) {
                const bool on = Checked(hwnd, IDC_AUTO_EXPOSURE);
                exposure->EnableAutoExposure(on);
                FollowAutoExposure(on);
            }
            break;
        case WM_TIMER: {
            // A frame may hide the area around the page instead of the page
            // (Wine's does), which sends the page no WM_SHOWWINDOW: a page
            // found hidden since the last tick counts as hidden then.
            const bool visible = IsWindowVisible(hwnd) != FALSE;
            if (timer && visibleAtTick && !visible) {
                KillTimer(hwnd, kPageTimerId);
                timer = 0;
                break;
            }
            visibleAtTick = visible;
            USHORT time = 0;
            if (exposure && exposure->GetExposureTime(&time) == S_OK) ShowExposureTime(time);
            break;
        }
        case WM_HSCROLL:
            if (exposure && lParam)
                OnScroll(
                    static_cast<int>(GetWindowLongPtrW(reinterpret_cast<HWND>(lParam), GWLP_ID)));
            break;
        case WM_PAGE_REFRESH:
            RefreshControls();
            break;
        default:
            break;
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
}
