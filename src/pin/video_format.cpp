#include "pin/video_format.h"

#include <climits>

#include <uuids.h>

namespace qz {

LONG Rgb24ImageSize(LONG width, LONG height) {
    if (width <= 0 || height <= 0 || width > (LONG_MAX - 31) / 24) return 0;
    long long bytes = static_cast<long long>(Rgb24Stride(width)) * height;
    return bytes > LONG_MAX ? 0 : static_cast<LONG>(bytes);
}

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
    if (!IsEqualGUID(mt.majortype, MEDIATYPE_Video) || !IsEqualGUID(mt.subtype, MEDIASUBTYPE_RGB24))
        return false;
    const VIDEOINFOHEADER* vih = VideoInfo(mt);
    if (!vih) return false;
    const BITMAPINFOHEADER& bmi = vih->bmiHeader;
    return bmi.biBitCount == 24 && bmi.biCompression == BI_RGB && bmi.biWidth > 0 &&
           bmi.biHeight > 0 && Rgb24ImageSize(bmi.biWidth, bmi.biHeight) > 0;
}

}  // namespace qz
