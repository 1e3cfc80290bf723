// What the module's delivery costs in real graphs, against the delivery floor
// of the same run. Reports only; run it against an emulator build.
//
// Each measurement ("cell") runs in a process of its own, so that the
// emulator reads its frame rate (QZ_EMULATED_FPS) afresh: the camera
// unpaced (0) and paced at 100 frames per second, into RenderStream's
// capture graph (Smart Tee, SampleGrabber, NullRenderer) and into a
// NullRenderer on the capture pin. Beside each, the delivery floor: a source
// of this program that copies a prepared frame of the camera's size into each
// sample and delivers it through the same graph, unpaced or at 100 per
// second. A cell reports the frames per second delivered and the CPU time per
// frame of the thread that delivers them (the module's processing thread,
// found by its name; the floor's own thread), from GetThreadTimes. The
// conversion of one frame alone, on this program's thread, is the third
// reference. Every cell runs `repeat` times, interleaved; each figure is the
// median with its range, each ratio the median of the repetitions' ratios.
//
// Usage: qz_graph_bench [--seconds S] [--repeat N] [--module PATH]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <tlhelp32.h>
#include <uuids.h>

#include "dshow/base_filter.h"
#include "dshow/base_pin.h"
#include "imaging/conversion_kernels.h"
#include "win_test_support.h"

EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

using qztest::Com;
using qztest::QueryAs;

namespace {

// {99E41A66-C8A4-456E-B301-BD01D93928B0}: the camera filter.
const CLSID kCameraClsid = {
    0x99e41a66, 0xc8a4, 0x456e, {0xb3, 0x01, 0xbd, 0x01, 0xd9, 0x39, 0x28, 0xb0}};
// {5D1C6A2E-2B1F-4E70-9C55-3E8A0B7C1D10}: the floor source (never registered).
const CLSID kFloorClsid = {
    0x5d1c6a2e, 0x2b1f, 0x4e70, {0x9c, 0x55, 0x3e, 0x8a, 0x0b, 0x7c, 0x1d, 0x10}};

double Seconds(const FILETIME& f) {
    ULARGE_INTEGER u;
    u.LowPart = f.dwLowDateTime;
    u.HighPart = f.dwHighDateTime;
    return static_cast<double>(u.QuadPart) / 1e7;
}

double ThreadCpuSeconds(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user)) return -1.0;
    return Seconds(kernel) + Seconds(user);
}

double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return Seconds(kernel) + Seconds(user);
}

double WallSeconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// A thread of this process with the given name (SetThreadDescription), opened
// for GetThreadTimes; null when there is none or names cannot be read.
HANDLE OpenNamedThread(const wchar_t* name) {
    typedef HRESULT(WINAPI * GetThreadDescriptionFn)(HANDLE, PWSTR*);
    HMODULE kernel = GetModuleHandleW(L"kernelbase.dll");
    if (!kernel) kernel = GetModuleHandleW(L"kernel32.dll");
    auto describe = kernel ? reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
                                 GetProcAddress(kernel, "GetThreadDescription")))
                           : nullptr;
    if (!describe) return nullptr;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return nullptr;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    HANDLE found = nullptr;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &entry); ok && !found; ok = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID != self) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION,
                                   FALSE, entry.th32ThreadID);
        if (!thread) continue;
        PWSTR text = nullptr;
        if (SUCCEEDED(describe(thread, &text)) && text && std::wcscmp(text, name) == 0)
            found = thread;
        else
            CloseHandle(thread);
        if (text) LocalFree(text);
    }
    CloseHandle(snap);
    return found;
}

