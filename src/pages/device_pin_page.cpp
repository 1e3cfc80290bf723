#include "pages/device_pin_page.h"

#include <commctrl.h>

#include <cstring>
#include <cwchar>

#include "device/discovery/model_names.h"
#include "module/module.h"
#include "pages/page_factory.h"
#include "qz_resources.h"

namespace {
// The camera keeps 32 bytes of user data: 16 UTF-16 units.
constexpr int kSerialBytes = 32;
constexpr int kTextChars = 128;

static_assert(sizeof(WCHAR) == sizeof(char16_t), "model names are UTF-16");
}  // namespace

CUnknown* CALLBACK CUSBCamDevicePinProp::CreateInstance(LPUNKNOWN outer, HRESULT* hr) {
    return NewPropertyPage<CUSBCamDevicePinProp>(outer, hr);
}

CUSBCamDevicePinProp::CUSBCamDevicePinProp(LPUNKNOWN outer)
    : CBasePropertyPage(nullptr, outer, IDD_DEVICE_PIN_PAGE, IDS_TITLE_DEVICE, g_moduleInstance) {}

// Frames that never hand the page an empty object list (Wine's) would
// otherwise keep the pin, and with it the camera, for the life of the process.
CUSBCamDevicePinProp::~CUSBCamDevicePinProp() {
    if (device) device->Release();
}

HRESULT CUSBCamDevicePinProp::OnConnect(IUnknown* object) {
    if (!object) return E_POINTER;
    // A second object replaces the first.
    if (device) device->Release();
    device = nullptr;
    HRESULT hr =
        object->QueryInterface(IID_ICameraDeviceFunction, reinterpret_cast<void**>(&device));
    if (FAILED(hr) || !device) {
        device = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

HRESULT CUSBCamDevicePinProp::OnDisconnect() {
    if (!device) return E_UNEXPECTED;
    device->Release();
    device = nullptr;
    return S_OK;
}

HRESULT CUSBCamDevicePinProp::OnActivate() {
    WCHAR text[kTextChars] = {};
    if (LoadStringW(g_moduleInstance, IDS_MODEL_UNKNOWN, text, kTextChars) <= 0) text[0] = 0;
    SetDlgItemTextW(hwnd_, IDC_MODEL, text);
    if (LoadStringW(g_moduleInstance, IDS_COMPANY, text, kTextChars) <= 0) text[0] = 0;
    SetDlgItemTextW(hwnd_, IDC_COMPANY, text);
    Refresh();
    return S_OK;
}

int CALLBACK CUSBCamDevicePinProp::AddCamera(int ordinal, int usbAddress, void* context) {
    auto* page = static_cast<CUSBCamDevicePinProp*>(context);
    if (!page || !page->hwnd_) return 0;
    WCHAR text[32] = {};
    _snwprintf(text, 31, L"QZUSB-CAM # %d", ordinal);
    HWND list = GetDlgItem(page->hwnd_, IDC_CAMERA_LIST);
    LRESULT item = SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    if (item != CB_ERR && item != CB_ERRSPACE)
        SendMessageW(list, CB_SETITEMDATA, static_cast<WPARAM>(item),
                     static_cast<LPARAM>(usbAddress & 0xFF));
    return 1;
}

void CUSBCamDevicePinProp::Refresh() {
    if (!device || !hwnd_) return;
    int model = 0;
    if (device->GetModelIndex(&model) == S_OK) {
        SetDlgItemTextW(hwnd_, IDC_MODEL, reinterpret_cast<const WCHAR*>(ModelDisplayName(model)));
    }

    // Two zero bytes beyond what the camera gives terminate the text.
    BYTE serial[kSerialBytes + 2] = {};
    int read = 0;
    readSerialValid_ = false;
    if (device->GetSerialNumber(serial, kSerialBytes, &read) == S_OK) {
        WCHAR text[kSerialChars + 1] = {};
        std::memcpy(text, serial, kSerialBytes);
        BYTE address = 0;
        if (device->GetUsbAddress(&address) == S_OK) {
            std::memcpy(readSerial_, text, sizeof(readSerial_));
            readSerialAddress_ = address;
            readSerialValid_ = true;
        }
        SetDlgItemTextW(hwnd_, IDC_SERIAL_NUMBER, text);
    }

    HWND list = GetDlgItem(hwnd_, IDC_CAMERA_LIST);
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    if (device->EnumerateCameras(AddCamera, this) != S_OK) {
        WCHAR none[kTextChars] = {};
        if (LoadStringW(g_moduleInstance, IDS_NO_DEVICE, none, kTextChars) <= 0) none[0] = 0;
        LRESULT item = SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(none));
        SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(item), 0);
        EnableWindow(list, FALSE);
        return;
    }
    BYTE address = 0;
    LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
    if (device->GetUsbAddress(&address) == S_OK && count > 0) {
        for (LRESULT i = 0; i < count; ++i) {
            LRESULT data = SendMessageW(list, CB_GETITEMDATA, static_cast<WPARAM>(i), 0);
            if (data != CB_ERR && static_cast<BYTE>(data & 0xFF) == address) {
                SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
                break;
            }
        }
    }
    EnableWindow(list, TRUE);
}

