#include "pin/video_format.h"

#include <cstddef>

#include <uuids.h>

namespace qz {

// The portable checks read the block at these places.
static_assert(sizeof(VIDEOINFOHEADER) == kVideoInfoHeaderBytes);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == kAvgTimePerFrameOffset);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == kBitmapHeaderOffset);
static_assert(offsetof(BITMAPINFOHEADER, biWidth) == 4 &&
              offsetof(BITMAPINFOHEADER, biHeight) == 8 &&
              offsetof(BITMAPINFOHEADER, biBitCount) == 14 &&
              offsetof(BITMAPINFOHEADER, biCompression) == 16 &&
              offsetof(BITMAPINFOHEADER, biSizeImage) == 20);

LONG Rgb24ImageSize(LONG width, LONG height) { return Rgb24FrameBytes(width, height); }

HRESULT BuildRgb24Type(CMediaType* mt, LONG width, LONG height, LONGLONG avgTimePerFrame) {
    LONG image = Rgb24ImageSize(width, height);
    if (image == 0) return E_INVALIDARG;
    CMediaType built;
    auto* vih =
        reinterpret_cast<VIDEOINFOHEADER*>(built.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih) return E_OUTOFMEMORY;
    built.SetType(&MEDIATYPE_Video);
    built.SetSubtype(&MEDIASUBTYPE_RGB24);
    built.SetFormatType(&FORMAT_VideoInfo);
    built.bFixedSizeSamples = TRUE;
    built.bTemporalCompression = FALSE;
    built.lSampleSize = static_cast<ULONG>(image);
    vih->AvgTimePerFrame = avgTimePerFrame;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 24;
    vih->bmiHeader.biCompression = BI_RGB;
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(image);
    return mt->Set(built);
}

const VIDEOINFOHEADER* VideoInfo(const AM_MEDIA_TYPE& mt) {
    if (!IsEqualGUID(mt.formattype, FORMAT_VideoInfo)) return nullptr;
    if (mt.cbFormat < sizeof(VIDEOINFOHEADER) || !mt.pbFormat) return nullptr;
    return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
}

bool IsUsableRgb24(const AM_MEDIA_TYPE& mt) {
    return IsUsableRgb24Format(ReadRgb24Format(
        IsEqualGUID(mt.majortype, MEDIATYPE_Video) != FALSE,
        IsEqualGUID(mt.subtype, MEDIASUBTYPE_RGB24) != FALSE,
        IsEqualGUID(mt.formattype, FORMAT_VideoInfo) != FALSE, mt.pbFormat, mt.cbFormat));
}

}  // namespace qz