HRESULT BuildRgb24(CMediaType* mt, LONG width, LONG height) {
    CMediaType built;
    auto* vih =
        reinterpret_cast<VIDEOINFOHEADER*>(built.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih) return E_OUTOFMEMORY;
    const LONG stride = qz::OutputStride(width);
    built.SetType(&MEDIATYPE_Video);
    built.SetSubtype(&MEDIASUBTYPE_RGB24);
    built.SetFormatType(&FORMAT_VideoInfo);
    built.SetSampleSize(static_cast<ULONG>(stride * height));
    vih->AvgTimePerFrame = 100000;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 24;
    vih->bmiHeader.biCompression = BI_RGB;
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(stride * height);
    return mt->Set(built);
}

// ---- the floor: copies a prepared frame into each sample ----------------------

class FloorSource;

class FloorPin : public CBaseOutputPin, public IKsPropertySet {
  public:
    FloorPin(CBaseFilter* filter, CCritSec* lock, HRESULT* hr, LONG width, LONG height, int fps)
        : CBaseOutputPin(L"Floor pin", filter, lock, hr, L"Capture"), width_(width),
          height_(height), fps_(fps) {
        frame_.resize(static_cast<size_t>(qz::OutputStride(width)) * static_cast<size_t>(height));
        std::mt19937 rng(7);
        for (auto& b : frame_) b = static_cast<BYTE>(rng());
    }
    ~FloorPin() override { Join(); }

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IKsPropertySet)
            return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
        return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CheckMediaType(const CMediaType* mt) override {
        CMediaType own;
        BuildRgb24(&own, width_, height_);
        return mt && *mt == own ? S_OK : E_INVALIDARG;
    }
    HRESULT GetMediaType(int position, CMediaType* mt) override {
        if (position < 0) return E_INVALIDARG;
        if (position > 0) return VFW_S_NO_MORE_ITEMS;
        return BuildRgb24(mt, width_, height_);
    }
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
        // As many buffers as the camera's pin asks for.
        if (request->cBuffers < 3) request->cBuffers = 3;
        request->cbBuffer = static_cast<long>(frame_.size());
        ALLOCATOR_PROPERTIES actual = {};
        HRESULT hr = allocator->SetProperties(request, &actual);
        if (FAILED(hr)) return hr;
        return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
    }
    HRESULT Active() override {
        HRESULT hr = CBaseOutputPin::Active();
        if (FAILED(hr)) return hr;
        stop_ = 0;
        thread_ = CreateThread(nullptr, 0, Start, this, 0, nullptr);
        return thread_ ? S_OK : E_FAIL;
    }
    HRESULT Inactive() override {
        InterlockedExchange(&stop_, 1);
        // Out of a blocking GetBuffer: the base class decommits the allocator.
        HRESULT hr = CBaseOutputPin::Inactive();
        Join();
        return hr;
    }
    STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size,
                     DWORD* returned) override {
        if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
        if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
        if (returned) *returned = sizeof(GUID);
        if (!data) return returned ? S_OK : E_POINTER;
        if (size < sizeof(GUID)) return E_UNEXPECTED;
        *static_cast<GUID*>(data) = PIN_CATEGORY_CAPTURE;
        return S_OK;
    }
    STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
        if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
        if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
        if (support) *support = KSPROPERTY_SUPPORT_GET;
        return S_OK;
    }

    LONG Delivered() { return InterlockedCompareExchange(&delivered_, 0, 0); }
    HANDLE Thread() const { return thread_; }

  private:
    static DWORD WINAPI Start(LPVOID self) {
        static_cast<FloorPin*>(self)->Loop();
        return 0;
    }
    void Loop() {
        REFERENCE_TIME t = 0;
        const double interval = fps_ > 0 ? 1.0 / fps_ : 0.0;
        double due = WallSeconds();
        while (!InterlockedCompareExchange(&stop_, 0, 0)) {
            if (interval > 0) {
                while (WallSeconds() < due && !InterlockedCompareExchange(&stop_, 0, 0)) Sleep(1);
                due += interval;
            }
            IMediaSample* sample = nullptr;
            if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) {
                Sleep(1);
                continue;
            }
            BYTE* data = nullptr;
            const long size = sample->GetSize();
            if (SUCCEEDED(sample->GetPointer(&data)) && data &&
                size >= static_cast<long>(frame_.size())) {
                std::memcpy(data, frame_.data(), frame_.size());
                sample->SetActualDataLength(static_cast<long>(frame_.size()));
            }
            REFERENCE_TIME end = t + 100000;
            sample->SetTime(&t, &end);
            sample->SetSyncPoint(TRUE);
            t = end;
            InterlockedIncrement(&delivered_);
            Deliver(sample);
            sample->Release();
        }
    }
    void Join() {
        if (!thread_) return;
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }

    LONG width_, height_;
    int fps_;
    std::vector<BYTE> frame_;
    HANDLE thread_ = nullptr;
    volatile LONG stop_ = 0;
    volatile LONG delivered_ = 0;
};

