#include "camera_settings.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <functional>

#include "capture_host.h"
#include "com_ptr.h"
#include "device/discovery/model_names.h"
#include "interfaces/qz_camera_interfaces.h"

struct CameraSettings::Interfaces {
    ComPtr<IImageProcessFunction> image;
    ComPtr<IExposureFunction> exposure;
    ComPtr<IOutputModeFunction> output;
    ComPtr<ICapabilityFunction> capability;
    ComPtr<ICameraDeviceFunction> device;
    ComPtr<ICameraResolutionFunction> resolution;
};

namespace {

// ---- value parsing -------------------------------------------------------

bool ToLong(const std::wstring& s, long lo, long hi, long& out) {
    if (s.empty()) return false;
    wchar_t* end = nullptr;
    errno = 0;
    const long v = std::wcstol(s.c_str(), &end, 0);
    if (errno != 0 || *end != L'\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool ToFloat(const std::wstring& s, float lo, float hi, float& out) {
    if (s.empty()) return false;
    wchar_t* end = nullptr;
    const float v = std::wcstof(s.c_str(), &end);
    if (*end != L'\0' || !(v >= lo && v <= hi)) return false;
    out = v;
    return true;
}

bool ToBool(const std::wstring& s, BOOL& out) {
    if (s == L"1" || s == L"on" || s == L"true" || s == L"yes") return out = TRUE, true;
    if (s == L"0" || s == L"off" || s == L"false" || s == L"no") return out = FALSE, true;
    return false;
}

std::vector<std::wstring> SplitCommas(const std::wstring& s) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = s.find(L',', start);
        parts.push_back(s.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
        if (comma == std::wstring::npos) return parts;
        start = comma + 1;
    }
}

const wchar_t* OnOff(BOOL b) { return b ? L"on" : L"off"; }

// ---- the setting table ---------------------------------------------------

using Ifs = CameraSettings::Interfaces;

struct Setting {
    const wchar_t* name;
    const wchar_t* help;
    // Prints the current value; null when the setting cannot be read.
    std::function<HRESULT(Ifs&, std::wstring&)> get;
    // Parses and applies; `bad` is set when the value does not parse.
    std::function<HRESULT(Ifs&, const std::wstring&, bool& bad)> set;
};

std::wstring Num(long v) { return std::to_wstring(v); }
std::wstring Flt(float v) {
    wchar_t b[32];
    std::swprintf(b, 32, L"%.3f", static_cast<double>(v));
    return b;
}

// A value with an on/off switch: "off" disables, a number enables and sets.
template <class Enable, class IsEnabled, class SetValue, class GetValue>
Setting Switched(const wchar_t* name, const wchar_t* help, Enable enable, IsEnabled isEnabled, SetValue setValue,
                 GetValue getValue) {
    return {name, help,
            [=](Ifs& i, std::wstring& out) {
                BOOL on = FALSE;
                HRESULT hr = isEnabled(i, &on);
                if (FAILED(hr)) return hr;
                std::wstring value;
                hr = getValue(i, value);
                if (FAILED(hr)) return hr;
                out = value + L" (" + OnOff(on) + L")";
                return S_OK;
            },
            [=](Ifs& i, const std::wstring& v, bool& bad) {
                BOOL on;
                if (ToBool(v, on) && (v == L"off" || v == L"on")) return enable(i, on);
                HRESULT hr = setValue(i, v, bad);
                if (bad || FAILED(hr)) return hr;
                return enable(i, TRUE);
            }};
}

template <class Set, class Get>
Setting Flag(const wchar_t* name, const wchar_t* help, Set set, Get get) {
    return {name, help,
            [=](Ifs& i, std::wstring& out) {
                BOOL on = FALSE;
                const HRESULT hr = get(i, &on);
                if (SUCCEEDED(hr)) out = OnOff(on);
                return hr;
            },
            [=](Ifs& i, const std::wstring& v, bool& bad) {
                BOOL on;
                if (!ToBool(v, on)) return bad = true, E_INVALIDARG;
                return set(i, on);
            }};
}

const std::vector<Setting>& Settings() {
    static const std::vector<Setting> table = {
        {L"exposure", L"exposure time register, 16-60000",
         [](Ifs& i, std::wstring& out) {
             USHORT v = 0;
             HRESULT hr = i.exposure->GetExposureTime(&v);
             if (SUCCEEDED(hr)) out = Num(v);
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             long n;
             if (!ToLong(v, 0, 65535, n)) return bad = true, E_INVALIDARG;
             return i.exposure->SetExposureTime(static_cast<USHORT>(n));
         }},
        Flag(L"autoexposure", L"automatic exposure, on|off",
             [](Ifs& i, BOOL on) { return i.exposure->EnableAutoExposure(on); },
             [](Ifs& i, BOOL* on) { return i.exposure->IsAutoExposureEnabled(on); }),
        {L"aetarget", L"target mean brightness of automatic exposure, 40-200",
         [](Ifs& i, std::wstring& out) {
             BYTE v = 0;
             HRESULT hr = i.exposure->GetAutoExposureTarget(&v);
             if (SUCCEEDED(hr)) out = Num(v);
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             long n;
             if (!ToLong(v, 0, 255, n)) return bad = true, E_INVALIDARG;
             return i.exposure->SetAutoExposureTarget(static_cast<BYTE>(n));
         }},
        {L"monogain", L"sensor gain of a monochrome camera, 8-63",
         [](Ifs& i, std::wstring& out) {
             BYTE v = 0;
             HRESULT hr = i.exposure->GetMonoGain(&v);
             if (SUCCEEDED(hr)) out = Num(v);
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             long n;
             if (!ToLong(v, 0, 255, n)) return bad = true, E_INVALIDARG;
             return i.exposure->SetMonoGain(static_cast<BYTE>(n));
         }},
        {L"gains", L"colour gains R,G,B of a colour camera, each 8-63",
         [](Ifs& i, std::wstring& out) {
             BYTE r = 0, g = 0, b = 0;
             HRESULT hr = i.image->GetColorGains(&r, &g, &b);
             if (SUCCEEDED(hr)) out = Num(r) + L"," + Num(g) + L"," + Num(b);
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             const auto parts = SplitCommas(v);
             long r, g, b;
             if (parts.size() != 3 || !ToLong(parts[0], 0, 255, r) || !ToLong(parts[1], 0, 255, g) ||
                 !ToLong(parts[2], 0, 255, b))
                 return bad = true, E_INVALIDARG;
             return i.image->SetColorGains(static_cast<BYTE>(r), static_cast<BYTE>(g), static_cast<BYTE>(b));
         }},
        {L"whitebalance", L"set whitebalance=1 starts a one-shot white balance (colour cameras)", nullptr,
         [](Ifs& i, const std::wstring& v, bool& bad) {
             if (v != L"1" && v != L"start" && v != L"on") return bad = true, E_INVALIDARG;
             return i.image->StartWhiteBalance();
         }},
        Switched(
            L"gamma", L"gamma exponent 0.0-10.0 (switches gamma on), or on|off",
            [](Ifs& i, BOOL on) { return i.image->EnableGamma(on); },
            [](Ifs& i, BOOL* on) { return i.image->IsGammaEnabled(on); },
            [](Ifs& i, const std::wstring& v, bool& bad) {
                float f;
                if (!ToFloat(v, 0.0f, 10.0f, f)) return bad = true, E_INVALIDARG;
                return i.image->SetGamma(f);
            },
            [](Ifs& i, std::wstring& out) {
                float f = 0;
                HRESULT hr = i.image->GetGamma(&f);
                if (SUCCEEDED(hr)) out = Flt(f);
                return hr;
            }),
        Switched(
            L"contrast", L"contrast -127..127 (switches contrast on), or on|off",
            [](Ifs& i, BOOL on) { return i.image->EnableContrast(on); },
            [](Ifs& i, BOOL* on) { return i.image->IsContrastEnabled(on); },
            [](Ifs& i, const std::wstring& v, bool& bad) {
                long n;
                if (!ToLong(v, -127, 127, n)) return bad = true, E_INVALIDARG;
                return i.image->SetContrast(static_cast<SHORT>(n));
            },
            [](Ifs& i, std::wstring& out) {
                SHORT n = 0;
                HRESULT hr = i.image->GetContrast(&n);
                if (SUCCEEDED(hr)) out = Num(n);
                return hr;
            }),
        Switched(
            L"saturation", L"saturation 0-255 (switches saturation on), or on|off (colour cameras)",
            [](Ifs& i, BOOL on) { return i.image->EnableSaturation(on); },
            [](Ifs& i, BOOL* on) { return i.image->IsSaturationEnabled(on); },
            [](Ifs& i, const std::wstring& v, bool& bad) {
                long n;
                if (!ToLong(v, 0, 255, n)) return bad = true, E_INVALIDARG;
                return i.image->SetSaturation(static_cast<BYTE>(n));
            },
            [](Ifs& i, std::wstring& out) {
                BYTE n = 0;
                HRESULT hr = i.image->GetSaturation(&n);
                if (SUCCEEDED(hr)) out = Num(n);
                return hr;
            }),
        Flag(L"mirror", L"left-right mirror, on|off", [](Ifs& i, BOOL on) { return i.image->SetFlip(0, on); },
             [](Ifs& i, BOOL* on) { return i.image->GetFlip(0, on); }),
        Flag(L"flip", L"top-bottom flip, on|off", [](Ifs& i, BOOL on) { return i.image->SetFlip(1, on); },
             [](Ifs& i, BOOL* on) { return i.image->GetFlip(1, on); }),
        Flag(L"grey", L"grey output of a colour camera, on|off",
             [](Ifs& i, BOOL on) { return i.image->SetGreyOutput(on); },
             [](Ifs& i, BOOL* on) { return i.image->GetGreyOutput(on); }),
        Flag(L"negative", L"inverted image, on|off", [](Ifs& i, BOOL on) { return i.image->SetNegative(on); },
             [](Ifs& i, BOOL* on) { return i.image->GetNegative(on); }),
        {L"speed", L"sensor speed level: 1 (high) or 2 (low)",
         [](Ifs& i, std::wstring& out) {
             int v = 0;
             HRESULT hr = i.image->GetSpeedLevel(&v);
             if (SUCCEEDED(hr)) out = Num(v);
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             long n;
             if (!ToLong(v, -1000, 1000, n)) return bad = true, E_INVALIDARG;
             return i.image->SetSpeedLevel(static_cast<int>(n));
         }},
        {L"framerate", L"frame-rate setting 0.0 (slowest) to 1.0 (fastest)",
         [](Ifs& i, std::wstring& out) {
             float f = 0;
             HRESULT hr = i.image->GetFrameRate(&f);
             if (SUCCEEDED(hr)) out = Flt(f);
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             float f;
             if (!ToFloat(v, 0.0f, 1.0f, f)) return bad = true, E_INVALIDARG;
             return i.image->SetFrameRate(f);
         }},
        {L"mode", L"acquisition mode: 0 (continuous) or 1 (triggered)",
         [](Ifs& i, std::wstring& out) {
             int v = 0;
             HRESULT hr = i.output->GetAcquisitionMode(&v);
             if (SUCCEEDED(hr)) out = Num(v) + (v == 0 ? L" (continuous)" : v == 1 ? L" (triggered)" : L"");
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             long n;
             if (v == L"continuous")
                 n = 0;
             else if (v == L"triggered")
                 n = 1;
             else if (!ToLong(v, -1000, 1000, n))
                 return bad = true, E_INVALIDARG;
             return i.output->SetAcquisitionMode(static_cast<int>(n));
         }},
        {L"framespertrigger", L"frames per software trigger, 0 (unlimited) to 255",
         [](Ifs& i, std::wstring& out) {
             int v = 0;
             HRESULT hr = i.output->GetFramesPerTrigger(&v);
             if (SUCCEEDED(hr)) out = Num(v);
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             long n;
             if (!ToLong(v, 0, 255, n)) return bad = true, E_INVALIDARG;
             return i.output->SetFramesPerTrigger(static_cast<int>(n));
         }},
        {L"trigger", L"set trigger=1 sends a software trigger (triggered mode only)", nullptr,
         [](Ifs& i, const std::wstring& v, bool& bad) {
             if (v != L"1") return bad = true, E_INVALIDARG;
             return i.output->SoftwareTrigger();
         }},
        {L"paramset", L"parameter sets: A-D loads a set, save:A-D saves one, defaults loads the defaults",
         [](Ifs& i, std::wstring& out) {
             int v = 0;
             HRESULT hr = i.capability->GetParameterSetIndex(&v);
             if (SUCCEEDED(hr))
                 out = v >= 0 && v <= 3 ? std::wstring(1, static_cast<wchar_t>(L'A' + v))
                                        : v == 255 ? std::wstring(L"defaults") : Num(v);
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             auto letter = [](const std::wstring& s) {
                 return s.size() == 1 && ((s[0] >= L'A' && s[0] <= L'D') || (s[0] >= L'a' && s[0] <= L'd'))
                            ? static_cast<int>((s[0] | 0x20) - L'a')
                            : -1;
             };
             if (v == L"defaults") return i.capability->LoadDefaultParameters();
             if (v.rfind(L"save:", 0) == 0) {
                 const int n = letter(v.substr(5));
                 if (n < 0) return bad = true, E_INVALIDARG;
                 return i.capability->SaveParameterSet(n);
             }
             const int n = letter(v.rfind(L"load:", 0) == 0 ? v.substr(5) : v);
             if (n < 0) return bad = true, E_INVALIDARG;
             return i.capability->LoadParameterSet(n);
         }},
        {L"resolution", L"a preset index, or a region of interest x,y,width,height (even values)",
         [](Ifs& i, std::wstring& out) {
             ResolutionState s = {};
             HRESULT hr = i.resolution->GetResolution(&s);
             if (FAILED(hr)) return hr;
             if (s.isRoi)
                 out = Num(s.x) + L"," + Num(s.y) + L"," + Num(s.width) + L"," + Num(s.height);
             else
                 out = L"preset " + Num(static_cast<long>(s.x) & 0xFF);
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             ResolutionState s = {};
             const auto parts = SplitCommas(v);
             long n[4];
             if (parts.size() == 1) {
                 if (!ToLong(parts[0], 0, 255, n[0])) return bad = true, E_INVALIDARG;
                 s.isRoi = 0;
                 s.x = static_cast<int>(n[0]);
             } else if (parts.size() == 4) {
                 for (int k = 0; k < 4; ++k)
                     if (!ToLong(parts[k], 0, 100000, n[k])) return bad = true, E_INVALIDARG;
                 s.isRoi = 1;
                 s.x = static_cast<int>(n[0]);
                 s.y = static_cast<int>(n[1]);
                 s.width = static_cast<int>(n[2]);
                 s.height = static_cast<int>(n[3]);
             } else {
                 return bad = true, E_INVALIDARG;
             }
             return i.resolution->SetResolution(&s);
         }},
        {L"camera", L"USB address of the camera in use; set camera=ADDRESS selects another",
         [](Ifs& i, std::wstring& out) {
             BYTE a = 0;
             HRESULT hr = i.device->GetUsbAddress(&a);
             if (SUCCEEDED(hr)) out = Num(a);
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             long n;
             if (!ToLong(v, 0, 255, n)) return bad = true, E_INVALIDARG;
             return i.device->SelectCamera(static_cast<BYTE>(n));
         }},
        {L"serial", L"the camera's serial number text, up to 32 bytes",
         [](Ifs& i, std::wstring& out) {
             BYTE data[33] = {};
             int read = 0;
             HRESULT hr = i.device->GetSerialNumber(data, 32, &read);
             if (FAILED(hr)) return hr;
             if (read < 0 || read > 32) read = 32;
             // The camera keeps the text as UTF-16.
             std::wstring text;
             for (int k = 0; k + 1 < read; k += 2) {
                 const wchar_t c = static_cast<wchar_t>(data[k] | (data[k + 1] << 8));
                 if (!c) break;
                 text += c;
             }
             out = L"\"" + text + L"\"";
             return hr;
         },
         [](Ifs& i, const std::wstring& v, bool& bad) {
             if (v.size() > 16) return bad = true, E_INVALIDARG;
             BYTE data[32] = {};
             for (size_t k = 0; k < v.size(); ++k) {
                 data[2 * k] = static_cast<BYTE>(v[k] & 0xFF);
                 data[2 * k + 1] = static_cast<BYTE>((v[k] >> 8) & 0xFF);
             }
             int written = 0;
             return i.device->SetSerialNumber(data, 32, &written);
         }},
    };
    return table;
}

const Setting* FindSetting(const std::wstring& name) {
    for (const auto& s : Settings())
        if (name == s.name) return &s;
    return nullptr;
}

struct EnumState {
    std::vector<AttachedCamera>* cameras;
};

int CALLBACK OnCamera(int index, int usbAddress, void* context) {
    auto* state = static_cast<EnumState*>(context);
    if (!state || state->cameras->size() >= 256) return 0;
    state->cameras->push_back({index, usbAddress});
    return 1;
}

}  // namespace

