#pragma once
// The DirectShow side of qzcapture: finding capture devices, reading their
// formats and building the capture graph.
#include <windows.h>
#include <dshow.h>

#include <functional>
#include <string>
#include <vector>

#include "com_ptr.h"

// The friendly name under which our filter is listed.
inline constexpr wchar_t kQzFriendlyName[] = L"QZ USB Camera";

struct VideoInputDevice {
    std::wstring friendlyName;
    std::wstring displayName;
};

// Lists the video input devices of the system device enumerator. S_FALSE
// with an empty list when the category is empty.
HRESULT ListVideoInputDevices(std::vector<VideoInputDevice>& devices);

// Creates the filter of the first video input device with the given friendly
// name.
HRESULT BindVideoInputDevice(const wchar_t* friendlyName, ComPtr<IBaseFilter>& filter);

// The filter's first pin in that direction.
HRESULT FindPin(IBaseFilter* filter, PIN_DIRECTION direction, ComPtr<IPin>& pin);
// The filter's first output pin.
HRESULT FindOutputPin(IBaseFilter* filter, ComPtr<IPin>& pin);

// One entry of IAMStreamConfig's list.
struct StreamFormat {
    int index = 0;
    int width = 0;
    int height = 0;
    int bitCount = 0;
    long sampleSize = 0;
    LONGLONG minFrameInterval = 0;  // 100-ns units
    LONGLONG maxFrameInterval = 0;
};

HRESULT ListStreamFormats(IAMStreamConfig* config, std::vector<StreamFormat>& formats);

// Selects the format of the given size through IAMStreamConfig::SetFormat.
// E_INVALIDARG when the size is not offered.
HRESULT SelectStreamFormat(IAMStreamConfig* config, int width, int height);

// Frees the format block and the unknown of a media type the caller owns.
void FreeMediaTypeContents(AM_MEDIA_TYPE& mt);

std::wstring HResultText(HRESULT hr);