class FloorSource : public CBaseFilter {
  public:
    FloorSource(LONG width, LONG height, int fps)
        : CBaseFilter(L"Delivery floor", nullptr, &lock_, kFloorClsid) {
        HRESULT hr = S_OK;
        pin_ = new FloorPin(this, &lock_, &hr, width, height, fps);
    }
    ~FloorSource() override { delete pin_; }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
    FloorPin* Pin() { return pin_; }

  private:
    CCritSec lock_;
    FloorPin* pin_;
};

// ---- one cell, in a process of its own ---------------------------------------------

struct CellResult {
    bool ok = false;
    double fps = 0;
    double threadMs = -1;   // CPU of the delivering thread per frame
    double processMs = 0;   // CPU of the whole process per frame
    LONG width = 0, height = 0;
};

// The camera's frame size (its pin's current format).
bool CameraSize(IBaseFilter* camera, LONG* width, LONG* height) {
    Com<IPin> out = qztest::FindPinByDirection(camera, PINDIR_OUTPUT);
    if (!out) return false;
    auto config = QueryAs<IAMStreamConfig>(out.Get(), IID_IAMStreamConfig);
    AM_MEDIA_TYPE* mt = nullptr;
    if (!config || FAILED(config->GetFormat(&mt)) || !mt) return false;
    bool ok = false;
    if (mt->pbFormat && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
        *width = vih->bmiHeader.biWidth;
        *height = vih->bmiHeader.biHeight;
        ok = true;
    }
    CoTaskMemFree(mt->pbFormat);
    if (mt->pUnk) mt->pUnk->Release();
    CoTaskMemFree(mt);
    return ok;
}