INT_PTR CUSBCamDevicePinProp::OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND) {
        const int id = LOWORD(wParam);
        const int code = HIWORD(wParam);
        if (id == IDC_CAMERA_LIST && code == CBN_SELCHANGE && device) {
            HWND list = GetDlgItem(hwnd, IDC_CAMERA_LIST);
            LRESULT item = SendMessageW(list, CB_GETCURSEL, 0, 0);
            if (item != CB_ERR) {
                LRESULT data = SendMessageW(list, CB_GETITEMDATA, static_cast<WPARAM>(item), 0);
                device->SelectCamera(static_cast<BYTE>(data & 0xFF));
                Refresh();
            }
        } else if (id == IDC_SERIAL_NUMBER && code == EN_CHANGE) {
            SetDirty();
        }
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
}

HRESULT CUSBCamDevicePinProp::OnApplyChanges() {
    if (!device || !hwnd_) return S_OK;
    HWND list = GetDlgItem(hwnd_, IDC_CAMERA_LIST);
    LRESULT item = SendMessageW(list, CB_GETCURSEL, 0, 0);
    if (item == CB_ERR) return S_OK;

    WCHAR chosen[kTextChars] = {};
    LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(item), 0);
    if (length >= 0 && length < kTextChars)
        SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(item),
                     reinterpret_cast<LPARAM>(chosen));
    WCHAR none[kTextChars] = {};
    if (LoadStringW(g_moduleInstance, IDS_NO_DEVICE, none, kTextChars) <= 0) none[0] = 0;
    if (std::wcscmp(chosen, none) != 0) {
        LRESULT data = SendMessageW(list, CB_GETITEMDATA, static_cast<WPARAM>(item), 0);
        device->SelectCamera(static_cast<BYTE>(data & 0xFF));
    }

    // 32 characters and the terminator fit; at most 32 bytes reach the camera.
    WCHAR text[33] = {};
    GetDlgItemTextW(hwnd_, IDC_SERIAL_NUMBER, text, 33);
    int bytes = 2 * (static_cast<int>(std::wcslen(text)) + 1);
    if (bytes > kSerialBytes) bytes = kSerialBytes;

    // Only the text that was read from the camera open now goes back to it.
    BYTE address = 0;
    if (!readSerialValid_ || device->GetUsbAddress(&address) != S_OK ||
        address != readSerialAddress_ || std::wcscmp(text, readSerial_) != 0)
        return S_OK;
    int written = 0;
    device->SetSerialNumber(reinterpret_cast<const BYTE*>(text), bytes, &written);
    return S_OK;
}
