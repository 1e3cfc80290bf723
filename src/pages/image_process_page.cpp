#include "pages/image_process_page.h"

#include <cmath>

#include <commctrl.h>

#include "pages/page_factory.h"
#include "qz_resources.h"

using namespace page_controls;

namespace {
// Controls that only a colour camera has a use for.
constexpr int kColourOnly[] = {IDC_WHITE_BALANCE, IDC_RED_GAIN,      IDC_GREEN_GAIN, IDC_BLUE_GAIN,
                               IDC_SATURATION,    IDC_SATURATION_ON, IDC_GREY_OUTPUT};
}  // namespace

CUnknown* WINAPI CUSBCamImageProcessProp::CreateInstance(LPUNKNOWN outer, HRESULT* hr) {
    return NewPropertyPage<CUSBCamImageProcessProp>(outer, hr);
}

CUSBCamImageProcessProp::CUSBCamImageProcessProp(LPUNKNOWN outer)
    : CFilterPropertyPage(outer, IDD_IMAGE_PROCESS_PAGE, IDS_TITLE_IMAGE_PROCESS) {}

CUSBCamImageProcessProp::~CUSBCamImageProcessProp() {
    // A frame that never disconnected the page (Wine's does not) leaves the
    // references here.
    if (imageProcess) imageProcess->Release();
}

HRESULT CUSBCamImageProcessProp::OnConnect(IUnknown* object) {
    return ConnectWith(object, IID_IImageProcessFunction, reinterpret_cast<void**>(&imageProcess));
}

HRESULT CUSBCamImageProcessProp::OnDisconnect() {
    return DisconnectFrom(reinterpret_cast<IUnknown**>(&imageProcess));
}

void CUSBCamImageProcessProp::OnInitDialog(HWND dialog) {
    SetWindowLongPtrW(dialog, GWLP_ID, IDD_IMAGE_PROCESS_PAGE);
    CFilterPropertyPage::OnInitDialog(dialog);
}

HRESULT CUSBCamImageProcessProp::OnActivate() {
    CameraCapability caps = {};
    if (!capability || capability->GetCapability(&caps) != S_OK) return S_OK;
    HWND d = hwnd_;
    SetRange(d, IDC_RED_GAIN, caps.redGain.minimum, caps.redGain.maximum, FALSE);
    SetRange(d, IDC_GREEN_GAIN, caps.greenGain.minimum, caps.greenGain.maximum, FALSE);
    SetRange(d, IDC_BLUE_GAIN, caps.blueGain.minimum, caps.blueGain.maximum, FALSE);
    SetRange(d, IDC_GAMMA, static_cast<int>(caps.gamma.minimum * 10.0f),
             static_cast<int>(caps.gamma.maximum * 10.0f), FALSE);
    SetRange(d, IDC_CONTRAST, caps.contrast.minimum, caps.contrast.maximum, TRUE);
    SetRange(d, IDC_SATURATION, caps.saturation.minimum, caps.saturation.maximum, FALSE);
    SetRange(d, IDC_FRAME_RATE, 0, 1000, FALSE);

    for (int id : kColourOnly) Enable(d, id, monochrome == 0);

    HWND list = GetDlgItem(d, IDC_SPEED_LEVEL);
    for (UINT32 i = 0; caps.speedLevels && i < caps.speedLevelCount; ++i) {
        // The model's table may fill all 32 characters.
        wchar_t name[33] = {};
        for (int c = 0; c < 32 && caps.speedLevels[i].name[c]; ++c)
            name[c] = caps.speedLevels[i].name[c];
        LRESULT item = SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
        if (item >= 0) SendMessageW(list, CB_SETITEMDATA, item, caps.speedLevels[i].value);
    }
    RefreshControls();
    return S_OK;
}

HRESULT CUSBCamImageProcessProp::OnDeactivate() {
    // The frame destroys the window and its timer with it; the next
    // activation's window starts its own.
    if (timer && hwnd_) KillTimer(hwnd_, kPageTimerId);
    timer = 0;
    return CFilterPropertyPage::OnDeactivate();
}

