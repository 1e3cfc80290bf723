// Pin bases: the connection protocol, media-type enumeration, and the output
// pin's allocator negotiation and delivery.
#pragma once

#include <windows.h>
#include <strmif.h>

#include "dshow/lock.h"
#include "dshow/media_type.h"
#include "dshow/unknown.h"

class CBaseFilter;

// One end of a connection between two filters. The public methods run the protocol, and derived
// pins shape it through the virtual hooks, of which CheckMediaType is the one they must supply.
class CBasePin : public CUnknown, public IPin, public IQualityControl {
  public:
    // The pin's reference count is its filter's; lock is the filter's lock.
    CBasePin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* hr, LPCWSTR pinName,
             PIN_DIRECTION direction);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // IPin
    STDMETHODIMP Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) override;
    STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* direction) override;
    STDMETHODIMP QueryId(LPWSTR* id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* mt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** types) override;
    STDMETHODIMP QueryInternalConnections(IPin** pins, ULONG* count) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

    // IQualityControl
    STDMETHODIMP Notify(IBaseFilter* sender, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl* sink) override;

    // The media type negotiation that a concrete pin supplies.
    virtual HRESULT CheckMediaType(const CMediaType* mt) = 0;
    // S_OK with the type at position, VFW_S_NO_MORE_ITEMS past the end.
    virtual HRESULT GetMediaType(int position, CMediaType* mt);
    // Called after CheckMediaType accepts and before connected_ is set. An override should call
    // the base so that mt_ stays current.
    virtual HRESULT SetMediaType(const CMediaType* mt);

    // Hooks around one connection attempt: CheckConnect runs before the type is checked,
    // CompleteConnect once both sides have taken the type, and BreakConnect on failure and on
    // disconnect. BreakConnect may follow a CheckConnect that failed halfway, so it has to cope
    // with parts that were not set up.
    virtual HRESULT CheckConnect(IPin* pin);
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin* receivePin);

    // State changes the filter passes on to its connected pins.
    virtual HRESULT Active() { return S_OK; }
    virtual HRESULT Inactive() { return S_OK; }
    virtual HRESULT Run(REFERENCE_TIME) { return S_OK; }

    BOOL IsConnected() const { return connected_ != nullptr; }
    // No reference is added, so the pointer is good just while the connection lasts; ConnectedTo
    // adds one.
    IPin* GetConnected() const { return connected_; }
    BOOL IsStopped();
    LPCWSTR Name() const { return pinName_; }
    const CMediaType& CurrentMediaType() const { return mt_; }
    CBaseFilter* Filter() const { return filter_; }

  protected:
    // The steps of Connect, outermost first; they expect the lock to be held. Through specific a
    // step tells its caller that a failure should be reported in place of the general
    // VFW_E_NO_ACCEPTABLE_TYPES.
    HRESULT AgreeMediaType(IPin* receivePin, const CMediaType* mt);
    HRESULT TryMediaTypes(IPin* receivePin, const CMediaType* mt, IEnumMediaTypes* types,
                          bool* specific);
    HRESULT AttemptConnection(IPin* receivePin, const CMediaType* mt, bool* specific);
    HRESULT DisconnectInternal();

    // Held without a reference: the pin's count is the filter's, so taking one would keep the
    // filter alive for ever.
    CBaseFilter* filter_;
    CCritSec* lock_;
    CMediaType mt_;
    // Holds a reference on the peer; null means unconnected.
    IPin* connected_ = nullptr;
    PIN_DIRECTION direction_;
    IQualityControl* qualitySink_ = nullptr;
    REFERENCE_TIME segmentStart_ = 0;
    REFERENCE_TIME segmentStop_ = 0;
    double segmentRate_ = 1.0;

  private:
    // An owned copy, or null when the pin was given no name; QueryId then answers with an empty
    // string.
    WCHAR* pinName_ = nullptr;
};

// The sending end. It adds an allocator and the peer's IMemInputPin to the connection, both in
// place once CompleteConnect has succeeded and both gone after BreakConnect. A derived pin has to
// supply DecideBufferSize as well as CheckMediaType.
class CBaseOutputPin : public CBasePin {
  public:
    CBaseOutputPin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* hr,
                   LPCWSTR pinName);
    ~CBaseOutputPin() override;

    STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    HRESULT CheckConnect(IPin* pin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* receivePin) override;
    // Commits the allocator (VFW_E_NO_ALLOCATOR without one).
    HRESULT Active() override;
    // Decommits the allocator.
    HRESULT Inactive() override;

    // The downstream pin's allocator when it has one, else a standard memory
    // allocator; sized through DecideBufferSize.
    virtual HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator);
    virtual HRESULT InitAllocator(IMemAllocator** allocator);
    // Called for the peer's allocator and, if that one fails, again for our own, with request
    // holding the peer's requirements each time. An override adjusts them and sets them on the
    // allocator.
    virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;

    virtual HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                      REFERENCE_TIME* stop, DWORD flags);
    virtual HRESULT Deliver(IMediaSample* sample);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

    IMemAllocator* Allocator() const { return allocator_; }

  protected:
    IMemAllocator* allocator_ = nullptr;
    IMemInputPin* inputPin_ = nullptr;
};
