/*
 * Joins two pins on an agreed media type and then sends samples and stream events downstream.
 * Connect holds the lock and goes through AgreeMediaType and TryMediaTypes to AttemptConnection,
 * which calls CheckConnect, CheckMediaType and SetMediaType in that order, then the peer's
 * ReceiveConnection, then CompleteConnect. A failed step is undone through BreakConnect, which
 * therefore also runs on a pin that never finished connecting. The output pin uses these hooks to
 * fetch the peer's IMemInputPin and settle an allocator, which Deliver and GetDeliveryBuffer rely
 * on. Connect, ReceiveConnection and Disconnect refuse to work unless the filter is stopped.
 */
#include "dshow/base_pin.h"

#include <cwchar>
#include <new>

#include <uuids.h>

#include "dshow/base_filter.h"

namespace {

// Media-type enumerator: asks the pin for each position in turn.
class CEnumMediaTypes : public CUnknown, public IEnumMediaTypes {
  public:
    // The reference on the pin is counted by its filter, so a held enumerator keeps the filter
    // alive too.
    CEnumMediaTypes(CBasePin* pin, int position)
        : CUnknown(L"Media type enumerator", nullptr), pin_(pin), position_(position) {
        pin_->AddRef();
    }
    ~CEnumMediaTypes() override { pin_->Release(); }

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IEnumMediaTypes)
            return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // Each type handed out is a separate copy that the caller frees. Without fetched a short
    // result could not be told, so null is accepted just for a count of 1. With three types left
    // and count 5, n ends at 3, position_ moves on by 3 and the result is S_FALSE.
    STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
        if (!types) return E_POINTER;
        if (!fetched && count != 1) return E_INVALIDARG;
        ULONG n = 0;
        while (n < count) {
            CMediaType mt;
            if (pin_->GetMediaType(position_, &mt) != S_OK) break;
            AM_MEDIA_TYPE* copy = CreateMediaType(&mt);
            if (!copy) break;
            types[n++] = copy;
            ++position_;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    // The pin gives no count of its types, so each one is fetched just to learn that it exists. If
    // the list ends early, position_ stays at the first missing position.
    STDMETHODIMP Skip(ULONG count) override {
        while (count > 0) {
            CMediaType mt;
            if (pin_->GetMediaType(position_, &mt) != S_OK) return S_FALSE;
            ++position_;
            --count;
        }
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMediaTypes** out) override {
        if (!out) return E_POINTER;
        auto* copy = new (std::nothrow) CEnumMediaTypes(pin_, position_);
        if (!copy) {
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
        return copy->NonDelegatingQueryInterface(IID_IEnumMediaTypes,
                                                 reinterpret_cast<void**>(out));
    }

  private:
    CBasePin* pin_;
    int position_;
};

}  // namespace

// ---- CBasePin ----------------------------------------------------------------

CBasePin::CBasePin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* hr,
                   LPCWSTR pinName, PIN_DIRECTION direction)
    : CUnknown(objectName, nullptr), filter_(filter), lock_(lock), direction_(direction) {
    // The name is copied, so the caller's string need not outlive the constructor. A failed
    // allocation goes out through hr, since a constructor has no result.
    if (pinName) {
        size_t n = wcslen(pinName);
        pinName_ = new (std::nothrow) WCHAR[n + 1];
        if (pinName_) {
            wcscpy(pinName_, pinName);
        } else if (hr) {
            *hr = E_OUTOFMEMORY;
        }
    }
}

CBasePin::~CBasePin() {
    if (connected_) connected_->Release();
    delete[] pinName_;
}

HRESULT STDMETHODCALLTYPE CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
    if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
    if (riid == IID_IUnknown) return GetInterface(static_cast<IPin*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The pin has no count of its own: a reference on the pin holds the whole filter, and releasing it
// may be what ends the filter.
ULONG STDMETHODCALLTYPE CBasePin::NonDelegatingAddRef() { return filter_->AddRef(); }

ULONG STDMETHODCALLTYPE CBasePin::NonDelegatingRelease() { return filter_->Release(); }

BOOL CBasePin::IsStopped() { return filter_->IsStopped(); }

// The lock is held for the whole negotiation, so another thread's Connect or Disconnect on this
// pin waits until the outcome is settled. A null mt leaves the type open.
STDMETHODIMP CBasePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
    if (!receivePin) return E_POINTER;
    CAutoLock lock(lock_);
    if (connected_) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (mt) {
        CMediaType wanted;
        if (FAILED(wanted.Set(*mt))) return E_OUTOFMEMORY;
        return AgreeMediaType(receivePin, &wanted);
    }
    return AgreeMediaType(receivePin, nullptr);
}