CellResult RunCell(bool renderStream, bool floor, int fps, double seconds, const wchar_t* module,
                   LONG floorWidth, LONG floorHeight) {
    CellResult r;
    HMODULE library = nullptr;
    Com<IBaseFilter> source, grabber, renderer;
    FloorSource* floorSource = nullptr;
    if (floor) {
        floorSource = new FloorSource(floorWidth, floorHeight, fps);
        if (FAILED(floorSource->NonDelegatingQueryInterface(IID_IBaseFilter, source.OutVoid()))) {
            delete floorSource;
            return r;
        }
        r.width = floorWidth;
        r.height = floorHeight;
    } else {
        library = LoadLibraryW(module);
        typedef HRESULT(STDAPICALLTYPE * GetClassObjectFn)(REFCLSID, REFIID, void**);
        auto getClassObject = library ? reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(
                                            GetProcAddress(library, "DllGetClassObject")))
                                      : nullptr;
        Com<IClassFactory> factory;
        if (!getClassObject ||
            FAILED(getClassObject(kCameraClsid, IID_IClassFactory, factory.OutVoid())) ||
            FAILED(factory->CreateInstance(nullptr, IID_IBaseFilter, source.OutVoid())) ||
            !CameraSize(source.Get(), &r.width, &r.height)) {
            std::printf("the camera filter does not load from %ls\n", module);
            return r;
        }
    }
    Com<IGraphBuilder> graph;
    Com<ICaptureGraphBuilder2> builder;
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IGraphBuilder, graph.OutVoid())) ||
        FAILED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                renderer.OutVoid())) ||
        FAILED(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IBaseFilter, grabber.OutVoid())) ||
        FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICaptureGraphBuilder2, builder.OutVoid()))) {
        std::printf("graph set-up failed\n");
        return r;
    }
    graph->AddFilter(source.Get(), L"source");
    graph->AddFilter(renderer.Get(), L"renderer");
    HRESULT hr;
    if (renderStream) {
        graph->AddFilter(grabber.Get(), L"grabber");
        auto sg = QueryAs<ISampleGrabber>(grabber.Get(), IID_ISampleGrabber);
        AM_MEDIA_TYPE want = {};
        want.majortype = MEDIATYPE_Video;
        want.subtype = MEDIASUBTYPE_RGB24;
        sg->SetMediaType(&want);
        builder->SetFiltergraph(graph.Get());
        hr = builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source.Get(),
                                   grabber.Get(), renderer.Get());
    } else {
        Com<IPin> out = qztest::FindPinByDirection(source.Get(), PINDIR_OUTPUT);
        Com<IPin> in = qztest::FindPinByDirection(renderer.Get(), PINDIR_INPUT);
        hr = out && in ? graph->ConnectDirect(out.Get(), in.Get(), nullptr) : E_FAIL;
    }
    if (FAILED(hr)) {
        std::printf("connecting failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return r;
    }
    // No clock: the renderer takes each sample as it comes.
    auto filterGraph = QueryAs<IMediaFilter>(graph.Get(), IID_IMediaFilter);
    if (filterGraph) filterGraph->SetSyncSource(nullptr);
    Com<IPin> capture = qztest::FindPinByDirection(source.Get(), PINDIR_OUTPUT);
    auto dropped = floor ? Com<IAMDroppedFrames>()
                         : QueryAs<IAMDroppedFrames>(capture.Get(), IID_IAMDroppedFrames);
    auto delivered = [&]() -> long {
        if (floor) return floorSource->Pin()->Delivered();
        long n = 0;
        if (dropped) dropped->GetNumNotDropped(&n);
        return n;
    };

    auto control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
    control->Run();
    Sleep(1000);  // warm-up
    HANDLE thread = nullptr;
    bool ownHandle = false;
    if (floor) {
        thread = floorSource->Pin()->Thread();
    } else {
        thread = OpenNamedThread(L"QZ processing");
        ownHandle = thread != nullptr;
    }
    const long frames0 = delivered();
    const double thread0 = ThreadCpuSeconds(thread);
    const double process0 = ProcessCpuSeconds();
    const double wall0 = WallSeconds();
    Sleep(static_cast<DWORD>(seconds * 1000));
    const long frames = delivered() - frames0;
    const double threadCpu = ThreadCpuSeconds(thread) - thread0;
    const double processCpu = ProcessCpuSeconds() - process0;
    const double wall = WallSeconds() - wall0;
    control->Stop();
    if (ownHandle) CloseHandle(thread);

    r.ok = frames > 0;
    r.fps = frames / wall;
    r.threadMs = thread && frames > 0 && thread0 >= 0 ? threadCpu * 1000.0 / frames : -1.0;
    r.processMs = frames > 0 ? processCpu * 1000.0 / frames : 0.0;
    control.Reset();
    capture.Reset();
    dropped.Reset();
    graph.Reset();
    builder.Reset();
    grabber.Reset();
    renderer.Reset();
    source.Reset();
    // The library stays loaded: the process ends.
    (void)library;
    return r;
}

