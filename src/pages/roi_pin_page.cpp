#include "pages/roi_pin_page.h"

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "module/module.h"
#include "pages/page_factory.h"
#include "qz_resources.h"

namespace {
// Room for more presets than any model has, so that a camera switched by
// another client between the count and the fill cannot write past the array.
constexpr int kPresetCapacity = 64;

const WCHAR kRefusal[] = L"ROI参数不正确!";

bool IsTrackbar(int id) {
    return id == IDC_ROI_X || id == IDC_ROI_Y || id == IDC_ROI_WIDTH || id == IDC_ROI_HEIGHT;
}
bool IsEdit(int id) {
    return id == IDC_ROI_X_EDIT || id == IDC_ROI_Y_EDIT || id == IDC_ROI_WIDTH_EDIT ||
           id == IDC_ROI_HEIGHT_EDIT;
}

void SetupTrackbar(HWND dialog, int id, int low, int high, int position) {
    HWND bar = GetDlgItem(dialog, id);
    SendMessageW(bar, TBM_SETRANGEMIN, FALSE, low);
    SendMessageW(bar, TBM_SETRANGEMAX, TRUE, high);
    SendMessageW(bar, TBM_SETPOS, TRUE, position);
}

int Position(HWND dialog, int id) {
    return static_cast<int>(SendDlgItemMessageW(dialog, id, TBM_GETPOS, 0, 0));
}

// The line of a preset in the list: "W X H" and its binning mode.
void PresetText(const ResolutionPreset& p, WCHAR* text, int size) {
    const WCHAR* suffix = L"";
    switch (p.binMode) {
        case 1:
            suffix = L" Bin";
            break;
        case 2:
            suffix = L" Skip";
            break;
        case 3:
            suffix = L" Sum";
            break;
        default:
            break;
    }
    _snwprintf(text, static_cast<size_t>(size - 1), L"%d X %d%ls", p.width, p.height, suffix);
    text[size - 1] = 0;
}
}  // namespace

CUnknown* CALLBACK CUSBCamROIPinProp::CreateInstance(LPUNKNOWN outer, HRESULT* hr) {
    return NewPropertyPage<CUSBCamROIPinProp>(outer, hr);
}

CUSBCamROIPinProp::CUSBCamROIPinProp(LPUNKNOWN outer)
    : CBasePropertyPage(nullptr, outer, IDD_ROI_PIN_PAGE, IDS_TITLE_RESOLUTION, g_moduleInstance) {
    // Apply copies the whole record, padding included.
    std::memset(&state, 0, sizeof(state));
}

// Frames that never hand the page an empty object list (Wine's) would
// otherwise keep the pin, and with it the camera, for the life of the process.
CUSBCamROIPinProp::~CUSBCamROIPinProp() { OnDisconnect(); }

HRESULT CUSBCamROIPinProp::OnConnect(IUnknown* object) {
    if (!object) return E_POINTER;
    // A second object replaces the first.
    OnDisconnect();
    HRESULT hc =
        object->QueryInterface(IID_ICapabilityFunction, reinterpret_cast<void**>(&capability));
    if (FAILED(hc)) capability = nullptr;
    HRESULT hr = object->QueryInterface(IID_ICameraResolutionFunction,
                                        reinterpret_cast<void**>(&resolution));
    if (FAILED(hr)) resolution = nullptr;
    if (!capability || !resolution) {
        OnDisconnect();
        return E_NOINTERFACE;
    }
    return S_OK;
}

HRESULT CUSBCamROIPinProp::OnDisconnect() {
    HRESULT hr = capability && resolution ? S_OK : E_UNEXPECTED;
    if (capability) capability->Release();
    if (resolution) resolution->Release();
    capability = nullptr;
    resolution = nullptr;
    return hr;
}

HRESULT CUSBCamROIPinProp::OnActivate() {
    CameraCapability caps = {};
    if (capability && capability->GetCapability(&caps) == S_OK) {
        minWidth = static_cast<int>(caps.minWidth);
        maxWidth = static_cast<int>(caps.maxWidth);
        minHeight = static_cast<int>(caps.minHeight);
        maxHeight = static_cast<int>(caps.maxHeight);
        SetupTrackbar(hwnd_, IDC_ROI_X, 0, maxWidth - minWidth, 0);
        SetupTrackbar(hwnd_, IDC_ROI_Y, 0, maxHeight - minHeight, 0);
        SetupTrackbar(hwnd_, IDC_ROI_WIDTH, minWidth, maxWidth, maxWidth);
        SetupTrackbar(hwnd_, IDC_ROI_HEIGHT, minHeight, maxHeight, maxHeight);
        SetDlgItemInt(hwnd_, IDC_ROI_X_EDIT, 0, FALSE);
        SetDlgItemInt(hwnd_, IDC_ROI_Y_EDIT, 0, FALSE);
        SetDlgItemInt(hwnd_, IDC_ROI_WIDTH_EDIT, static_cast<UINT>(maxWidth), FALSE);
        SetDlgItemInt(hwnd_, IDC_ROI_HEIGHT_EDIT, static_cast<UINT>(maxHeight), FALSE);
        if (!stateRead_) {
            state.width = maxWidth;
            state.height = maxHeight;
        }
    }
    ReadPresets();
    ShowCurrentGeometry();
    return S_OK;
}