// A complete type is tried once and nothing else is offered. With a null or partial type, two
// lists of candidates are tried and the first connection made ends the search. If none is made,
// the caller gets the first failure marked specific, or VFW_E_NO_ACCEPTABLE_TYPES when none was
// marked.
HRESULT CBasePin::AgreeMediaType(IPin* receivePin, const CMediaType* mt) {
    bool specific = false;
    if (mt && !mt->IsPartiallySpecified()) {
        HRESULT hr = AttemptConnection(receivePin, mt, &specific);
        // A refused type, such as VFW_E_TYPE_NOT_ACCEPTED, becomes the general code, while a
        // marked failure, such as VFW_E_INVALID_DIRECTION from CheckConnect, passes through
        // unchanged.
        return (FAILED(hr) && !specific) ? VFW_E_NO_ACCEPTABLE_TYPES : hr;
    }
    HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
    // Our own types first, then the ones the peer proposes.
    for (int pass = 0; pass < 2; ++pass) {
        IEnumMediaTypes* types = nullptr;
        HRESULT hr = pass == 0 ? EnumMediaTypes(&types) : receivePin->EnumMediaTypes(&types);
        if (FAILED(hr) || !types) continue;
        bool thisSpecific = false;
        hr = TryMediaTypes(receivePin, mt, types, &thisSpecific);
        types->Release();
        if (SUCCEEDED(hr)) return S_OK;
        // The first marked failure wins: if pass 0 fails in CompleteConnect and pass 1 finds no
        // usable type, the caller sees the error from pass 0.
        if (thisSpecific && !specific) {
            specific = true;
            failure = hr;
        }
    }
    return failure;
}

HRESULT CBasePin::TryMediaTypes(IPin* receivePin, const CMediaType* mt, IEnumMediaTypes* types,
                                bool* specific) {
    HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
    types->Reset();
    for (;;) {
        AM_MEDIA_TYPE* candidate = nullptr;
        ULONG fetched = 0;
        if (types->Next(1, &candidate, &fetched) != S_OK || fetched != 1 || !candidate) break;
        CMediaType proposal;
        HRESULT hr = proposal.Set(*candidate);
        // The proposal holds its own copy by now, so the candidate is freed here and none of the
        // exits below has to do it.
        DeleteMediaType(candidate);
        if (FAILED(hr)) return hr;
        if (mt && !proposal.MatchesPartial(mt)) continue;
        bool thisSpecific = false;
        hr = AttemptConnection(receivePin, &proposal, &thisSpecific);
        if (SUCCEEDED(hr)) return S_OK;
        if (thisSpecific && !*specific) {
            *specific = true;
            failure = hr;
        }
    }
    return failure;
}

// Makes one try with one type and leaves the pin unconnected if it fails. It sets specific when
// CheckConnect turns the peer down or when CompleteConnect fails after the peer agreed. A type
// refused by either side is left unmarked, because another type may still work.
HRESULT CBasePin::AttemptConnection(IPin* receivePin, const CMediaType* mt, bool* specific) {
    HRESULT hr = CheckConnect(receivePin);
    if (FAILED(hr)) {
        BreakConnect();
        *specific = true;
        return hr;
    }
    // Just S_OK counts as acceptance, so an override that returns S_FALSE rejects the type.
    if (CheckMediaType(mt) != S_OK) {
        BreakConnect();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    hr = SetMediaType(mt);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    // Set before the peer is called, so code that runs during ReceiveConnection and
    // CompleteConnect already finds the peer and the type in place.
    connected_ = receivePin;
    connected_->AddRef();
    hr = receivePin->ReceiveConnection(this, mt);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(receivePin);
        if (SUCCEEDED(hr)) return S_OK;
        // The peer accepted; a failure to complete is worth reporting.
        *specific = true;
        // The peer already counts itself as connected, so it has to be told to let go before our
        // reference to it is dropped.
        receivePin->Disconnect();
    }
    connected_->Release();
    connected_ = nullptr;
    BreakConnect();
    return hr;
}

STDMETHODIMP CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
    if (!connector || !mt) return E_POINTER;
    CAutoLock lock(lock_);
    if (connected_) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(connector);
    // BreakConnect runs even after this first check, since an override of CheckConnect may have
    // acquired something before it failed.
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    CMediaType proposal;
    if (FAILED(proposal.Set(*mt))) {
        BreakConnect();
        return E_OUTOFMEMORY;
    }
    if (CheckMediaType(&proposal) != S_OK) {
        BreakConnect();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    hr = SetMediaType(&proposal);
    if (SUCCEEDED(hr)) {
        connected_ = connector;
        connected_->AddRef();
        hr = CompleteConnect(connector);
        if (SUCCEEDED(hr)) return S_OK;
        connected_->Release();
        connected_ = nullptr;
    }
    BreakConnect();
    return hr;
}

