// Pictures of the filter's property frame: opens it for the attached
// (emulated) camera and writes one 24-bit BMP of the whole frame per page.
// Usage: qz_page_shots.exe OUTPUT_PREFIX
// (writes PREFIX-image.bmp, PREFIX-exposure.bmp and PREFIX-output.bmp)
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>
#include <dshow.h>

#include "interfaces/qz_camera_interfaces.h"
#include "property_frame.h"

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

// The frame as it is on the screen, frame border and caption included.
bool Capture(HWND frame, const std::wstring& path) {
    RedrawWindow(frame, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
    // The frame paints on its own thread: let it get through what is queued
    // before the screen is read.
    for (int i = 0; i < 5; ++i) {
        SendMessageTimeoutW(frame, WM_NULL, 0, 0, SMTO_BLOCK, 5000, nullptr);
        Sleep(100);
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
    if (argc != 2) {
        fwprintf(stderr, L"usage: qz_page_shots OUTPUT_PREFIX\n");
        return 2;
    }
    const std::wstring prefix = argv[1];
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
        qztest::PropertyFrame frame;
        if (!frame.OpenFor(filter)) {
            fwprintf(stderr, L"the property frame did not open\n");
            ++failures;
        } else {
            SetWindowPos(frame.Frame(), nullptr, 0, 0, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            const wchar_t* names[] = {L"image", L"exposure", L"output"};
            for (int page = 0; page < 3; ++page) {
                const std::wstring path = prefix + L"-" + names[page] + L".bmp";
                if (!frame.SelectTab(page) || !Capture(frame.Frame(), path)) {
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
