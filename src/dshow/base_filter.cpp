#include "dshow/base_filter.h"

#include <cwchar>
#include <new>

#include <uuids.h>

#include "dshow/base_pin.h"

namespace {

// Pin enumerator: walks the filter's pins by position each time, so it sees
// the pins the filter has when Next is called.
class CEnumPins : public CUnknown, public IEnumPins {
  public:
    CEnumPins(CBaseFilter* filter, int position)
        : CUnknown(L"Pin enumerator", nullptr), filter_(filter), position_(position) {
        filter_->AddRef();
    }
    ~CEnumPins() override { filter_->Release(); }

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IEnumPins) return GetInterface(static_cast<IEnumPins*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP Next(ULONG count, IPin** pins, ULONG* fetched) override {
        if (!pins) return E_POINTER;
        if (!fetched && count != 1) return E_INVALIDARG;
        ULONG n = 0;
        while (n < count && position_ < filter_->GetPinCount()) {
            CBasePin* pin = filter_->GetPin(position_++);
            if (!pin) continue;
            pins[n] = pin;
            pins[n]->AddRef();
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        int left = filter_->GetPinCount() - position_;
        if (static_cast<LONGLONG>(count) > left) {
            position_ = filter_->GetPinCount();
            return S_FALSE;
        }
        position_ += static_cast<int>(count);
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** out) override {
        if (!out) return E_POINTER;
        auto* copy = new (std::nothrow) CEnumPins(filter_, position_);
        if (!copy) {
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
        return copy->NonDelegatingQueryInterface(IID_IEnumPins, reinterpret_cast<void**>(out));
    }

  private:
    CBaseFilter* filter_;
    int position_;
};

}  // namespace

CBaseFilter::CBaseFilter(LPCWSTR objectName, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid)
    : CUnknown(objectName, outer), clsid_(clsid), lock_(lock) {}

CBaseFilter::~CBaseFilter() {
    delete[] name_;
    if (clock_) clock_->Release();
}

HRESULT STDMETHODCALLTYPE CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = clsid_;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Stop() {
    CAutoLock lock(lock_);
    HRESULT result = S_OK;
    if (state_ != State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (!pin || !pin->IsConnected()) continue;
            HRESULT hr = pin->Inactive();
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
    }
    state_ = State_Stopped;
    stateShadow_ = state_;
    return result;
}

STDMETHODIMP CBaseFilter::Pause() {
    CAutoLock lock(lock_);
    if (state_ == State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (!pin || !pin->IsConnected()) continue;
            HRESULT hr = pin->Active();
            if (FAILED(hr)) return hr;
        }
    }
    state_ = State_Paused;
    stateShadow_ = state_;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME start) {
    CAutoLock lock(lock_);
    {
        CAutoLock clockLock(&clockLock_);
        start_ = start;
    }
    if (state_ == State_Stopped) {
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    if (state_ != State_Running) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (!pin || !pin->IsConnected()) continue;
            HRESULT hr = pin->Run(start);
            if (FAILED(hr)) return hr;
        }
    }
    state_ = State_Running;
    stateShadow_ = state_;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE* state) {
    if (!state) return E_POINTER;
    *state = State();
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* clock) {
    CAutoLock lock(lock_);
    CAutoLock clockLock(&clockLock_);
    if (clock) clock->AddRef();
    if (clock_) clock_->Release();
    clock_ = clock;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** clock) {
    if (!clock) return E_POINTER;
    CAutoLock lock(&clockLock_);
    *clock = clock_;
    if (clock_) clock_->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** pins) {
    if (!pins) return E_POINTER;
    auto* e = new (std::nothrow) CEnumPins(this, 0);
    if (!e) {
        *pins = nullptr;
        return E_OUTOFMEMORY;
    }
    return e->NonDelegatingQueryInterface(IID_IEnumPins, reinterpret_cast<void**>(pins));
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR id, IPin** pin) {
    if (!pin) return E_POINTER;
    *pin = nullptr;
    if (!id) return E_POINTER;
    CAutoLock lock(lock_);
    for (int i = 0; i < GetPinCount(); ++i) {
        CBasePin* p = GetPin(i);
        if (p && wcscmp(p->Name(), id) == 0) {
            *pin = p;
            p->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* info) {
    if (!info) return E_POINTER;
    CAutoLock lock(lock_);
    info->achName[0] = 0;
    if (name_) {
        wcsncpy(info->achName, name_, MAX_FILTER_NAME - 1);
        info->achName[MAX_FILTER_NAME - 1] = 0;
    }
    info->pGraph = graph_;
    if (graph_) graph_->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    CAutoLock lock(lock_);
    // The graph holds the filter; the filter does not hold the graph.
    graph_ = graph;
    eventSink_ = nullptr;
    if (graph) {
        IMediaEventSink* sink = nullptr;
        if (SUCCEEDED(
                graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))) &&
            sink) {
            eventSink_ = sink;
            sink->Release();
        }
    }
    delete[] name_;
    name_ = nullptr;
    if (name) {
        size_t n = wcslen(name);
        name_ = new (std::nothrow) WCHAR[n + 1];
        if (!name_) return E_OUTOFMEMORY;
        wcscpy(name_, name);
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

STDMETHODIMP CBaseFilter::Register() {
    const AMOVIESETUP_FILTER* setup = GetSetupData();
    if (!setup) return S_FALSE;
    IFilterMapper2* mapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFilterMapper2, reinterpret_cast<void**>(&mapper));
    if (FAILED(hr)) return hr;
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 1;
    rf2.dwMerit = setup->dwMerit;
    rf2.cPins = setup->nPins;
    rf2.rgPins = setup->lpPin;
    hr = mapper->RegisterFilter(*setup->clsID, setup->strName, nullptr, nullptr, nullptr, &rf2);
    mapper->Release();
    return hr;
}

STDMETHODIMP CBaseFilter::Unregister() {
    const AMOVIESETUP_FILTER* setup = GetSetupData();
    if (!setup) return S_FALSE;
    IFilterMapper2* mapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFilterMapper2, reinterpret_cast<void**>(&mapper));
    if (FAILED(hr)) return hr;
    hr = mapper->UnregisterFilter(nullptr, nullptr, *setup->clsID);
    mapper->Release();
    return hr;
}

BOOL CBaseFilter::IsActive() {
    CAutoLock lock(lock_);
    return state_ != State_Stopped;
}

BOOL CBaseFilter::IsStopped() {
    CAutoLock lock(lock_);
    return state_ == State_Stopped;
}

FILTER_STATE CBaseFilter::State() {
    CAutoLock lock(lock_);
    return state_;
}

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME* now) {
    if (!now) return E_POINTER;
    IReferenceClock* clock = nullptr;
    REFERENCE_TIME start = 0;
    {
        CAutoLock lock(&clockLock_);
        clock = clock_;
        start = start_;
        if (clock) clock->AddRef();
    }
    if (!clock) return VFW_E_NO_CLOCK;
    REFERENCE_TIME t = 0;
    HRESULT hr = clock->GetTime(&t);
    clock->Release();
    if (FAILED(hr)) return hr;
    *now = t - start;
    return S_OK;
}

REFERENCE_TIME CBaseFilter::StartTime() {
    CAutoLock lock(&clockLock_);
    return start_;
}

HRESULT CBaseFilter::NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2) {
    IMediaEventSink* sink = eventSink_;
    if (!sink) return E_NOTIMPL;
    return sink->Notify(code, param1, param2);
}