// CPU time of one plain colour conversion of a frame of the given size on
// this thread, in ms.
double ConversionMs(LONG width, LONG height) {
    std::vector<u8> raw(static_cast<size_t>(width) * static_cast<size_t>(height));
    std::mt19937 rng(42);
    for (auto& v : raw) v = static_cast<u8>(rng());
    const int stride = qz::OutputStride(width);
    std::vector<u8> out(static_cast<size_t>(stride) * static_cast<size_t>(height));
    qz::ColorSums sums{};
    const qz::ConversionTables none{nullptr, nullptr, nullptr};
    for (int i = 0; i < 5; ++i)
        qz::ConvertColorImage(raw.data(), width, height, out.data(), stride, 0, none, &sums);
    const double cpu0 = ThreadCpuSeconds(GetCurrentThread());
    const double wall0 = WallSeconds();
    int n = 0;
    // At least a second of CPU time, for the coarse thread clock.
    while (ThreadCpuSeconds(GetCurrentThread()) - cpu0 < 1.0 || WallSeconds() - wall0 < 1.0) {
        qz::ConvertColorImage(raw.data(), width, height, out.data(), stride, 0, none, &sums);
        ++n;
    }
    return (ThreadCpuSeconds(GetCurrentThread()) - cpu0) * 1000.0 / n;
}

// ---- the driver of the cells ---------------------------------------------------------

struct Cell {
    bool renderStream;
    bool floor;
    int fps;
    std::vector<CellResult> runs;
};

