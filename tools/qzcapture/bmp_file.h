#pragma once
// Writes a bottom-up 24-bit image (DirectShow RGB24 layout: rows padded to 4
// bytes, blue-green-red) as a BMP file; the layouts are the same.
#include <cstddef>
#include <string>

bool WriteBmp24(const std::wstring& path, int width, int height, const unsigned char* data,
                std::size_t size);
