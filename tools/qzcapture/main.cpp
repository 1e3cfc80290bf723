// qzcapture: a small DirectShow host for the QZ USB cameras. Lists the video
// input devices, shows a camera's formats, captures frames to BMP files
// through a real filter graph, reads and changes the camera's settings and
// opens the property pages.
#include <windows.h>
#include <dshow.h>
#include <io.h>
#include <olectl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "camera_presence.h"
#include "camera_settings.h"
#include "capture_host.h"
#include "com_ptr.h"
#include "frame_grabber.h"
#include "preview_window.h"
#include "virtual_camera.h"

namespace {

const wchar_t kUsage[] =
    L"usage: qzcapture COMMAND [OPTIONS]\n"
    L"  list                              video input devices and the attached QZ cameras\n"
    L"  formats [--camera N | --device NAME]  the capture pin's formats (IAMStreamConfig)\n"
    L"  grab [--camera N | --device NAME] [--format WxH] [--frames N] [--seconds S] [--out DIR]\n"
    L"       [--set NAME=VALUE ...] [--black-frames]\n"
    L"                                    capture frames, write frame-0001.bmp ... to DIR;\n"
    L"                                    --black-frames: the filter's black frames when no\n"
    L"                                    camera is attached\n"
    L"  get [NAME]                        show one or all camera settings\n"
    L"  set NAME=VALUE ...                change camera settings; settle=SECONDS among them runs\n"
    L"                                    the camera until exposure and gains settle\n"
    L"  props [--pin]                     the property pages of the filter or of the pin\n"
    L"  preview [--camera N | --device NAME] [--format WxH] [--props | --pin-props]\n"
    L"          [--seconds S] [--snapshot FILE]\n"
    L"                                    the camera's live picture in a window, with the\n"
    L"                                    filter's or the pin's property pages beside it;\n"
    L"                                    --snapshot writes the picture shown at the end\n"
    L"  vcam add [--camera SERIAL] | remove | list\n"
    L"                                    the Windows 11 virtual camera for Media Foundation\n"
    L"                                    apps (add and remove need an administrator)\n"
    L"  help                              this text and the setting names\n"
    L"--camera N selects the N-th attached camera (0 first) as `list` shows them;\n"
    L"--device NAME opens the video input device of that name (a camera's own entry).\n"
    L"Exit codes: 0 done, 1 failed, 2 bad usage; without a camera 3 (none plugged in),\n"
    L"4 (plugged in but not bound to the driver package), 5 (in use by another program).\n";

struct Options {
    std::wstring command;
    int camera = -1;
    std::wstring device;  // a video input device's friendly name
    int width = 0, height = 0;
    int frames = 0;
    double seconds = 0;
    std::wstring outDir;
    std::vector<std::wstring> settings;  // NAME=VALUE
    std::wstring getName;
    bool pin = false;
    bool blackFrames = false;  // grab without a camera
    PreviewOptions::Pages pages = PreviewOptions::Pages::None;
    std::wstring snapshot;
    std::wstring vcamAction;  // add, remove, list
    std::wstring serial;      // vcam add --camera
};

bool ParseInt(const wchar_t* text, int lo, int hi, int& out) {
    if (!text || !*text) return false;
    wchar_t* end = nullptr;
    errno = 0;
    const long v = std::wcstol(text, &end, 10);
    if (errno != 0 || *end != L'\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

bool ParseSeconds(const wchar_t* text, double& out) {
    if (!text || !*text) return false;
    wchar_t* end = nullptr;
    const double v = std::wcstod(text, &end);
    if (*end != L'\0' || !(v > 0) || v > 86400) return false;
    out = v;
    return true;
}

bool ParseSize(const wchar_t* text, int& w, int& h) {
    std::wstring s = text ? text : L"";
    const size_t x = s.find_first_of(L"xX");
    if (x == std::wstring::npos) return false;
    return ParseInt(s.substr(0, x).c_str(), 1, 65536, w) &&
           ParseInt(s.substr(x + 1).c_str(), 1, 65536, h);
}

int Fail(const std::wstring& message, bool usage = true) {
    std::fwprintf(stderr, L"qzcapture: %ls\n", message.c_str());
    if (usage) std::fwprintf(stderr, L"%ls", kUsage);
    return 2;
}

// Returns an empty string on success, else the error.
std::wstring ParseArguments(int argc, wchar_t** argv, Options& o) {
    if (argc < 2) return L"no command given";
    o.command = argv[1];
    const std::wstring& c = o.command;
    if (c != L"list" && c != L"formats" && c != L"grab" && c != L"get" && c != L"set" &&
        c != L"props" && c != L"help" && c != L"vcam" && c != L"preview")
        return L"unknown command '" + c + L"'";
    for (int i = 2; i < argc; ++i) {
        const std::wstring a = argv[i];
        const wchar_t* next = i + 1 < argc ? argv[i + 1] : nullptr;
        auto needs = [&](const wchar_t* what) { return L"option " + a + L" needs " + what; };
        const bool capture = c == L"grab" || c == L"formats" || c == L"preview";
        const bool streams = c == L"grab" || c == L"preview";
        if (c == L"vcam") {
            if (o.vcamAction.empty() && (a == L"add" || a == L"remove" || a == L"list")) {
                o.vcamAction = a;
            } else if (a == L"--camera" && o.vcamAction == L"add" && o.serial.empty()) {
                if (!next || !*next || std::wcslen(next) > 16)
                    return needs(L"a camera serial number");
                o.serial = next;
                ++i;
            } else {
                return L"unexpected argument '" + a + L"'";
            }
        } else if (a == L"--camera" && (capture || c == L"get" || c == L"set" || c == L"props")) {
            if (!ParseInt(next, 0, 255, o.camera)) return needs(L"a camera number 0-255");
            ++i;
        } else if (a == L"--device" && capture) {
            if (!next || !*next) return needs(L"a video input device name");
            o.device = next;
            ++i;
        } else if (a == L"--format" && streams) {
            if (!ParseSize(next, o.width, o.height)) return needs(L"a size WxH, e.g. 640x480");
            ++i;
        } else if (a == L"--frames" && c == L"grab") {
            if (!ParseInt(next, 1, 1000000, o.frames)) return needs(L"a frame count 1-1000000");
            ++i;
        } else if (a == L"--seconds" && streams) {
            if (!ParseSeconds(next, o.seconds)) return needs(L"a positive number of seconds");
            ++i;
        } else if (a == L"--out" && c == L"grab") {
            if (!next || !*next) return needs(L"a directory");
            o.outDir = next;
            ++i;
        } else if (a == L"--set" && c == L"grab") {
            if (!next || !std::wcschr(next, L'=')) return needs(L"NAME=VALUE");
            o.settings.push_back(next);
            ++i;
        } else if (a == L"--black-frames" && c == L"grab") {
            o.blackFrames = true;
        } else if (a == L"--pin" && c == L"props") {
            o.pin = true;
        } else if ((a == L"--props" || a == L"--pin-props") && c == L"preview") {
            const auto pages =
                a == L"--props" ? PreviewOptions::Pages::Filter : PreviewOptions::Pages::Pin;
            if (o.pages != PreviewOptions::Pages::None && o.pages != pages)
                return L"--props and --pin-props exclude each other";
            o.pages = pages;
        } else if (a == L"--snapshot" && c == L"preview") {
            if (!next || !*next) return needs(L"a file name");
            o.snapshot = next;
            ++i;
        } else if (c == L"set" && a.find(L'=') != std::wstring::npos && a[0] != L'-') {
            o.settings.push_back(a);
        } else if (c == L"get" && o.getName.empty() && a[0] != L'-') {
            o.getName = a;
        } else {
            return L"unexpected argument '" + a + L"'";
        }
    }
    if (c == L"set" && o.settings.empty()) return L"set needs NAME=VALUE";
    if (c == L"vcam" && o.vcamAction.empty()) return L"vcam needs add, remove or list";
    if (o.camera >= 0 && !o.device.empty()) return L"--camera and --device exclude each other";
    if (c == L"grab" && o.frames == 0 && o.seconds == 0) o.frames = 10;
    return L"";
}

struct Com {
    HRESULT hr;
    explicit Com(DWORD apartment) : hr(CoInitializeEx(nullptr, apartment)) {}
    ~Com() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

// Without a camera the filter still works (black frames, refused values),
// which a command must not pass off as the camera's: it says why there is
// none and exits with the code of that cause.
constexpr HRESULT kNoCamera = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0301);
// The camera is there, but another program has it open.
constexpr HRESULT kCameraInUse = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0302);

// Whether the filter's camera is there but another program has it open: the
// standard controls then answer busy rather than no device.
bool HeldByAnotherProgram(IBaseFilter* filter) {
    ComPtr<IAMCameraControl> control;
    if (FAILED(filter->QueryInterface(IID_IAMCameraControl, control.PutVoid()))) return false;
    long value = 0, flags = 0;
    return control->Get(CameraControl_Exposure, &value, &flags) == HRESULT_FROM_WIN32(ERROR_BUSY);
}

HRESULT OpenFilter(const Options& o, ComPtr<IBaseFilter>& filter, CameraSettings& settings,
                   std::wstring& error, bool needCamera = true) {
    const std::wstring device = o.device.empty() ? kQzFriendlyName : o.device;
    HRESULT hr = BindVideoInputDevice(device.c_str(), filter);
    if (FAILED(hr))
        return error = L"no \"" + device + L"\" video input device: " + HResultText(hr), hr;
    hr = settings.Open(filter.Get());
    if (FAILED(hr))
        return error = L"the filter has no camera control interfaces: " + HResultText(hr), hr;
    std::vector<AttachedCamera> cameras;
    if (needCamera || o.camera >= 0) settings.ListCameras(cameras);
    if (needCamera && cameras.empty()) return kNoCamera;
    if (o.camera >= 0) {
        if (o.camera >= static_cast<int>(cameras.size()))
            return error = L"there is no camera " + std::to_wstring(o.camera) + L" (" +
                           std::to_wstring(cameras.size()) + L" attached)",
                   E_INVALIDARG;
        hr = settings.SelectCamera(cameras[o.camera].usbAddress);
        if (FAILED(hr) && !HeldByAnotherProgram(filter.Get()))
            return error = L"cannot select camera " + std::to_wstring(o.camera) + L": " +
                           HResultText(hr),
                   hr;
    }
    // The formats of a camera in use are still listed (they follow from its
    // model); what reads, sets or streams the camera itself cannot go on.
    if (needCamera && o.command != L"formats" && HeldByAnotherProgram(filter.Get()))
        return error = (o.camera >= 0 ? L"camera " + std::to_wstring(o.camera)
                                      : std::wstring(L"the camera")) +
                       L" is in use by another program; close that program and try again",
               kCameraInUse;
    return S_OK;
}

// Says why the filter found no camera; the exit code of that cause.
int NoCamera() {
    const NoCameraDiagnosis d = DiagnoseNoCamera(*SystemUsbDeviceList(), DriverPackagePath());
    std::fwprintf(stderr, L"qzcapture: %ls\n", d.message.c_str());
    return d.exitCode;
}

// The exit code of a failed OpenFilter.
int OpenFailed(HRESULT hr, const std::wstring& error) {
    if (hr == kCameraInUse) {
        std::fwprintf(stderr, L"qzcapture: %ls\n", error.c_str());
        return kExitInUse;
    }
    return hr == kNoCamera ? NoCamera() : Fail(error, false);
}

// Selects --format on the capture pin (IAMStreamConfig); says why it cannot.
HRESULT SelectFormat(IBaseFilter* filter, const Options& o) {
    ComPtr<IPin> pin;
    ComPtr<IAMStreamConfig> config;
    HRESULT hr = FindOutputPin(filter, pin);
    if (SUCCEEDED(hr)) hr = pin.As(IID_IAMStreamConfig, config);
    if (SUCCEEDED(hr)) hr = SelectStreamFormat(config.Get(), o.width, o.height);
    if (FAILED(hr))
        Fail(L"format " + std::to_wstring(o.width) + L"x" + std::to_wstring(o.height) +
                 L" not available: " + HResultText(hr),
             false);
    return hr;
}

// A device entry of our filter for one camera ("QZ USB Camera QZU3-500D-C ...").
bool IsCameraEntry(const std::wstring& name) {
    const std::wstring prefix = std::wstring(kQzFriendlyName) + L" ";
    return name.compare(0, prefix.size(), prefix) == 0;
}

int CmdList() {
    HRESULT hr = S_OK;
    std::vector<std::wstring> attached;  // "model serial" of each camera that opened
    // The generic entry first: opening it brings the cameras' entries up to
    // date, so that the list below shows the cameras attached now. Released
    // before the entries are opened, each of which opens its camera alone.
    {
        ComPtr<IBaseFilter> filter;
        CameraSettings settings;
        if (SUCCEEDED(hr = BindVideoInputDevice(kQzFriendlyName, filter)) &&
            SUCCEEDED(hr = settings.Open(filter.Get()))) {
            std::vector<AttachedCamera> cameras;
            hr = settings.ListCameras(cameras);
            std::wprintf(L"%ls: %u camera(s) attached\n", kQzFriendlyName,
                         static_cast<unsigned>(cameras.size()));
            if (cameras.empty()) {
                const NoCameraDiagnosis d =
                    DiagnoseNoCamera(*SystemUsbDeviceList(), DriverPackagePath());
                std::wprintf(L"  %ls\n", d.message.c_str());
            }
            for (const auto& cam : cameras) {
                std::wstring model, serial;
                int address = 0;
                if (SUCCEEDED(settings.SelectCamera(cam.usbAddress)) &&
                    SUCCEEDED(settings.Describe(model, serial, address))) {
                    std::wprintf(L"  camera %d: %ls, serial \"%ls\", USB address %d\n", cam.index,
                                 model.c_str(), serial.c_str(), cam.usbAddress);
                    attached.push_back(model + L" " + serial);
                } else if (HeldByAnotherProgram(filter.Get())) {
                    std::wprintf(L"  camera %d: USB address %d, in use by another program\n",
                                 cam.index, cam.usbAddress);
                } else {
                    std::wprintf(L"  camera %d: USB address %d, cannot be opened\n", cam.index,
                                 cam.usbAddress);
                }
            }
        }
    }
    std::vector<VideoInputDevice> devices;
    hr = ListVideoInputDevices(devices);
    if (FAILED(hr)) return Fail(L"cannot enumerate video input devices: " + HResultText(hr), false);
    std::wprintf(L"video input devices: %u\n", static_cast<unsigned>(devices.size()));
    for (const auto& d : devices) {
        if (!IsCameraEntry(d.friendlyName)) {
            std::wprintf(L"  %ls\n", d.friendlyName.c_str());
            continue;
        }
        ComPtr<IBaseFilter> filter;
        CameraSettings settings;
        std::wstring model, serial;
        int address = 0;
        const bool bound = SUCCEEDED(BindVideoInputDevice(d.friendlyName.c_str(), filter));
        if (bound && SUCCEEDED(settings.Open(filter.Get())) &&
            SUCCEEDED(settings.Describe(model, serial, address))) {
            std::wprintf(L"  %ls: opens %ls, serial \"%ls\", USB address %d\n",
                         d.friendlyName.c_str(), model.c_str(), serial.c_str(), address);
            if (d.friendlyName == std::wstring(kQzFriendlyName) + L" " + model + L" " + serial)
                std::erase(attached, model + L" " + serial);
        } else if (bound && HeldByAnotherProgram(filter.Get())) {
            std::wprintf(L"  %ls: in use by another program\n", d.friendlyName.c_str());
        } else {
            std::wprintf(L"  %ls: opens no camera\n", d.friendlyName.c_str());
        }
    }
    // The entries are written machine-wide, which takes an administrator.
    for (const std::wstring& camera : attached)
        std::wprintf(
            L"camera %ls has no video input device of its own yet: run qzcapture list "
            L"once as an administrator\n",
            camera.c_str());
    return 0;
}

int CmdFormats(const Options& o) {
    ComPtr<IBaseFilter> filter;
    CameraSettings settings;
    std::wstring error;
    if (const HRESULT opened = OpenFilter(o, filter, settings, error); FAILED(opened))
        return OpenFailed(opened, error);
    ComPtr<IPin> pin;
    ComPtr<IAMStreamConfig> config;
    HRESULT hr = FindOutputPin(filter.Get(), pin);
    if (SUCCEEDED(hr)) hr = pin.As(IID_IAMStreamConfig, config);
    if (FAILED(hr))
        return Fail(L"the capture pin has no IAMStreamConfig: " + HResultText(hr), false);
    std::vector<StreamFormat> formats;
    if (FAILED(hr = ListStreamFormats(config.Get(), formats)))
        return Fail(L"cannot read the formats: " + HResultText(hr), false);
    std::wprintf(L"%u format(s)\n", static_cast<unsigned>(formats.size()));
    for (const auto& f : formats) {
        const double maxFps =
            f.minFrameInterval > 0 ? 1e7 / static_cast<double>(f.minFrameInterval) : 0;
        const double minFps =
            f.maxFrameInterval > 0 ? 1e7 / static_cast<double>(f.maxFrameInterval) : 0;
        std::wprintf(
            L"  %d: %d x %d, %d bit, %ld bytes, frame interval %lld-%lld (%.2f-%.2f fps)\n",
            f.index, f.width, f.height, f.bitCount, f.sampleSize,
            static_cast<long long>(f.minFrameInterval), static_cast<long long>(f.maxFrameInterval),
            minFps, maxFps);
    }
    return 0;
}

int CmdGrab(const Options& o) {
    ComPtr<IGraphBuilder> graph;
    ComPtr<ICaptureGraphBuilder2> builder;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGraphBuilder, graph.PutVoid());
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ICaptureGraphBuilder2, builder.PutVoid());
    if (SUCCEEDED(hr)) hr = builder->SetFiltergraph(graph.Get());
    if (FAILED(hr)) return Fail(L"cannot create a filter graph: " + HResultText(hr), false);