std::wstring SelfPath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Runs one cell in a child process with the emulator's frame rate set.
CellResult RunChild(const Cell& cell, double seconds, const std::wstring& module, LONG width,
                    LONG height) {
    CellResult r;
    wchar_t dir[MAX_PATH] = {}, file[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"qzb", 0, file);
    SetEnvironmentVariableW(L"QZ_EMULATED_FPS", std::to_wstring(cell.fps).c_str());
    std::wstring command = L"\"" + SelfPath() + L"\" --cell " +
                           (cell.renderStream ? L"renderstream " : L"direct ") +
                           (cell.floor ? L"floor " : L"camera ") + std::to_wstring(cell.fps) +
                           L" " + std::to_wstring(seconds) + L" " + std::to_wstring(width) + L" " +
                           std::to_wstring(height) + L" \"" + file + L"\" \"" + module + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(0);
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        DeleteFileW(file);
        return r;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    FILE* f = _wfopen(file, L"r");
    if (f) {
        int ok = 0;
        if (std::fscanf(f, "%d %lf %lf %lf %ld %ld", &ok, &r.fps, &r.threadMs, &r.processMs,
                        &r.width, &r.height) == 6)
            r.ok = ok != 0;
        std::fclose(f);
    }
    DeleteFileW(file);
    return r;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Figure(const std::vector<double>& v, const char* format) {
    if (v.empty()) return "-";
    char median[32], low[32], high[32];
    std::snprintf(median, sizeof median, format, Median(v));
    std::snprintf(low, sizeof low, format, *std::min_element(v.begin(), v.end()));
    std::snprintf(high, sizeof high, format, *std::max_element(v.begin(), v.end()));
    return std::string(median) + " (" + low + "-" + high + ")";
}

int Driver(double seconds, int repeat, const std::wstring& module) {
    std::vector<Cell> cells;
    for (int fps : {0, 100})
        for (bool renderStream : {true, false})
            for (bool floor : {false, true}) cells.push_back({renderStream, floor, fps, {}});
    LONG width = 0, height = 0;
    std::vector<double> conversion;
    for (int k = 0; k < repeat; ++k) {
        for (Cell& c : cells) {
            // The floor takes the camera's frame size, learnt from its first cell.
            if (c.floor && width == 0) continue;
            CellResult r = RunChild(c, seconds, module, width, height);
            if (r.ok && !c.floor && width == 0) {
                width = r.width;
                height = r.height;
            }
            c.runs.push_back(r);
        }
        if (width > 0) conversion.push_back(ConversionMs(width, height));
    }
    std::printf("frame %ld x %ld, %d repetitions of %.1f s, median (range)\n", width, height,
                repeat, seconds);
    std::printf("conversion alone (plain colour, this thread): %s ms CPU\n\n",
                Figure(conversion, "%.2f").c_str());
    std::printf("%-6s %-13s %-7s %-22s %-22s %-22s\n", "camera", "graph", "source", "frames/s",
                "thread CPU ms/frame", "process CPU ms/frame");
    auto values = [](const Cell& c, double CellResult::*field) {
        std::vector<double> v;
        for (const CellResult& r : c.runs)
            if (r.ok && r.*field >= 0) v.push_back(r.*field);
        return v;
    };
    for (const Cell& c : cells) {
        std::printf("%-6s %-13s %-7s %-22s %-22s %-22s\n", c.fps ? "100/s" : "free",
                    c.renderStream ? "RenderStream" : "NullRenderer", c.floor ? "floor" : "module",
                    Figure(values(c, &CellResult::fps), "%.1f").c_str(),
                    Figure(values(c, &CellResult::threadMs), "%.2f").c_str(),
                    Figure(values(c, &CellResult::processMs), "%.2f").c_str());
    }
    // Ratios of the module's cell to the floor's of the same repetition.
    std::printf("\n%-6s %-13s %-26s %-26s %-26s\n", "camera", "graph", "fps module/floor",
                "thread CPU module/floor", "thread CPU/conversion");
    for (size_t i = 0; i + 1 < cells.size(); i += 2) {
        const Cell& m = cells[i];
        const Cell& f = cells[i + 1];
        std::vector<double> fps, cpu, conv;
        for (size_t k = 0; k < m.runs.size(); ++k) {
            const CellResult& a = m.runs[k];
            if (!a.ok) continue;
            if (a.threadMs >= 0 && k < conversion.size() && conversion[k] > 0)
                conv.push_back(a.threadMs / conversion[k]);
            // The first repetition's floor may be missing (the size was not known).
            const size_t j = k - (m.runs.size() - f.runs.size());
            if (k < m.runs.size() - f.runs.size() || j >= f.runs.size() || !f.runs[j].ok) continue;
            const CellResult& b = f.runs[j];
            if (b.fps > 0) fps.push_back(a.fps / b.fps);
            if (a.threadMs >= 0 && b.threadMs > 0) cpu.push_back(a.threadMs / b.threadMs);
        }
        std::printf("%-6s %-13s %-26s %-26s %-26s\n", m.fps ? "100/s" : "free",
                    m.renderStream ? "RenderStream" : "NullRenderer", Figure(fps, "%.2f").c_str(),
                    Figure(cpu, "%.2f").c_str(), Figure(conv, "%.2f").c_str());
    }
    return width > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    int rc = 0;
    if (argc >= 10 && std::strcmp(argv[1], "--cell") == 0) {
        const bool renderStream = std::strcmp(argv[2], "renderstream") == 0;
        const bool floor = std::strcmp(argv[3], "floor") == 0;
        const int fps = std::atoi(argv[4]);
        const double seconds = std::atof(argv[5]);
        const LONG width = std::atol(argv[6]);
        const LONG height = std::atol(argv[7]);
        std::wstring module(argv[9], argv[9] + std::strlen(argv[9]));
        CellResult r = RunCell(renderStream, floor, fps, seconds, module.c_str(), width, height);
        FILE* f = std::fopen(argv[8], "w");
        if (f) {
            std::fprintf(f, "%d %f %f %f %ld %ld\n", r.ok ? 1 : 0, r.fps, r.threadMs, r.processMs,
                         r.width, r.height);
            std::fclose(f);
        }
        rc = r.ok ? 0 : 1;
        // The module's threads and Wine's own are done with; end here rather
        // than unload a module whose graph is gone.
        CoUninitialize();
        std::fflush(stdout);
        ExitProcess(static_cast<UINT>(rc));
    }
    double seconds = 3.0;
    int repeat = 5;
    std::wstring module = qztest::ModulePath();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--module") == 0)
            module.assign(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]));
    }
    rc = Driver(seconds, repeat < 1 ? 1 : repeat, module);
    CoUninitialize();
    return rc;
}
