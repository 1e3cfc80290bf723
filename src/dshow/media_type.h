// A media type that owns its format block, and the standard helpers for
// media types handed across COM (allocated with CoTaskMemAlloc).
#pragma once

#include <windows.h>
#include <strmif.h>

class CMediaType : public AM_MEDIA_TYPE {
  public:
    CMediaType();
    explicit CMediaType(const GUID* majortype);
    CMediaType(const AM_MEDIA_TYPE& other);
    CMediaType(const CMediaType& other);
    ~CMediaType();

    CMediaType& operator=(const AM_MEDIA_TYPE& other);
    CMediaType& operator=(const CMediaType& other);
    bool operator==(const CMediaType& other) const;
    bool operator!=(const CMediaType& other) const { return !(*this == other); }

    // Copies other into this; E_OUTOFMEMORY when the format cannot be copied.
    HRESULT Set(const AM_MEDIA_TYPE& other);
    BOOL IsValid() const { return !IsEqualGUID(majortype, GUID_NULL); }

    const GUID* Type() const { return &majortype; }
    const GUID* Subtype() const { return &subtype; }
    const GUID* FormatType() const { return &formattype; }
    ULONG FormatLength() const { return cbFormat; }
    BYTE* Format() const { return pbFormat; }

    void SetType(const GUID* type) { majortype = *type; }
    void SetSubtype(const GUID* type) { subtype = *type; }
    void SetFormatType(const GUID* type) { formattype = *type; }
    void SetSampleSize(ULONG size);
    void SetVariableSize() { bFixedSizeSamples = FALSE; }
    void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }
    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    ULONG GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }

    // Format block management. The block is zero-filled when it grows.
    BYTE* AllocFormatBuffer(ULONG length);
    BYTE* ReallocFormatBuffer(ULONG length);
    BOOL SetFormat(const BYTE* format, ULONG length);
    void ResetFormatBuffer();
    void InitMediaType();

    // True when every GUID set in partial (non-null) matches this type, and
    // the format block matches when partial carries one.
    BOOL MatchesPartial(const CMediaType* partial) const;
    // True when the major type, subtype or format type is left open.
    BOOL IsPartiallySpecified() const;
};

// Frees the format block and the pUnk of a media type, leaving the struct.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a media type allocated with CreateMediaType or CoTaskMemAlloc.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* mt);
// Deep copy into an existing struct (format block with CoTaskMemAlloc).
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);
// A new CoTaskMemAlloc'd deep copy, or null.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* source);