// BreakConnect comes before the release, so an override can still use connected_, and its failure
// leaves the connection in place. The caller takes the lock and checks the filter's state, as
// Disconnect does. The peer is not told; it needs its own Disconnect call.
HRESULT CBasePin::DisconnectInternal() {
    if (!connected_) return S_FALSE;
    HRESULT hr = BreakConnect();
    if (FAILED(hr)) return hr;
    connected_->Release();
    connected_ = nullptr;
    return S_OK;
}

STDMETHODIMP CBasePin::Disconnect() {
    CAutoLock lock(lock_);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    return DisconnectInternal();
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pin) {
    if (!pin) return E_POINTER;
    CAutoLock lock(lock_);
    *pin = connected_;
    if (!connected_) return VFW_E_NOT_CONNECTED;
    connected_->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    CAutoLock lock(lock_);
    if (!connected_) {
        ZeroMemory(mt, sizeof(*mt));
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(mt, &mt_);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* info) {
    if (!info) return E_POINTER;
    info->pFilter = filter_;
    filter_->AddRef();
    info->achName[0] = 0;
    if (pinName_) {
        // wcsncpy writes no terminator when the name fills the space, so the last slot is set by
        // hand. MAX_PIN_NAME is 128, which leaves 127 characters for the name.
        wcsncpy(info->achName, pinName_, MAX_PIN_NAME - 1);
        info->achName[MAX_PIN_NAME - 1] = 0;
    }
    info->dir = direction_;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* direction) {
    if (!direction) return E_POINTER;
    *direction = direction_;
    return S_OK;
}

// The pin's name serves as its id. The caller frees the string with CoTaskMemFree. A name of three
// characters takes (3 + 1) * 2 = 8 bytes, terminator included.
STDMETHODIMP CBasePin::QueryId(LPWSTR* id) {
    if (!id) return E_POINTER;
    LPCWSTR name = pinName_ ? pinName_ : L"";
    size_t bytes = (wcslen(name) + 1) * sizeof(WCHAR);
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*id) return E_OUTOFMEMORY;
    CopyMemory(*id, name, bytes);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    CMediaType proposal;
    if (FAILED(proposal.Set(*mt))) return E_OUTOFMEMORY;
    return CheckMediaType(&proposal) == S_OK ? S_OK : S_FALSE;
}

// The enumerator takes no snapshot: it calls GetMediaType as it advances and so shows what the pin
// offers at that moment.
STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** types) {
    if (!types) return E_POINTER;
    auto* e = new (std::nothrow) CEnumMediaTypes(this, 0);
    if (!e) {
        *types = nullptr;
        return E_OUTOFMEMORY;
    }
    return e->NonDelegatingQueryInterface(IID_IEnumMediaTypes, reinterpret_cast<void**>(types));
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

STDMETHODIMP CBasePin::BeginFlush() { return S_OK; }

STDMETHODIMP CBasePin::EndFlush() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    segmentStart_ = start;
    segmentStop_ = stop;
    segmentRate_ = rate;
    return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::SetSink(IQualityControl* sink) {
    CAutoLock lock(lock_);
    // Not referenced: the sink outlives the pin's use of it.
    qualitySink_ = sink;
    return S_OK;
}

// The enumerator takes this failure as the end of its list, so a pin without an override offers no
// types and depends on those the peer proposes.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }

// The copy in mt_ is not cleared on disconnect, which is why ConnectionMediaType tests connected_
// first.
HRESULT CBasePin::SetMediaType(const CMediaType* mt) { return mt_.Set(*mt); }

HRESULT CBasePin::CheckConnect(IPin* pin) {
    PIN_DIRECTION other;
    HRESULT hr = pin->QueryDirection(&other);
    if (FAILED(hr)) return hr;
    if (other == direction_) return VFW_E_INVALID_DIRECTION;
    return S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }

HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }

// ---- CBaseOutputPin --------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* hr,
                               LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, hr, pinName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
    if (allocator_) allocator_->Release();
    if (inputPin_) inputPin_->Release();
}

STDMETHODIMP CBaseOutputPin::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) {
    // An output pin starts connections; it never receives one.
    return E_UNEXPECTED;
}

STDMETHODIMP CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }

STDMETHODIMP CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }

STDMETHODIMP CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }

