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

// {30303859-0000-0010-8000-00AA00389B71}: the FourCC subtype of 'Y800'.
const GUID kSubtypeY800 = {
    kFourccY800, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

bool PinFormatOf(const GUID& subtype, OutputFormat* format) {
    if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB24)) {
        *format = OutputFormat::Rgb24;
    } else if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB32)) {
        *format = OutputFormat::Rgb32;
    } else if (IsEqualGUID(subtype, kSubtypeY800)) {
        *format = OutputFormat::Grey8;
    } else {
        return false;
    }
    return true;
}

LONG PinImageSize(OutputFormat format, LONG width, LONG height) {
    if (format == OutputFormat::Rgb24) return Rgb24ImageSize(width, height);
    if (width <= 0 || height <= 0 || width > 0x1FFFFFFF) return 0;
    const int stride = DefaultStride(format, static_cast<int>(width));
    const long long bytes = static_cast<long long>(stride) * height;
    return stride == 0 || bytes > 0x7FFFFFFF ? 0 : static_cast<LONG>(bytes);
}

RowOrder PinRowOrder(OutputFormat format) { return NaturalRowOrder(format); }

namespace {

WORD BitCountOf(OutputFormat format) {
    switch (format) {
        case OutputFormat::Rgb32:
            return 32;
        case OutputFormat::Grey8:
            return 8;
        default:
            return 24;
    }
}

const GUID& SubtypeOf(OutputFormat format) {
    switch (format) {
        case OutputFormat::Rgb32:
            return MEDIASUBTYPE_RGB32;
        case OutputFormat::Grey8:
            return kSubtypeY800;
        default:
            return MEDIASUBTYPE_RGB24;
    }
}

// `type` with its format fields made those of `format`.
HRESULT Reformat(const CMediaType& type, OutputFormat format, CMediaType* out) {
    const VIDEOINFOHEADER* vih = VideoInfo(type);
    if (!vih) return E_INVALIDARG;
    const LONG image = PinImageSize(format, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight);
    if (image == 0) return E_INVALIDARG;
    CMediaType built;
    HRESULT hr = built.Set(type);
    if (FAILED(hr)) return hr;
    built.SetSubtype(&SubtypeOf(format));
    built.lSampleSize = static_cast<ULONG>(image);
    auto* header = &reinterpret_cast<VIDEOINFOHEADER*>(built.pbFormat)->bmiHeader;
    header->biBitCount = BitCountOf(format);
    header->biCompression = format == OutputFormat::Grey8 ? kFourccY800 : BI_RGB;
    header->biSizeImage = static_cast<DWORD>(image);
    return out->Set(built);
}

}  // namespace

HRESULT BuildTwinType(const CMediaType& rgb24, OutputFormat format, CMediaType* twin) {
    return Reformat(rgb24, format, twin);
}

HRESULT BuildRgb24Origin(const CMediaType& type, CMediaType* rgb24) {
    return Reformat(type, OutputFormat::Rgb24, rgb24);
}

bool IsUsablePinType(const AM_MEDIA_TYPE& mt, bool grey) {
    OutputFormat format;
    if (!IsEqualGUID(mt.majortype, MEDIATYPE_Video) || !PinFormatOf(mt.subtype, &format))
        return false;
    if (format == OutputFormat::Grey8 && !grey) return false;
    const Rgb24Format f =
        ReadRgb24Format(true, true, IsEqualGUID(mt.formattype, FORMAT_VideoInfo) != FALSE,
                        mt.pbFormat, mt.cbFormat);
    const DWORD compression = format == OutputFormat::Grey8 ? kFourccY800 : BI_RGB;
    return f.hasHeader && f.bitCount == BitCountOf(format) && f.compression == compression &&
           PinImageSize(format, f.width, f.height) > 0;
}

}  // namespace qz
