// Pictures of the filter's property frame: opens it for the attached
// (emulated) camera and writes one 24-bit BMP of the whole frame per page.
// Usage: qz_page_shots.exe [--pin] OUTPUT_PREFIX
// (writes PREFIX-image.bmp, PREFIX-exposure.bmp and PREFIX-output.bmp; with
// --pin the frame of the capture pin: PREFIX-device.bmp and
// PREFIX-resolution.bmp, the camera list dropped down when it has more than
// one camera)
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>
#include <dshow.h>

#include "interfaces/qz_camera_interfaces.h"
#include "property_frame.h"
#include "qz_resources.h"
#include "win_test_support.h"

namespace {

bool WriteBmp(const std::wstring& path, HBITMAP bitmap, HDC dc, int width, int height) {
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof(header);
    header.biWidth = width;
    header.biHeight = height;  // bottom-up, as BMP files are
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    const int stride = (width * 3 + 3) & ~3;
    std::vector<BYTE> pixels(static_cast<size_t>(stride) * height);
    if (!GetDIBits(dc, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&header),
                   DIB_RGB_COLORS))
        return false;
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4d42;
    file.bfOffBits = sizeof(file) + sizeof(header);
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    FILE* out = _wfopen(path.c_str(), L"wb");
    if (!out) return false;
    bool ok = fwrite(&file, sizeof(file), 1, out) == 1 &&
              fwrite(&header, sizeof(header), 1, out) == 1 &&
              fwrite(pixels.data(), pixels.size(), 1, out) == 1;
    return fclose(out) == 0 && ok;
}

// Lets the window's thread get through what is queued, painting included.
void Settle(HWND window) {
    for (int i = 0; i < 5; ++i) {
        SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, 5000, nullptr);
        Sleep(100);
    }
}

// Whether the screen shows the window's caption: its middle row is not the
// black of an unpainted screen.
bool CaptionShown(HWND window) {
    RECT rc = {};
    GetWindowRect(window, &rc);
    HDC screen = GetDC(nullptr);
    int painted = 0;
    const int y = rc.top + GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYCAPTION) / 2;
    for (int x = rc.left + 4; x < rc.right - 4; x += 8)
        if (GetPixel(screen, x, y) != RGB(0, 0, 0)) ++painted;
    ReleaseDC(nullptr, screen);
    return painted > 0 && painted * 8 >= (rc.right - rc.left - 8) / 2;
}

// The frame as it is on the screen, frame border and caption included.
// `shown` opens what is to be seen over the frame (a dropped-down list) once
// the frame is painted.
bool Capture(HWND frame, const std::wstring& path, void (*shown)(HWND) = nullptr) {
    // The frame paints on its own thread, and the window system draws the
    // caption after a move when it gets to it: the screen is read once both
    // are done.
    SetWindowPos(frame, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    RedrawWindow(frame, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
    Settle(frame);
    for (int i = 0; i < 50 && !CaptionShown(frame); ++i) Settle(frame);
    if (shown) {
        shown(frame);
        Settle(frame);
    }
    RECT rc = {};
    GetWindowRect(frame, &rc);
    const int width = rc.right - rc.left, height = rc.bottom - rc.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    const bool copied =
        BitBlt(memory, 0, 0, width, height, screen, rc.left, rc.top, SRCCOPY) != FALSE;
    SelectObject(memory, old);
    const bool written = copied && WriteBmp(path, bitmap, memory, width, height);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return written;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool pin = argc == 3 && std::wstring(argv[1]) == L"--pin";
    if (argc != 2 && !pin) {
        fwprintf(stderr, L"usage: qz_page_shots [--pin] OUTPUT_PREFIX\n");
        return 2;
    }
    const std::wstring prefix = argv[argc - 1];
    if (!qztest::JoinPageDesktop() || FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    int failures = 0;
    {
        IBaseFilter* filter = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_QZUSBCameraFilter, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IBaseFilter, reinterpret_cast<void**>(&filter));
        if (FAILED(hr)) {
            fwprintf(stderr, L"the filter is not registered (0x%08lx)\n",
                     static_cast<unsigned long>(hr));
            CoUninitialize();
            return 1;
        }
        qztest::Com<IPin> output;
        if (pin) output = qztest::FindPinByDirection(filter, PINDIR_OUTPUT);
        IUnknown* object = pin ? static_cast<IUnknown*>(output.Get()) : filter;
        qztest::PropertyFrame frame;
        if (!object || !frame.OpenFor(object)) {
            fwprintf(stderr, L"the property frame did not open\n");
            ++failures;
        } else {
            SetWindowPos(frame.Frame(), nullptr, 0, 0, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            const wchar_t* filterPages[] = {L"image", L"exposure", L"output"};
            const wchar_t* pinPages[] = {L"device", L"resolution"};
            const wchar_t* const* names = pin ? pinPages : filterPages;
            const int pages = pin ? 2 : 3;
            for (int page = 0; page < pages; ++page) {
                const std::wstring path = prefix + L"-" + names[page] + L".bmp";
                bool selected = frame.SelectTab(page);
                // With several cameras the device page shows its list open.
                HWND list = qztest::FindDescendant(frame.Frame(), IDC_CAMERA_LIST);
                const bool dropped = selected && pin && page == 0 && list &&
                                     SendMessageW(list, CB_GETCOUNT, 0, 0) > 1;
                auto dropDown = [](HWND f) {
                    SendMessageW(qztest::FindDescendant(f, IDC_CAMERA_LIST), CB_SHOWDROPDOWN, TRUE,
                                 0);
                };
                const bool captured =
                    selected && Capture(frame.Frame(), path, dropped ? +dropDown : nullptr);
                if (dropped) SendMessageW(list, CB_SHOWDROPDOWN, FALSE, 0);
                if (!captured) {
                    fwprintf(stderr, L"no picture of page %d\n", page + 1);
                    ++failures;
                } else {
                    wprintf(L"%ls\n", path.c_str());
                }
            }
            frame.Close();
        }
        filter->Release();
    }
    CoUninitialize();
    return failures == 0 ? 0 : 1;
}
