#include "bmp_file.h"

#include <windows.h>

#include <cstdio>

bool WriteBmp24(const std::wstring& path, int width, int height, const unsigned char* data,
                std::size_t size) {
    if (width <= 0 || height <= 0 || !data) return false;
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    const std::size_t imageSize = stride * static_cast<std::size_t>(height);
    if (size < imageSize || imageSize > 0x7FFFFFFF - 64) return false;

    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER info = {};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = static_cast<DWORD>(file.bfOffBits + imageSize);
    info.biSize = sizeof(info);
    info.biWidth = width;
    info.biHeight = height;  // positive: bottom-up, as delivered
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    info.biSizeImage = static_cast<DWORD>(imageSize);

    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    bool ok = std::fwrite(&file, sizeof(file), 1, f) == 1 && std::fwrite(&info, sizeof(info), 1, f) == 1 &&
              std::fwrite(data, 1, imageSize, f) == imageSize;
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}