    ComPtr<IBaseFilter> filter;
    CameraSettings settings;
    std::wstring error;
    if (const HRESULT opened = OpenFilter(o, filter, settings, error, !o.blackFrames);
        FAILED(opened))
        return OpenFailed(opened, error);
    for (const auto& s : o.settings) {
        hr = settings.Apply(s, error);
        if (FAILED(hr)) return Fail(error, false), 1;
    }
    if (FAILED(hr = graph->AddFilter(filter.Get(), kQzFriendlyName)))
        return Fail(L"cannot add the camera to the graph: " + HResultText(hr), false);
    if (o.width > 0 && FAILED(SelectFormat(filter.Get(), o))) return 1;
    if (!o.outDir.empty() && !CreateDirectoryW(o.outDir.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
        return Fail(L"cannot create the directory " + o.outDir, false), 1;

    GrabOptions g;
    g.frames = o.frames;
    g.seconds = o.seconds;
    g.outDir = o.outDir;
    g.progress = _isatty(_fileno(stdout)) != 0;
    GrabResult r;
    hr = GrabFrames(graph.Get(), builder.Get(), filter.Get(), g, r, error);
    std::wprintf(L"format %d x %d RGB24\n", r.width, r.height);
    std::wprintf(L"frames delivered %ld\n", r.delivered);
    if (r.dropped >= 0)
        std::wprintf(L"frames dropped %ld\n", r.dropped);
    else
        std::wprintf(L"frames dropped unknown\n");
    std::wprintf(L"frames per second %.2f\n", r.fps);
    if (r.threadMsPerFrame >= 0)
        std::wprintf(L"processing per frame %.2f ms CPU (delivering thread)\n", r.threadMsPerFrame);
    else
        std::wprintf(L"processing per frame unknown\n");
    if (!o.outDir.empty())
        std::wprintf(L"frames written %ld to %ls\n", r.written, o.outDir.c_str());
    if (FAILED(hr)) return Fail(error + L": " + HResultText(hr), false), 1;
    return 0;
}

int CmdGet(const Options& o) {
    ComPtr<IBaseFilter> filter;
    CameraSettings settings;
    std::wstring error;
    if (const HRESULT opened = OpenFilter(o, filter, settings, error); FAILED(opened))
        return OpenFailed(opened, error);
    const HRESULT hr = settings.Print(o.getName, error);
    if (hr == E_INVALIDARG) return Fail(error);
    if (FAILED(hr)) return Fail(error, false), 1;
    return 0;
}

// Streams the camera through a graph of its own until the exposure and the
// gains have stayed the same for kSettleFrames frames, so that the automatic
// exposure and the white balance that were started have done their work.
int Settle(IBaseFilter* filter, CameraSettings& settings, const std::wstring& value) {
    double seconds = 0;
    if (!ParseSeconds(value.c_str(), seconds))
        return Fail(L"settle needs a positive number of seconds");
    ComPtr<IGraphBuilder> graph;
    ComPtr<ICaptureGraphBuilder2> builder;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGraphBuilder, graph.PutVoid());
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ICaptureGraphBuilder2, builder.PutVoid());
    if (SUCCEEDED(hr)) hr = builder->SetFiltergraph(graph.Get());
    if (FAILED(hr)) return Fail(L"cannot create a filter graph: " + HResultText(hr), false), 1;
    if (FAILED(hr = graph->AddFilter(filter, kQzFriendlyName)))
        return Fail(L"cannot add the camera to the graph: " + HResultText(hr), false), 1;