HRESULT CBaseOutputPin::CheckConnect(IPin* pin) {
    HRESULT hr = CBasePin::CheckConnect(pin);
    if (FAILED(hr)) return hr;
    // This check runs again for each candidate type, so a pointer left from before is released
    // here instead of being overwritten and leaked.
    if (inputPin_) {
        inputPin_->Release();
        inputPin_ = nullptr;
    }
    hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&inputPin_));
    if (FAILED(hr) || !inputPin_) {
        inputPin_ = nullptr;
        return VFW_E_NO_TRANSPORT;
    }
    return S_OK;
}

// Runs after failed attempts as well as on disconnect, so either pointer may be null. Clearing
// them makes a second call do nothing.
HRESULT CBaseOutputPin::BreakConnect() {
    if (allocator_) {
        // Decommit cannot fail in a way that matters once we let go.
        allocator_->Decommit();
        allocator_->Release();
        allocator_ = nullptr;
    }
    if (inputPin_) {
        inputPin_->Release();
        inputPin_ = nullptr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
    if (allocator_) {
        allocator_->Release();
        allocator_ = nullptr;
    }
    return DecideAllocator(inputPin_, &allocator_);
}

HRESULT CBaseOutputPin::Active() {
    if (!allocator_) return VFW_E_NO_ALLOCATOR;
    return allocator_->Commit();
}

// Decommitting also wakes a thread blocked in GetBuffer, which lets a streaming thread end when
// the filter stops.
HRESULT CBaseOutputPin::Inactive() {
    if (!allocator_) return VFW_E_NO_ALLOCATOR;
    return allocator_->Decommit();
}

// Tries the peer's allocator, then one from InitAllocator. Each has to pass DecideBufferSize
// before the peer is told of it. On success the caller owns the reference; on failure the pointer
// is null.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) {
    if (!pin || !allocator) return E_POINTER;
    *allocator = nullptr;
    ALLOCATOR_PROPERTIES wanted = {};
    // The result is ignored because a peer may state no requirements; the zeroed fields then
    // stand, apart from the alignment, which must be at least 1.
    pin->GetAllocatorRequirements(&wanted);
    if (wanted.cbAlign == 0) wanted.cbAlign = 1;

    HRESULT hr = pin->GetAllocator(allocator);
    if (SUCCEEDED(hr) && *allocator) {
        // Each allocator gets a fresh copy, so changes made by DecideBufferSize for the first do
        // not carry over to the second.
        ALLOCATOR_PROPERTIES request = wanted;
        hr = DecideBufferSize(*allocator, &request);
        if (SUCCEEDED(hr)) hr = pin->NotifyAllocator(*allocator, FALSE);
        if (SUCCEEDED(hr)) return S_OK;
    }
    // Saved because hr is reused for the second allocator. If the peer's allocator fails with
    // E_FAIL and ours with E_OUTOFMEMORY, E_FAIL is returned; if the peer answered
    // VFW_E_NO_ALLOCATOR, E_OUTOFMEMORY is.
    HRESULT first = hr;
    if (*allocator) {
        (*allocator)->Release();
        *allocator = nullptr;
    }
    hr = InitAllocator(allocator);
    if (SUCCEEDED(hr)) {
        ALLOCATOR_PROPERTIES request = wanted;
        hr = DecideBufferSize(*allocator, &request);
        if (SUCCEEDED(hr)) hr = pin->NotifyAllocator(*allocator, FALSE);
        if (SUCCEEDED(hr)) return S_OK;
    }
    if (*allocator) {
        (*allocator)->Release();
        *allocator = nullptr;
    }
    // Report the sizing failure of the peer's allocator if that is what failed.
    return FAILED(first) && first != E_NOTIMPL && first != VFW_E_NO_ALLOCATOR ? first : hr;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** allocator) {
    return CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                            reinterpret_cast<void**>(allocator));
}

// The allocator has to be committed through Active first. GetBuffer may wait for a free sample
// unless flags hold AM_GBF_NOWAIT, and the caller releases the sample it gets.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                          REFERENCE_TIME* stop, DWORD flags) {
    if (!allocator_) return E_NOINTERFACE;
    return allocator_->GetBuffer(sample, start, stop, flags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
    if (!inputPin_) return VFW_E_NOT_CONNECTED;
    return inputPin_->Receive(sample);
}

// Goes straight to the peer with no queue in between, so it has to follow the last Deliver.
HRESULT CBaseOutputPin::DeliverEndOfStream() {
    if (!connected_) return VFW_E_NOT_CONNECTED;
    return connected_->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    if (!connected_) return VFW_E_NOT_CONNECTED;
    return connected_->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
    if (!connected_) return VFW_E_NOT_CONNECTED;
    return connected_->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    if (!connected_) return VFW_E_NOT_CONNECTED;
    return connected_->NewSegment(start, stop, rate);
}