void CUSBCamROIPinProp::ReadPresets() {
    if (!resolution) return;
    int count = 0;
    if (resolution->GetResolutionPresets(&count, nullptr) != S_OK) return;
    presets.reset();
    presetCount = 0;
    if (count < 0) return;
    const int capacity = count > kPresetCapacity ? count : kPresetCapacity;
    presets.reset(new (std::nothrow) ResolutionPreset[static_cast<size_t>(capacity)]());
    if (!presets) return;
    int filled = 0;
    if (resolution->GetResolutionPresets(&filled, presets.get()) != S_OK) return;
    presetCount = filled < 0 ? 0 : (filled > capacity ? capacity : filled);

    HWND list = GetDlgItem(hwnd_, IDC_PRESET_LIST);
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    for (int i = 0; i < presetCount; ++i) {
        WCHAR text[128];
        PresetText(presets[i], text, 128);
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    }
}

void CUSBCamROIPinProp::ShowCurrentGeometry() {
    if (!resolution) return;
    ResolutionState current;
    std::memset(&current, 0, sizeof(current));
    if (resolution->GetResolution(&current) != S_OK) return;
    state = current;
    stateRead_ = true;
    const int index = static_cast<int>(static_cast<UINT32>(state.x) & 0xFFu);
    // An index the preset list does not have shows as the window it reports.
    if (state.isRoi == 0 && presets && index < presetCount) {
        const ResolutionPreset& p = presets[index];
        selectedPreset = index;
        SwitchMode(Mode::Preset);
        SendDlgItemMessageW(hwnd_, IDC_PRESET_LIST, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        ShowGeometry(p.x, p.y, p.width, p.height);
    } else {
        selectedPreset = -1;
        SwitchMode(Mode::FreeWindow);
        SendDlgItemMessageW(hwnd_, IDC_PRESET_LIST, CB_SETCURSEL, 0, 0);
        ShowGeometry(state.x, state.y, state.width, state.height);
    }
}

void CUSBCamROIPinProp::ShowGeometry(int x, int y, int width, int height) {
    SetDlgItemInt(hwnd_, IDC_SHOWN_X, static_cast<UINT>(x), FALSE);
    SetDlgItemInt(hwnd_, IDC_SHOWN_Y, static_cast<UINT>(y), FALSE);
    SetDlgItemInt(hwnd_, IDC_SHOWN_WIDTH, static_cast<UINT>(width), FALSE);
    SetDlgItemInt(hwnd_, IDC_SHOWN_HEIGHT, static_cast<UINT>(height), FALSE);
}

void CUSBCamROIPinProp::SwitchMode(Mode mode) {
    const bool preset = mode == Mode::Preset;
    CheckRadioButton(hwnd_, IDC_PRESET_MODE, IDC_WINDOW_MODE,
                     preset ? IDC_PRESET_MODE : IDC_WINDOW_MODE);
    EnableWindow(GetDlgItem(hwnd_, IDC_PRESET_LIST), preset);
    for (int id = IDC_ROI_X; id <= IDC_ROI_MAXIMISE; ++id)
        EnableWindow(GetDlgItem(hwnd_, id), !preset);
}

void CUSBCamROIPinProp::ChoosePreset() {
    LRESULT item = SendDlgItemMessageW(hwnd_, IDC_PRESET_LIST, CB_GETCURSEL, 0, 0);
    const int i = item == CB_ERR ? -1 : static_cast<int>(item);
    if (i >= 0 && i != selectedPreset && presets && i < presetCount) {
        state.x = static_cast<INT32>((static_cast<UINT32>(state.x) & 0xFFFFFF00u) |
                                     static_cast<UINT32>(i & 0xFF));
        state.isRoi = 0;
        selectedPreset = i;
        const ResolutionPreset& p = presets[i];
        ShowGeometry(p.x, p.y, p.width, p.height);
    }
    SetDirty();
}

void CUSBCamROIPinProp::SetFreeWindow() {
    const int x = Position(hwnd_, IDC_ROI_X);
    const int y = Position(hwnd_, IDC_ROI_Y);
    const int width = Position(hwnd_, IDC_ROI_WIDTH);
    const int height = Position(hwnd_, IDC_ROI_HEIGHT);
    if (x + width > maxWidth || x + width < minWidth || y + height > maxHeight ||
        y + height < minHeight) {
        MessageBoxW(hwnd_, kRefusal, nullptr, MB_ICONERROR);
    } else {
        state.isRoi = 1;
        state.x = x;
        state.y = y;
        state.width = width;
        state.height = height;
        selectedPreset = -1;
        ShowGeometry(x, y, width, height);
    }
    SetDirty();
}

void CUSBCamROIPinProp::Maximise() {
    SendDlgItemMessageW(hwnd_, IDC_ROI_X, TBM_SETPOS, TRUE, 0);
    SendDlgItemMessageW(hwnd_, IDC_ROI_Y, TBM_SETPOS, TRUE, 0);
    SetDlgItemInt(hwnd_, IDC_ROI_X_EDIT, 0, FALSE);
    SetDlgItemInt(hwnd_, IDC_ROI_Y_EDIT, 0, FALSE);
    for (int id : {IDC_ROI_WIDTH, IDC_ROI_HEIGHT}) {
        LRESULT high = SendDlgItemMessageW(hwnd_, id, TBM_GETRANGEMAX, 0, 0);
        SendDlgItemMessageW(hwnd_, id, TBM_SETPOS, TRUE, high);
        SetDlgItemInt(hwnd_, id + 1, static_cast<UINT>(high), FALSE);
    }
}

void CUSBCamROIPinProp::EvenScrollPosition(HWND trackbar, int code) {
    LRESULT position = SendMessageW(trackbar, TBM_GETPOS, 0, 0);
    if (position % 2 != 0) {
        position += code == SB_LINEUP ? -1 : 1;
        SendMessageW(trackbar, TBM_SETPOS, TRUE, position);
        // The trackbar keeps its position inside its range.
        position = SendMessageW(trackbar, TBM_GETPOS, 0, 0);
    }
    WCHAR text[16];
    _snwprintf(text, 15, L"%d", static_cast<int>(position));
    text[15] = 0;
    SetDlgItemTextW(hwnd_, GetDlgCtrlID(trackbar) + 1, text);
}

void CUSBCamROIPinProp::EvenEditValue(int editId) {
    const int barId = editId - 1;
    BOOL ok = FALSE;
    long long value = GetDlgItemInt(hwnd_, editId, &ok, FALSE);
    if (value % 2 != 0) ++value;
    const long long low = SendDlgItemMessageW(hwnd_, barId, TBM_GETRANGEMIN, 0, 0);
    const long long high = SendDlgItemMessageW(hwnd_, barId, TBM_GETRANGEMAX, 0, 0);
    if (value < low) value = low;
    if (value > high) value = high;
    SendDlgItemMessageW(hwnd_, barId, TBM_SETPOS, TRUE, static_cast<LPARAM>(value));
    SetDlgItemInt(hwnd_, editId, static_cast<UINT>(value), FALSE);
}

INT_PTR CUSBCamROIPinProp::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_DESTROY:
            presets.reset();
            presetCount = 0;
            break;
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            const int code = HIWORD(wParam);
            if (code == BN_CLICKED && id == IDC_PRESET_MODE) {
                SwitchMode(Mode::Preset);
                ChoosePreset();
            } else if (code == BN_CLICKED && id == IDC_WINDOW_MODE) {
                SwitchMode(Mode::FreeWindow);
                SetFreeWindow();
            } else if (code == BN_CLICKED && id == IDC_ROI_SET) {
                SetFreeWindow();
            } else if (code == BN_CLICKED && id == IDC_ROI_MAXIMISE) {
                Maximise();
            } else if (code == CBN_SELCHANGE) {
                ChoosePreset();
            } else if (code == EN_KILLFOCUS && IsEdit(id)) {
                EvenEditValue(id);
            }
            break;
        }
        case WM_HSCROLL: {
            HWND bar = reinterpret_cast<HWND>(lParam);
            if (bar && IsTrackbar(static_cast<int>(GetWindowLongW(bar, GWL_ID))))
                EvenScrollPosition(bar, LOWORD(wParam));
            break;
        }
        default:
            break;
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
}

HRESULT CUSBCamROIPinProp::OnApplyChanges() {
    if (!resolution) return S_OK;
    ResolutionState request;
    std::memcpy(&request, &state, sizeof(request));
    resolution->SetResolution(&request);
    return S_OK;
}
