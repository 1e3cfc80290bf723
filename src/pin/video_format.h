// The pin's one video format: uncompressed bottom-up RGB24 in a
// VIDEOINFOHEADER.
#pragma once

#include <windows.h>
#include <strmif.h>
#include <amvideo.h>

#include "dshow/media_type.h"
#include "imaging/conversion_kernels.h"
#include "imaging/rgb24_format.h"

namespace qz {

// Row length of a 24-bit bitmap row, rounded up to 4 bytes.
constexpr LONG Rgb24Stride(LONG width) { return ((width * 24 + 31) / 8) & ~3; }

// Bytes of a W x H RGB24 image with padded rows; 0 for sizes that do not
// fit a LONG (Rgb24FrameBytes).
LONG Rgb24ImageSize(LONG width, LONG height);

// Fills mt with the RGB24 video type of width x height whose frames follow
// one another by avgTimePerFrame (100 ns).
HRESULT BuildRgb24Type(CMediaType* mt, LONG width, LONG height, LONGLONG avgTimePerFrame);

// The VIDEOINFOHEADER of a type, or null when the type has no such block.
const VIDEOINFOHEADER* VideoInfo(const AM_MEDIA_TYPE& mt);

// True for a video RGB24 type with a usable VIDEOINFOHEADER: 24 bits, BI_RGB,
// positive width and height (IsUsableRgb24Format on the type's block).
bool IsUsableRgb24(const AM_MEDIA_TYPE& mt);

// The pin's formats beside RGB24, each a twin of the RGB24 type of the same
// size and rate: RGB32 (bottom-up as RGB24, 32 bits, BI_RGB) and, for
// monochrome cameras, 8-bit grey (Y800: FourCC rows of one byte a pixel,
// top-down as every YUV format).
extern const GUID kSubtypeY800;
inline constexpr DWORD kFourccY800 = 0x30303859;  // 'Y800'

// The output format a subtype stands for among the pin's formats; false for
// any other subtype.
bool PinFormatOf(const GUID& subtype, OutputFormat* format);
// Bytes of a width x height frame of the format as the pin sends it (rows of
// DefaultStride); 0 for sizes that do not fit a LONG.
LONG PinImageSize(OutputFormat format, LONG width, LONG height);
// The row order the pin's samples of the format are in.
RowOrder PinRowOrder(OutputFormat format);
// The type `rgb24` (one of the pin's RGB24 types) in `format`: the same type
// with its subtype, sample size and the bitmap's bit count, compression and
// image size made the format's.
HRESULT BuildTwinType(const CMediaType& rgb24, OutputFormat format, CMediaType* twin);
// The RGB24 type of which `type` (one of the pin's types, in any of its
// formats) is the twin; a copy of it when it is RGB24.
HRESULT BuildRgb24Origin(const CMediaType& type, CMediaType* rgb24);
// True for a video type of the pin's formats (RGB24 or RGB32; grey only when
// `grey`) with a whole VIDEOINFOHEADER of the format's bit count and
// compression, a positive width and height and a frame that fits a LONG.
bool IsUsablePinType(const AM_MEDIA_TYPE& mt, bool grey);

}  // namespace qz