    const std::vector<std::wstring> names = {L"exposure", L"gains", L"monogain"};
    std::wstring last = settings.Values(names);
    long since = 0;
    GrabOptions g;
    g.seconds = seconds;
    g.until = [&](long frames) {
        const std::wstring now = settings.Values(names);
        if (now != last) {
            last = now;
            since = frames;
            return false;
        }
        return frames - since >= kSettleFrames;
    };
    GrabResult r;
    std::wstring error;
    hr = GrabFrames(graph.Get(), builder.Get(), filter, g, r, error);
    graph->RemoveFilter(filter);
    if (FAILED(hr)) return Fail(error + L": " + HResultText(hr), false), 1;
    if (!r.finished) {
        std::wprintf(L"not settled after %ld frames in %.1f s: %ls\n", r.delivered, seconds,
                     last.c_str());
        return 1;
    }
    std::wprintf(L"settled after %ld frames: %ls\n", r.delivered, last.c_str());
    return 0;
}

int CmdSet(const Options& o) {
    ComPtr<IBaseFilter> filter;
    CameraSettings settings;
    std::wstring error;
    if (const HRESULT opened = OpenFilter(o, filter, settings, error); FAILED(opened))
        return OpenFailed(opened, error);
    for (const auto& s : o.settings) {
        if (s.rfind(L"settle=", 0) == 0) {
            const int code = Settle(filter.Get(), settings, s.substr(7));
            if (code != 0) return code;
            continue;
        }
        const HRESULT hr = settings.Apply(s, error);
        if (hr == E_INVALIDARG) return Fail(error);
        if (FAILED(hr)) return Fail(error, false), 1;
        std::wprintf(L"%ls: ok\n", s.c_str());
    }
    return 0;
}

