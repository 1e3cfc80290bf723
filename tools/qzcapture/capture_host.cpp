#include "capture_host.h"

#include <cstdio>

namespace {

void FreeMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return;
    FreeMediaTypeContents(*mt);
    CoTaskMemFree(mt);
}

std::wstring ReadStringProperty(IPropertyBag* bag, const wchar_t* name) {
    VARIANT v;
    VariantInit(&v);
    std::wstring text;
    if (SUCCEEDED(bag->Read(name, &v, nullptr)) && v.vt == VT_BSTR && v.bstrVal) text = v.bstrVal;
    VariantClear(&v);
    return text;
}

// Walks the video input category; the visitor returns false to stop.
HRESULT ForEachVideoInput(const std::function<bool(IMoniker*, const std::wstring&)>& visit) {
    ComPtr<ICreateDevEnum> devEnum;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ICreateDevEnum, devEnum.PutVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IEnumMoniker> monikers;
    hr = devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0);
    if (hr != S_OK) return hr == S_FALSE ? S_FALSE : hr;  // empty category: S_FALSE, no enumerator
    ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.Put(), nullptr) == S_OK) {
        ComPtr<IPropertyBag> bag;
        std::wstring name;
        if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid())))
            name = ReadStringProperty(bag.Get(), L"FriendlyName");
        if (!visit(moniker.Get(), name)) break;
    }
    return S_OK;
}

}  // namespace

HRESULT ListVideoInputDevices(std::vector<VideoInputDevice>& devices) {
    devices.clear();
    return ForEachVideoInput([&](IMoniker* moniker, const std::wstring& name) {
        VideoInputDevice d;
        d.friendlyName = name;
        LPOLESTR display = nullptr;
        if (SUCCEEDED(moniker->GetDisplayName(nullptr, nullptr, &display)) && display) {
            d.displayName = display;
            CoTaskMemFree(display);
        }
        devices.push_back(d);
        return true;
    });
}

HRESULT BindVideoInputDevice(const wchar_t* friendlyName, ComPtr<IBaseFilter>& filter) {
    HRESULT bound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    HRESULT hr = ForEachVideoInput([&](IMoniker* moniker, const std::wstring& name) {
        if (name != friendlyName) return true;
        bound = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid());
        return false;
    });
    return FAILED(hr) ? hr : bound;
}

HRESULT FindOutputPin(IBaseFilter* filter, ComPtr<IPin>& pin) {
    return FindPin(filter, PINDIR_OUTPUT, pin);
}

HRESULT FindPin(IBaseFilter* filter, PIN_DIRECTION direction, ComPtr<IPin>& pin) {
    ComPtr<IEnumPins> pins;
    HRESULT hr = filter->EnumPins(pins.Put());
    if (FAILED(hr)) return hr;
    ComPtr<IPin> candidate;
    while (pins->Next(1, candidate.Put(), nullptr) == S_OK) {
        PIN_DIRECTION dir;
        if (SUCCEEDED(candidate->QueryDirection(&dir)) && dir == direction) {
            *pin.Put() = candidate.Get();
            candidate.Get()->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

namespace {

// Calls visit(format, type) for each entry of the list that has a media type;
// the visitor returns false to stop. The type is freed after the call.
HRESULT ForEachStreamCaps(IAMStreamConfig* config,
                          const std::function<bool(const StreamFormat&, AM_MEDIA_TYPE*)>& visit) {
    int count = 0, size = 0;
    HRESULT hr = config->GetNumberOfCapabilities(&count, &size);
    if (FAILED(hr)) return hr;
    if (size != sizeof(VIDEO_STREAM_CONFIG_CAPS)) return E_UNEXPECTED;
    for (int i = 0; i < count; ++i) {
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        AM_MEDIA_TYPE* mt = nullptr;
        if (config->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)) != S_OK || !mt) {
            FreeMediaType(mt);
            continue;
        }
        StreamFormat f;
        f.index = i;
        f.sampleSize = static_cast<long>(mt->lSampleSize);
        if (mt->formattype == FORMAT_VideoInfo && mt->pbFormat && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
            f.width = vih->bmiHeader.biWidth;
            f.height = vih->bmiHeader.biHeight;
            f.bitCount = vih->bmiHeader.biBitCount;
        }
        f.minFrameInterval = caps.MinFrameInterval;
        f.maxFrameInterval = caps.MaxFrameInterval;
        const bool goOn = visit(f, mt);
        FreeMediaType(mt);
        if (!goOn) break;
    }
    return S_OK;
}

}  // namespace

HRESULT ListStreamFormats(IAMStreamConfig* config, std::vector<StreamFormat>& formats) {
    formats.clear();
    return ForEachStreamCaps(config, [&](const StreamFormat& f, AM_MEDIA_TYPE*) {
        formats.push_back(f);
        return true;
    });
}

HRESULT SelectStreamFormat(IAMStreamConfig* config, int width, int height) {
    HRESULT selected = E_INVALIDARG;  // the size is not offered
    const HRESULT hr = ForEachStreamCaps(config, [&](const StreamFormat& f, AM_MEDIA_TYPE* mt) {
        if (f.width != width || f.height != height) return true;
        // No frame interval: the camera's own rate, not the nominal one.
        if (mt->formattype == FORMAT_VideoInfo && mt->pbFormat &&
            mt->cbFormat >= sizeof(VIDEOINFOHEADER))
            reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->AvgTimePerFrame = 0;
        selected = config->SetFormat(mt);
        return false;
    });
    return FAILED(hr) ? hr : selected;
}

void FreeMediaTypeContents(AM_MEDIA_TYPE& mt) {
    if (mt.cbFormat) CoTaskMemFree(mt.pbFormat);
    if (mt.pUnk) mt.pUnk->Release();
    mt.pbFormat = nullptr;
    mt.cbFormat = 0;
    mt.pUnk = nullptr;
}

std::wstring HResultText(HRESULT hr) {
    wchar_t code[16];
    std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    std::wstring text = code;
    const wchar_t* name = nullptr;
    switch (hr) {
        case E_ACCESSDENIED: name = L"E_ACCESSDENIED: the camera refused the value"; break;
        case E_INVALIDARG: name = L"E_INVALIDARG"; break;
        case E_POINTER: name = L"E_POINTER"; break;
        case E_NOINTERFACE: name = L"E_NOINTERFACE"; break;
        case E_FAIL: name = L"E_FAIL"; break;
        case VFW_E_NOT_STOPPED: name = L"VFW_E_NOT_STOPPED"; break;
        case VFW_E_NOT_CONNECTED: name = L"VFW_E_NOT_CONNECTED"; break;
        case VFW_E_CANNOT_CONNECT: name = L"VFW_E_CANNOT_CONNECT"; break;
        case REGDB_E_CLASSNOTREG: name = L"REGDB_E_CLASSNOTREG: the filter is not registered"; break;
        default: break;
    }
    if (name) text += L" (" + std::wstring(name) + L")";
    return text;
}