void CUSBCamImageProcessProp::ShowGains(BYTE red, BYTE green, BYTE blue) {
    SetPosition(hwnd_, IDC_RED_GAIN, red);
    SetPosition(hwnd_, IDC_GREEN_GAIN, green);
    SetPosition(hwnd_, IDC_BLUE_GAIN, blue);
    SetLabel(hwnd_, IDC_RED_GAIN_LABEL, L"%d", red);
    SetLabel(hwnd_, IDC_GREEN_GAIN_LABEL, L"%d", green);
    SetLabel(hwnd_, IDC_BLUE_GAIN_LABEL, L"%d", blue);
}

void CUSBCamImageProcessProp::ShowGamma(float gamma) {
    // The 0.01 lets a gamma of 1.1 stored as 1.0999999 stand at 11.
    SetPosition(hwnd_, IDC_GAMMA, static_cast<int>(std::trunc((gamma + 0.01) * 10.0)));
    SetLabel(hwnd_, IDC_GAMMA_LABEL, L"%.1f", static_cast<double>(gamma));
}

void CUSBCamImageProcessProp::RefreshControls() {
    HWND d = hwnd_;
    if (!d || !imageProcess) return;
    const bool colour = monochrome == 0;

    BYTE red = 8, green = 8, blue = 8;
    if (colour) imageProcess->GetColorGains(&red, &green, &blue);
    ShowGains(red, green, blue);

    float gamma = 0.0f;
    if (imageProcess->GetGamma(&gamma) == S_OK) ShowGamma(gamma);

    SHORT contrast = 0;
    if (colour) imageProcess->GetContrast(&contrast);
    SetPosition(d, IDC_CONTRAST, contrast);
    SetLabel(d, IDC_CONTRAST_LABEL, L"%d", static_cast<int>(contrast));

    BYTE saturation = 0;
    if (colour) imageProcess->GetSaturation(&saturation);
    SetPosition(d, IDC_SATURATION, saturation);
    SetLabel(d, IDC_SATURATION_LABEL, L"%d", saturation);

    BOOL saturationOn = FALSE;
    if (colour) imageProcess->IsSaturationEnabled(&saturationOn);
    SetChecked(d, IDC_SATURATION_ON, saturationOn != FALSE);
    Enable(d, IDC_SATURATION, saturationOn != FALSE);

    BOOL on = FALSE;
    if (imageProcess->GetFlip(0, &on) == S_OK) SetChecked(d, IDC_FLIP_HORIZONTAL, on != FALSE);
    if (imageProcess->GetFlip(1, &on) == S_OK) SetChecked(d, IDC_FLIP_VERTICAL, on != FALSE);
    if (imageProcess->GetGreyOutput(&on) == S_OK) SetChecked(d, IDC_GREY_OUTPUT, on != FALSE);
    if (imageProcess->GetNegative(&on) == S_OK) SetChecked(d, IDC_NEGATIVE, on != FALSE);

    int level = 0;
    if (imageProcess->GetSpeedLevel(&level) == S_OK) {
        HWND list = GetDlgItem(d, IDC_SPEED_LEVEL);
        const LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            if (SendMessageW(list, CB_GETITEMDATA, i, 0) == level) {
                SendMessageW(list, CB_SETCURSEL, i, 0);
                break;
            }
        }
    }

    // Without a camera nothing is written and the trackbar shows 0.
    float rate = 0.0f;
    imageProcess->GetFrameRate(&rate);
    SetPosition(d, IDC_FRAME_RATE, static_cast<int>(rate * 1000.0f));
}