int CmdProps(const Options& o) {
    ComPtr<IBaseFilter> filter;
    CameraSettings settings;
    std::wstring error;
    // The pages open without a camera too: the device page says there is none.
    if (FAILED(OpenFilter(o, filter, settings, error, false))) return Fail(error, false);
    ComPtr<IUnknown> object;
    HRESULT hr;
    if (o.pin) {
        ComPtr<IPin> pin;
        if (FAILED(hr = FindOutputPin(filter.Get(), pin)))
            return Fail(L"no output pin: " + HResultText(hr), false);
        hr = pin.As(IID_IUnknown, object);
    } else {
        hr = filter.As(IID_IUnknown, object);
    }
    ComPtr<ISpecifyPropertyPages> specify;
    if (SUCCEEDED(hr)) hr = object.As(IID_ISpecifyPropertyPages, specify);
    if (FAILED(hr)) return Fail(L"no property pages: " + HResultText(hr), false);
    CAUUID pages = {};
    if (FAILED(hr = specify->GetPages(&pages)))
        return Fail(L"GetPages failed: " + HResultText(hr), false);
    std::wprintf(L"%ls lists %lu page(s)\n", o.pin ? L"the pin" : L"the filter", pages.cElems);
    for (ULONG i = 0; i < pages.cElems; ++i) {
        wchar_t text[64] = {};
        StringFromGUID2(pages.pElems[i], text, 64);
        std::wprintf(L"  %ls\n", text);
    }
    if (pages.cElems > 0) {
        IUnknown* objects[] = {object.Get()};
        hr = OleCreatePropertyFrame(nullptr, 0, 0, kQzFriendlyName, 1, objects, pages.cElems,
                                    pages.pElems, 0, 0, nullptr);
    }
    CoTaskMemFree(pages.pElems);
    if (FAILED(hr)) return Fail(L"the property frame failed: " + HResultText(hr), false), 1;
    return 0;
}

