#include "pages/output_mode_page.h"

#include <commctrl.h>

#include "pages/page_factory.h"
#include "qz_resources.h"

using namespace page_controls;

CUnknown* WINAPI CUSBCamOutputModeProp::CreateInstance(LPUNKNOWN outer, HRESULT* hr) {
    return NewPropertyPage<CUSBCamOutputModeProp>(outer, hr);
}

CUSBCamOutputModeProp::CUSBCamOutputModeProp(LPUNKNOWN outer)
    : CFilterPropertyPage(outer, IDD_OUTPUT_MODE_PAGE, IDS_TITLE_OUTPUT_MODE) {}

CUSBCamOutputModeProp::~CUSBCamOutputModeProp() {
    // A frame that never disconnected the page (Wine's does not) leaves the
    // references here.
    if (outputMode) outputMode->Release();
}

HRESULT CUSBCamOutputModeProp::OnConnect(IUnknown* object) {
    return ConnectWith(object, IID_IOutputModeFunction, reinterpret_cast<void**>(&outputMode));
}

HRESULT CUSBCamOutputModeProp::OnDisconnect() {
    return DisconnectFrom(reinterpret_cast<IUnknown**>(&outputMode));
}

void CUSBCamOutputModeProp::OnInitDialog(HWND dialog) {
    SetWindowLongPtrW(dialog, GWLP_ID, IDD_OUTPUT_MODE_PAGE);
    CFilterPropertyPage::OnInitDialog(dialog);
}

HRESULT CUSBCamOutputModeProp::OnActivate() {
    CameraCapability caps = {};
    if (!capability || capability->GetCapability(&caps) != S_OK) return S_OK;
    HWND d = hwnd_;
    const auto lower = static_cast<USHORT>(caps.framesPerTrigger.minimum);
    const auto upper = static_cast<USHORT>(caps.framesPerTrigger.maximum);
    SendDlgItemMessageW(d, IDC_FRAMES_PER_TRIGGER_SPIN, UDM_SETRANGE, 0, MAKELPARAM(upper, lower));
    // The one mode the page offers: continuous acquisition, value 0.
    wchar_t text[128] = {};
    LoadStringW(instance_, IDS_MODE_CONTINUOUS, text, 128);
    const LRESULT item = SendDlgItemMessageW(d, IDC_ACQUISITION_MODE, CB_ADDSTRING, 0,
                                             reinterpret_cast<LPARAM>(text));
    if (item >= 0) SendDlgItemMessageW(d, IDC_ACQUISITION_MODE, CB_SETITEMDATA, item, 0);
    RefreshControls();
    return S_OK;
}

void CUSBCamOutputModeProp::ShowMode(int mode) {
    // Any mode but the listed one leaves the list without a selection. Not
    // every list clears its selection for an index it does not hold (Wine's
    // keeps it), so such a mode clears it outright.
    const LRESULT count = SendDlgItemMessageW(hwnd_, IDC_ACQUISITION_MODE, CB_GETCOUNT, 0, 0);
    const WPARAM index = (mode >= 0 && mode < count) ? static_cast<WPARAM>(mode) : WPARAM(-1);
    SendDlgItemMessageW(hwnd_, IDC_ACQUISITION_MODE, CB_SETCURSEL, index, 0);
    if (mode == 0) {
        Enable(hwnd_, IDC_TRIGGER_ONCE, false);
        Enable(hwnd_, IDC_FRAMES_PER_TRIGGER, false);
    }
}

void CUSBCamOutputModeProp::RefreshControls() {
    HWND d = hwnd_;
    if (!d || !outputMode) return;
    int mode = 0;
    if (outputMode->GetAcquisitionMode(&mode) == S_OK) ShowMode(mode);
    int count = 0;
    if (outputMode->GetFramesPerTrigger(&count) == S_OK) {
        // Setting the text sends the count back through EN_CHANGE.
        SetDlgItemInt(d, IDC_FRAMES_PER_TRIGGER, static_cast<UINT>(count), FALSE);
        SendDlgItemMessageW(d, IDC_FRAMES_PER_TRIGGER_SPIN, UDM_SETPOS, 0,
                            MAKELPARAM(static_cast<USHORT>(count), 0));
    }
}

void CUSBCamOutputModeProp::CheckFrameCount() {
    const UINT n = GetDlgItemInt(hwnd_, IDC_FRAMES_PER_TRIGGER, nullptr, FALSE);
    INT lo = 0, hi = 0;
    SendDlgItemMessageW(hwnd_, IDC_FRAMES_PER_TRIGGER_SPIN, UDM_GETRANGE32,
                        reinterpret_cast<WPARAM>(&lo), reinterpret_cast<LPARAM>(&hi));
    const int value = static_cast<int>(n);
    int replacement = value;
    if (value < lo) {
        replacement = 1;
    } else if (value > hi) {
        replacement = hi;
    }
    if (replacement != value)
        SetDlgItemInt(hwnd_, IDC_FRAMES_PER_TRIGGER, static_cast<UINT>(replacement), FALSE);
}

INT_PTR CUSBCamOutputModeProp::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        OnInitDialog(hwnd);
    } else if (msg == WM_PAGE_REFRESH) {
        RefreshControls();
    } else if (msg == WM_COMMAND && outputMode && hwnd_) {
        const int id = LOWORD(wParam), code = HIWORD(wParam);
        if (code == BN_CLICKED && id == IDC_TRIGGER_ONCE) {
            outputMode->SoftwareTrigger();
        } else if (code == CBN_SELCHANGE && id == IDC_ACQUISITION_MODE) {
            const LRESULT item =
                SendDlgItemMessageW(hwnd, IDC_ACQUISITION_MODE, CB_GETCURSEL, 0, 0);
            if (item != CB_ERR) {
                const int mode = static_cast<int>(
                    SendDlgItemMessageW(hwnd, IDC_ACQUISITION_MODE, CB_GETITEMDATA, item, 0));
                outputMode->SetAcquisitionMode(mode);
                ShowMode(mode);
            }
        } else if (code == EN_KILLFOCUS && id == IDC_FRAMES_PER_TRIGGER) {
            CheckFrameCount();
        } else if (code == EN_CHANGE) {
            outputMode->SetFramesPerTrigger(
                static_cast<int>(GetDlgItemInt(hwnd, IDC_FRAMES_PER_TRIGGER, nullptr, FALSE)));
        }
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
}
