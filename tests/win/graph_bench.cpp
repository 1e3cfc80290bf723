// Frames per second and CPU time per frame that the module delivers into a
// SampleGrabber through RenderStream, at the camera's current size. Reports
// only; run it with QZ_EMULATED_FPS=0 against an emulator build.
// Usage: qz_graph_bench [seconds]
#include <cstdio>
#include <cstdlib>

#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <uuids.h>

#include "win_test_support.h"

EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

using qztest::Com;
using qztest::QueryAs;

namespace {
class Counter : public ISampleGrabberCB {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample*) override {
        InterlockedIncrement(&count);
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }
    volatile LONG count = 0;
};

double Seconds(const FILETIME& f) {
    ULARGE_INTEGER u;
    u.LowPart = f.dwLowDateTime;
    u.HighPart = f.dwHighDateTime;
    return static_cast<double>(u.QuadPart) / 1e7;
}

double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return Seconds(kernel) + Seconds(user);
}
}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    if (qztest::RunRegsvr32(qztest::ModulePath(), false) != 0) return 3;
    int rc = 0;
    {
        qztest::Listed listed =
            qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera");
        Com<IBaseFilter> camera, grabber, renderer;
        Com<IGraphBuilder> graph;
        Com<ICaptureGraphBuilder2> builder;
        Counter counter;
        if (listed.count != 1 ||
            FAILED(listed.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                camera.OutVoid())) ||
            FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IGraphBuilder, graph.OutVoid())) ||
            FAILED(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IBaseFilter, grabber.OutVoid())) ||
            FAILED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IBaseFilter, renderer.OutVoid())) ||
            FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ICaptureGraphBuilder2, builder.OutVoid()))) {
            std::printf("setup failed\n");
            rc = 4;
        } else {
            graph->AddFilter(camera.Get(), L"camera");
            graph->AddFilter(grabber.Get(), L"grabber");
            graph->AddFilter(renderer.Get(), L"renderer");
            auto sg = QueryAs<ISampleGrabber>(grabber.Get(), IID_ISampleGrabber);
            AM_MEDIA_TYPE want = {};
            want.majortype = MEDIATYPE_Video;
            want.subtype = MEDIASUBTYPE_RGB24;
            sg->SetMediaType(&want);
            sg->SetCallback(&counter, 0);
            builder->SetFiltergraph(graph.Get());
            // No clock: the renderer shows each frame as it comes.
            auto filterGraph = QueryAs<IMediaFilter>(graph.Get(), IID_IMediaFilter);
            HRESULT hr = builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video,
                                               camera.Get(), grabber.Get(), renderer.Get());
            if (filterGraph) filterGraph->SetSyncSource(nullptr);
            AM_MEDIA_TYPE mt = {};
            sg->GetConnectedMediaType(&mt);
            auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat);
            std::printf("RenderStream 0x%08lx, %ld x %ld\n", static_cast<unsigned long>(hr),
                        vih ? vih->bmiHeader.biWidth : 0, vih ? vih->bmiHeader.biHeight : 0);
            CoTaskMemFree(mt.pbFormat);
            auto control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
            control->Run();
            Sleep(1000);  // warm-up
            LONG frames0 = counter.count;
            double cpu0 = ProcessCpuSeconds();
            DWORD t0 = GetTickCount();
            Sleep(static_cast<DWORD>(seconds * 1000));
            LONG frames = counter.count - frames0;
            double cpu = ProcessCpuSeconds() - cpu0;
            double wall = (GetTickCount() - t0) / 1000.0;
            control->Stop();
            std::printf(
                "frames %ld in %.2f s: %.1f frames/s, CPU %.2f s = %.1f ms per frame (%.0f%% of "
                "one core)\n",
                frames, wall, frames / wall, cpu, frames ? cpu * 1000.0 / frames : 0.0,
                100.0 * cpu / wall);
        }
    }
    qztest::RunRegsvr32(qztest::ModulePath(), true);
    CoUninitialize();
    return rc;
}
