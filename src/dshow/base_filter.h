// The filter base: graph state under the filter lock, pin enumeration,
// reference clock, graph membership and the standard filter interfaces.
#pragma once

#include <atomic>

#include <windows.h>
#include <strmif.h>

#include "dshow/class_factory.h"
#include "dshow/lock.h"
#include "dshow/unknown.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
  public:
    CBaseFilter(LPCWSTR objectName, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* clsid) override;

    // IMediaFilter
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME start) override;
    STDMETHODIMP GetState(DWORD timeoutMs, FILTER_STATE* state) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* clock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** clock) override;

    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** pins) override;
    STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* info) override;

    // IAMovieSetup: registers the filter with its setup data, if it has any.
    STDMETHODIMP Register() override;
    STDMETHODIMP Unregister() override;

    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;
    virtual const AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }

    BOOL IsActive();
    BOOL IsStopped();
    FILTER_STATE State();
    // The state without the filter lock, for streaming threads that must not
    // take it.
    FILTER_STATE StateUnlocked() const { return static_cast<FILTER_STATE>(stateShadow_.load()); }
    // The graph that holds the filter (not referenced), or null.
    IFilterGraph* GetFilterGraph() const { return graph_; }
    CCritSec* FilterLock() const { return lock_; }
    // Stream time now: the clock's time less the start time given to Run.
    // VFW_E_NO_CLOCK without a clock.
    HRESULT StreamTime(REFERENCE_TIME* now);
    // Start time of the last Run.
    REFERENCE_TIME StartTime();
    // Sends an event to the graph, when the graph takes events.
    HRESULT NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2);

  protected:
    FILTER_STATE state_ = State_Stopped;
    IReferenceClock* clock_ = nullptr;
    REFERENCE_TIME start_ = 0;

  private:
    CLSID clsid_;
    CCritSec* lock_;
    WCHAR* name_ = nullptr;
    IFilterGraph* graph_ = nullptr;
    IMediaEventSink* eventSink_ = nullptr;
    std::atomic<int> stateShadow_{State_Stopped};
    // Guards clock_ and start_ apart from the filter lock: the streaming
    // threads read them while a host thread holds the filter lock and waits
    // for those threads to end.
    CCritSec clockLock_;
};