HRESULT CameraSettings::Open(IBaseFilter* filter) {
    Close();
    if (!filter) return E_POINTER;
    ifs_ = new Interfaces;
    ComPtr<IPin> pin;
    HRESULT hr = FindOutputPin(filter, pin);
    if (SUCCEEDED(hr)) hr = filter->QueryInterface(IID_IImageProcessFunction, ifs_->image.PutVoid());
    if (SUCCEEDED(hr)) hr = filter->QueryInterface(IID_IExposureFunction, ifs_->exposure.PutVoid());
    if (SUCCEEDED(hr)) hr = filter->QueryInterface(IID_IOutputModeFunction, ifs_->output.PutVoid());
    if (SUCCEEDED(hr)) hr = pin->QueryInterface(IID_ICapabilityFunction, ifs_->capability.PutVoid());
    if (SUCCEEDED(hr)) hr = pin->QueryInterface(IID_ICameraDeviceFunction, ifs_->device.PutVoid());
    if (SUCCEEDED(hr)) hr = pin->QueryInterface(IID_ICameraResolutionFunction, ifs_->resolution.PutVoid());
    if (FAILED(hr)) Close();
    return hr;
}

void CameraSettings::Close() {
    delete ifs_;
    ifs_ = nullptr;
}

HRESULT CameraSettings::Print(const std::wstring& name, std::wstring& error) {
    if (!ifs_) return E_UNEXPECTED;
    if (!name.empty()) {
        const Setting* s = FindSetting(name);
        if (!s) return error = L"unknown setting '" + name + L"' (see qzcapture help)", E_INVALIDARG;
        if (!s->get) return error = L"setting '" + name + L"' can only be set", E_INVALIDARG;
        std::wstring value;
        const HRESULT hr = s->get(*ifs_, value);
        if (FAILED(hr)) return error = L"cannot read " + name + L": " + HResultText(hr), hr;
        std::wprintf(L"%ls=%ls\n", name.c_str(), value.c_str());
        return S_OK;
    }
    for (const auto& s : Settings()) {
        if (!s.get) continue;
        std::wstring value;
        const HRESULT hr = s.get(*ifs_, value);
        // A setting of the other colour variant is refused: show it as such.
        std::wprintf(L"%ls=%ls\n", s.name, SUCCEEDED(hr) ? value.c_str() : L"(not available)");
    }
    return S_OK;
}