int CmdPreview(const Options& o) {
    ComPtr<IBaseFilter> filter;
    CameraSettings settings;
    std::wstring error;
    // Without a camera the window opens and says why there is none.
    if (FAILED(OpenFilter(o, filter, settings, error, false))) return Fail(error, false);
    std::vector<AttachedCamera> cameras;
    settings.ListCameras(cameras);
    NoCameraDiagnosis none;
    if (cameras.empty()) {
        none = DiagnoseNoCamera(*SystemUsbDeviceList(), DriverPackagePath());
        std::fwprintf(stderr, L"qzcapture: %ls\n", none.message.c_str());
    }
    if (o.width > 0 && !cameras.empty() && FAILED(SelectFormat(filter.Get(), o))) return 1;
    PreviewOptions p;
    p.pages = o.pages;
    p.seconds = o.seconds;
    p.snapshot = o.snapshot;
    p.noCamera = none.message;
    HRESULT hr;
    std::wstring status;
    {
        PreviewWindow preview(filter.Get(), settings, p);
        hr = preview.Run(error);
        status = preview.Status();
    }
    if (FAILED(hr)) return Fail(error + L": " + HResultText(hr), false), 1;
    std::wprintf(L"%ls\n", status.c_str());
    return cameras.empty() ? none.exitCode : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options o;
    const std::wstring error = ParseArguments(argc, argv, o);
    if (!error.empty()) return Fail(error);
    if (o.command == L"help") {
        std::wprintf(L"%ls\n", kUsage);
        CameraSettings::PrintHelp();
        return 0;
    }
    // The preview's window, its renderer and the property frame live on this
    // thread, which serves their messages: a single-threaded apartment.
    Com com(o.command == L"preview" ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    if (FAILED(com.hr)) return Fail(L"COM cannot start: " + HResultText(com.hr), false);
    if (o.command == L"list") return CmdList();
    if (o.command == L"formats") return CmdFormats(o);
    if (o.command == L"grab") return CmdGrab(o);
    if (o.command == L"get") return CmdGet(o);
    if (o.command == L"set") return CmdSet(o);
    if (o.command == L"vcam") return CmdVcam(o.vcamAction, o.serial);
    if (o.command == L"preview") return CmdPreview(o);
    return CmdProps(o);
}