void CUSBCamImageProcessProp::OnCommand(int id, int code) {
    HWND d = hwnd_;
    if (code == BN_CLICKED) {
        switch (id) {
            case IDC_WHITE_BALANCE:
                imageProcess->StartWhiteBalance();
                break;
            case IDC_SATURATION_ON: {
                const bool on = Checked(d, IDC_SATURATION_ON);
                imageProcess->EnableSaturation(on);
                Enable(d, IDC_SATURATION, on);
                break;
            }
            case IDC_FLIP_HORIZONTAL:
                imageProcess->SetFlip(0, Checked(d, id));
                break;
            case IDC_FLIP_VERTICAL:
                imageProcess->SetFlip(1, Checked(d, id));
                break;
            case IDC_GREY_OUTPUT:
                imageProcess->SetGreyOutput(Checked(d, id));
                break;
            case IDC_NEGATIVE:
                imageProcess->SetNegative(Checked(d, id));
                break;
            default:
                break;
        }
    } else if (code == CBN_SELCHANGE && id == IDC_SPEED_LEVEL) {
        HWND list = GetDlgItem(d, IDC_SPEED_LEVEL);
        const LRESULT item = SendMessageW(list, CB_GETCURSEL, 0, 0);
        if (item != CB_ERR)
            imageProcess->SetSpeedLevel(
                static_cast<int>(SendMessageW(list, CB_GETITEMDATA, item, 0)));
    }
}

void CUSBCamImageProcessProp::OnScroll(int id) {
    HWND d = hwnd_;
    switch (id) {
        case IDC_RED_GAIN:
        case IDC_GREEN_GAIN:
        case IDC_BLUE_GAIN: {
            const BYTE red = static_cast<BYTE>(Position(d, IDC_RED_GAIN));
            const BYTE green = static_cast<BYTE>(Position(d, IDC_GREEN_GAIN));
            const BYTE blue = static_cast<BYTE>(Position(d, IDC_BLUE_GAIN));
            ShowGains(red, green, blue);
            imageProcess->SetColorGains(red, green, blue);
            break;
        }
        case IDC_GAMMA: {
            const float gamma = static_cast<float>(Position(d, IDC_GAMMA)) / 10.0f;
            ShowGamma(gamma);
            imageProcess->SetGamma(gamma);
            imageProcess->EnableGamma(std::fabs(gamma - 1.0f) > 0.01f);
            break;
        }
        case IDC_CONTRAST: {
            const SHORT contrast = static_cast<SHORT>(Position(d, IDC_CONTRAST));
            SetPosition(d, IDC_CONTRAST, contrast);
            SetLabel(d, IDC_CONTRAST_LABEL, L"%d", static_cast<int>(contrast));
            // The camera keeps a contrast only while the effect is on: switch
            // it on before a value is set, and off only after 0 was set.
            if (contrast != 0) {
                imageProcess->EnableContrast(TRUE);
                imageProcess->SetContrast(contrast);
            } else {
                imageProcess->SetContrast(0);
                imageProcess->EnableContrast(FALSE);
            }
            break;
        }
        case IDC_SATURATION: {
            const BYTE saturation = static_cast<BYTE>(Position(d, IDC_SATURATION));
            SetPosition(d, IDC_SATURATION, saturation);
            SetLabel(d, IDC_SATURATION_LABEL, L"%d", saturation);
            imageProcess->SetSaturation(saturation);
            break;
        }
        case IDC_FRAME_RATE:
            imageProcess->SetFrameRate(static_cast<float>(Position(d, IDC_FRAME_RATE)) / 1000.0f);
            break;
        default:
            break;
    }
}

INT_PTR CUSBCamImageProcessProp::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam,
                                                  LPARAM lParam) {
    switch (msg) {
        case WM_SHOWWINDOW:
            if (wParam && !timer) {
                timer = SetTimer(hwnd, kPageTimerId, kPageTimerPeriodMs, nullptr);
            } else if (!wParam && timer) {
                KillTimer(hwnd, kPageTimerId);
                timer = 0;
            }
            break;
        case WM_INITDIALOG:
            OnInitDialog(hwnd);
            break;
        case WM_COMMAND:
            if (imageProcess) OnCommand(LOWORD(wParam), HIWORD(wParam));
            break;
        case WM_TIMER: {
            // A frame may hide the area around the page instead of the page
            // (Wine's does), which tells the page nothing: a page that is
            // not visible reads nothing.
            BYTE red = 0, green = 0, blue = 0;
            if (imageProcess && IsWindowVisible(hwnd) &&
                imageProcess->GetColorGains(&red, &green, &blue) == S_OK)
                ShowGains(red, green, blue);
            break;
        }
        case WM_HSCROLL:
            if (imageProcess && lParam)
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