std::wstring CameraSettings::Values(const std::vector<std::wstring>& names) {
    std::wstring text;
    if (!ifs_) return text;
    for (const auto& name : names) {
        const Setting* s = FindSetting(name);
        std::wstring value;
        if (!s || !s->get || FAILED(s->get(*ifs_, value))) continue;
        if (!text.empty()) text += L' ';
        text += name + L"=" + value;
    }
    return text;
}

HRESULT CameraSettings::Apply(const std::wstring& assignment, std::wstring& error) {
    if (!ifs_) return E_UNEXPECTED;
    const size_t eq = assignment.find(L'=');
    if (eq == std::wstring::npos) return error = L"expected NAME=VALUE, got '" + assignment + L"'", E_INVALIDARG;
    const std::wstring name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
    const Setting* s = FindSetting(name);
    if (!s) return error = L"unknown setting '" + name + L"' (see qzcapture help)", E_INVALIDARG;
    bool bad = false;
    const HRESULT hr = s->set(*ifs_, value, bad);
    if (bad) return error = L"bad value '" + value + L"' for " + name + L": " + s->help, E_INVALIDARG;
    if (FAILED(hr)) return error = L"the camera refused " + name + L"=" + value + L": " + HResultText(hr), hr;
    return S_OK;
}

HRESULT CameraSettings::ListCameras(std::vector<AttachedCamera>& cameras) {
    cameras.clear();
    if (!ifs_) return E_UNEXPECTED;
    EnumState state{&cameras};
    return ifs_->device->EnumerateCameras(OnCamera, &state);
}

