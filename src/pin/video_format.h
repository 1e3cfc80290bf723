// The pin's one video format: uncompressed bottom-up RGB24 in a
// VIDEOINFOHEADER.
#pragma once

#include <windows.h>
#include <strmif.h>
#include <amvideo.h>

#include "dshow/media_type.h"

namespace qz {

// Row length of a 24-bit bitmap row, rounded up to 4 bytes.
constexpr LONG Rgb24Stride(LONG width) { return ((width * 24 + 31) / 8) & ~3; }

// Bytes of a W x H RGB24 image with padded rows; 0 for sizes that do not
// fit a LONG.
LONG Rgb24ImageSize(LONG width, LONG height);

// Fills mt with the RGB24 video type of width x height whose frames follow
// one another by avgTimePerFrame (100 ns).
HRESULT BuildRgb24Type(CMediaType* mt, LONG width, LONG height, LONGLONG avgTimePerFrame);

// The VIDEOINFOHEADER of a type, or null when the type has no such block.
const VIDEOINFOHEADER* VideoInfo(const AM_MEDIA_TYPE& mt);

// True for a video RGB24 type with a usable VIDEOINFOHEADER: 24 bits, BI_RGB,
// positive width and height.
bool IsUsableRgb24(const AM_MEDIA_TYPE& mt);

}  // namespace qz