HRESULT CameraSettings::SelectCamera(int usbAddress) {
    if (!ifs_) return E_UNEXPECTED;
    if (usbAddress < 0 || usbAddress > 255) return E_INVALIDARG;
    return ifs_->device->SelectCamera(static_cast<BYTE>(usbAddress));
}

HRESULT CameraSettings::Describe(std::wstring& model, std::wstring& serial, int& usbAddress) {
    if (!ifs_) return E_UNEXPECTED;
    int index = 0;
    HRESULT hr = ifs_->device->GetModelIndex(&index);
    if (FAILED(hr)) return hr;
    for (const char16_t* c = ModelDisplayName(index); *c; ++c) model += static_cast<wchar_t>(*c);
    std::wstring error;
    const Setting* s = FindSetting(L"serial");
    std::wstring text;
    if (SUCCEEDED(s->get(*ifs_, text))) serial = text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
    BYTE address = 0;
    if (SUCCEEDED(ifs_->device->GetUsbAddress(&address))) usbAddress = address;
    return S_OK;
}

void CameraSettings::PrintHelp() {
    std::wprintf(L"settings for get/set (and grab --set):\n");
    std::wprintf(
        L"A camera opens with its active parameter set: a value set with `set` lasts while the\n"
        L"camera is open; to keep it, save it to a set and make that set active, e.g.\n"
        L"  qzcapture set exposure=1000 paramset=save:A paramset=A\n"
        L"The resolution and the acquisition mode are kept by themselves.\n"
        L"In `set`, settle=SECONDS runs the camera until the automatic exposure and the\n"
        L"white balance have settled (the exposure and the gains stay the same for %d\n"
        L"frames), at most SECONDS, and prints the values reached, e.g.\n"
        L"  qzcapture set autoexposure=on whitebalance=1 settle=30\n",
        kSettleFrames);
    for (const auto& s : Settings()) std::wprintf(L"  %-17ls %ls\n", s.name, s.help);
}
