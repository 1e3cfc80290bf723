// Helpers shared by the Windows test programs: a COM pointer holder, pin
// lookup, and small filters built on our DirectShow base classes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include "dshow/base_filter.h"
#include "dshow/base_pin.h"

class IDevice;

namespace qztest {

// Owns one interface reference.
template <class T>
class Com {
  public:
    Com() = default;
    explicit Com(T* p) : p_(p) {}
    Com(const Com& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    Com& operator=(const Com& o) {
        if (o.p_) o.p_->AddRef();
        Reset();
        p_ = o.p_;
        return *this;
    }
    ~Com() { Reset(); }
    void Reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T** Out() {
        Reset();
        return &p_;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference over.
    T* Detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

  private:
    T* p_ = nullptr;
};

// The reference count of a COM object of a test's own, made with one
// reference: it goes with its last.
template <class Interface>
class RefCounted : public Interface {
  public:
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }

  protected:
    RefCounted() = default;
    virtual ~RefCounted() = default;

  private:
    std::atomic<ULONG> refs_{1};
};

template <class T, class U>
Com<T> QueryAs(U* unk, REFIID iid) {
    Com<T> out;
    if (unk) unk->QueryInterface(iid, out.OutVoid());
    return out;
}

// The first pin of a filter with the given direction, or null.
Com<IPin> FindPinByDirection(IBaseFilter* filter, PIN_DIRECTION direction);

// Path of a file beside the running test program.
std::wstring BesidePath(const wchar_t* fileName);

// Waits for an event, pumping nothing; false on time-out.
bool WaitSignalled(HANDLE event, DWORD timeoutMs);

// The built module's path (Windows form).
std::wstring ModulePath();

// Runs the regsvr32 of this program's bitness on a module (/u to remove);
// its exit code.
DWORD RunRegsvr32(const std::wstring& module, bool unregister);

// Entries of a device category with the given friendly name.
struct Listed {
    int count = 0;
    std::wstring clsid;
    Com<IMoniker> moniker;
};
Listed FindInCategory(REFCLSID category, const wchar_t* friendlyName);

// Every filter of a graph, each with a reference of its own.
std::vector<Com<IBaseFilter>> FiltersOf(IFilterGraph* graph);

// Counts the samples reaching a SampleGrabber; reached is set once target
// samples have arrived. Lives on the stack: its references are not counted.
class GrabberCounter : public ISampleGrabberCB {
  public:
    GrabberCounter();
    ~GrabberCounter();
    GrabberCounter(const GrabberCounter&) = delete;
    GrabberCounter& operator=(const GrabberCounter&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample* sample) override;
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    std::atomic<int> count{0};
    std::atomic<int> target{5};
    std::atomic<long> lastSize{0};
    // Sampled every 97th byte of the last sample.
    std::atomic<bool> lastAllZero{false};
    HANDLE reached;
};

// The built module loaded by its path, as hosts that free unused libraries
// load it, with the filter made by the module's own class factory (nothing
// registered). Unloaded by Unload or the destructor.
class LoadedModule {
  public:
    LoadedModule();
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool Loaded() const { return module_ != nullptr; }
    HMODULE Handle() const { return module_; }
    HRESULT CreateFilter(Com<IBaseFilter>* filter);
    HRESULT CanUnloadNow();
    bool Unload();

  private:
    HMODULE module_ = nullptr;
    HRESULT(STDAPICALLTYPE* getClassObject_)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* canUnloadNow_)() = nullptr;
};

// A filter's output pin into a SampleGrabber and on into a NullRenderer, in a
// graph of its own. The destructor stops the graph and lets go of it all.
class GrabberGraph {
  public:
    GrabberGraph() = default;
    ~GrabberGraph();
    GrabberGraph(const GrabberGraph&) = delete;
    GrabberGraph& operator=(const GrabberGraph&) = delete;

    HRESULT Build(IBaseFilter* filter);
    // The graph runs on this clock instead of one of its own (call before
    // Run).
    HRESULT UseClock(IReferenceClock* clock);
    HRESULT Run();
    // Waits until `more` samples beyond those counted so far have arrived.
    bool AwaitSamples(int more, DWORD timeoutMs);
    void Stop();

    // Declared before the grabber, which holds it until it goes.
    GrabberCounter counter;

  private:
    Com<IGraphBuilder> graph_;
    Com<IBaseFilter> grabber_, renderer_;
    Com<IMediaControl> control_;
};

// A registry key with all its values and subkeys, kept in memory, so that a
// test program can leave the cameras' stored settings as it found them.
class RegistrySnapshot {
  public:
    // Reads root\path; a missing key is remembered as missing.
    static RegistrySnapshot Take(HKEY root, const wchar_t* path);
    // Puts the key back as it was read (deletes it when it was missing).
    void Restore() const;

  private:
    struct Value {
        std::wstring name;
        DWORD type = 0;
        std::vector<BYTE> data;
    };
    struct Tree {
        std::vector<Value> values;
        std::vector<std::pair<std::wstring, Tree>> subkeys;
    };
    static bool Read(HKEY key, Tree& tree);
    static void Write(HKEY key, const Tree& tree);
    HKEY root_ = nullptr;
    std::wstring path_;
    bool existed_ = false;
    Tree tree_;
};

// Number of threads of this process.
int ThreadCount();
// Number of this process's threads whose start routine lies in the module
// (-1 when that cannot be told).
int ThreadsStartedIn(HMODULE module);

// ---- a small RGB24 source on CBaseOutputPin ------------------------------------

class TestSource;

class TestSourcePin : public CBaseOutputPin, public IKsPropertySet {
  public:
    TestSourcePin(TestSource* filter, CCritSec* lock, HRESULT* hr);
    ~TestSourcePin() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    // IKsPropertySet: the capture pin category.
    STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size,
                     DWORD* returned) override;
    STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

    std::atomic<int> delivered{0};
    std::atomic<bool> threadRunning{false};

  private:
    static DWORD WINAPI ThreadStart(LPVOID self);
    void Loop();
    HANDLE thread_ = nullptr;
    std::atomic<bool> stop_{false};
};

// Offers 64 x 48 and 32 x 24 RGB24 and delivers numbered frames while active.
class TestSource : public CBaseFilter {
  public:
    static const CLSID kClsid;
    explicit TestSource(std::atomic<bool>* destroyed = nullptr);
    ~TestSource() override;
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
    TestSourcePin* Pin() { return pin_; }

  private:
    CCritSec lock_;
    TestSourcePin* pin_;
    std::atomic<bool>* destroyed_;
};

// ---- a sink on CBasePin that records every sample ------------------------------

struct SampleRecord {
    long size = 0;
    long actual = 0;
    HRESULT timeResult = E_FAIL;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool syncPoint = false;
    bool allZero = false;
    unsigned long long checksum = 0;
    // The frame size of the media type the sample carried (a type change);
    // 0 when it carried none.
    LONG typeWidth = 0;
    LONG typeHeight = 0;
    GUID typeSubtype = GUID_NULL;
    // When the sample arrived: the performance counter in 100-ns units, and
    // the sink's stream time (when it was running with a clock).
    LONGLONG arrival = 0;
    bool timedArrival = false;
    REFERENCE_TIME received = 0;
};

// The performance counter in 100-ns units.
LONGLONG Now100ns();

// Samples per second over the arrivals of records [first, end).
double ArrivalRate(const std::vector<SampleRecord>& records, size_t first = 0);

// Checks that each sample is as large as a frame of the type it goes under:
// width x height first, then each type a sample carries. Returns the first
// sample that is not (-1 when all are); *typed counts the samples that
// carried a type and *last is the size they end under. Frames of bitCount
// 24 or 32 have rows padded to 4 bytes, of 8 (Y800) rows of the width.
int FirstMislabelled(const std::vector<SampleRecord>& records, LONG width, LONG height, int* typed,
                     SIZE* last, int bitCount = 24);

class TestSink;

class TestSinkPin : public CBasePin, public IMemInputPin {
  public:
    TestSinkPin(TestSink* filter, CCritSec* lock, HRESULT* hr);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;

    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator** allocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
    STDMETHODIMP Receive(IMediaSample* sample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** samples, long count, long* processed) override;
    STDMETHODIMP ReceiveCanBlock() override { return holdWhilePaused ? S_OK : S_FALSE; }
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    // The filter's state changed: a held sample may go.
    void StateChanged();

    // What the sink offers and accepts.
    enum class Mode {
        AnyRgb24,        // offers nothing, accepts any complete RGB24 video type
        OnlySubtype,     // offers nothing, accepts complete video types of `subtype` alone
        MajorTypeOnly,   // offers and accepts only a type with nothing but the major type
        StingyAllocator  // brings an allocator that grants 1000-byte buffers, refuses others
    };
    Mode mode = Mode::AnyRgb24;
    GUID subtype = GUID_NULL;  // for Mode::OnlySubtype
    // Holds on to samples instead of releasing them (downstream keeps buffers).
    bool holdSamples = false;
    // Behaves as a renderer while paused: Receive keeps the sample and
    // returns only once the filter runs or stops, or the pin is flushed.
    bool holdWhilePaused = false;
    // Once connected, accepts no type but the connection's (QueryAccept).
    bool refuseTypeChanges = false;
    // Set each time Receive starts holding a sample while paused.
    HANDLE holdingEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> holding{0};
    std::atomic<int> flushes{0};

    CCritSec recordLock;
    std::vector<SampleRecord> records;
    std::vector<BYTE> lastFrame;
    std::vector<IMediaSample*> held;
    HANDLE sampleEvent;
    void ReleaseHeld();
    size_t RecordCount();
    ~TestSinkPin() override;

  private:
    Com<IMemAllocator> stingy_;
    std::mutex holdMutex_;
    std::condition_variable holdWake_;
    bool flushing_ = false;
};

class TestSink : public CBaseFilter {
  public:
    static const CLSID kClsid;
    TestSink();
    ~TestSink() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME start) override;
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
    TestSinkPin* Pin() { return pin_; }

  private:
    CCritSec lock_;
    TestSinkPin* pin_;
};

// ---- the camera filter in graphs -------------------------------------------------
// These check with the test's assertions: call them under ASSERT_NO_FATAL_FAILURE.

// The one "QZ USB Camera" entry of the video input category bound, as hosts
// find the filter, and its output pin.
void BindCameraFilter(Com<IBaseFilter>* filter, Com<IPin>* pin);

// A filter graph of its own with `filter` in it under `name`.
void GraphWith(IBaseFilter* filter, const wchar_t* name, Com<IGraphBuilder>* graph);

// How a recording sink is connected: its mode (and subtype, for
// Mode::OnlySubtype), the type asked for (null: the pin's own), its name.
struct SinkConnection {
    TestSinkPin::Mode mode = TestSinkPin::Mode::AnyRgb24;
    GUID subtype = GUID_NULL;
    const AM_MEDIA_TYPE* type = nullptr;
    const wchar_t* name = L"sink";
};

// A new recording sink added to `graph` and connected straight to the output
// pin `pin`. *sinkFilter is its reference (the sink lives as long as it), *in
// its input pin when asked for.
void ConnectTestSink(IGraphBuilder* graph, IPin* pin, const SinkConnection& how, TestSink** sink,
                     Com<IBaseFilter>* sinkFilter, Com<IPin>* in = nullptr);

// Runs a camera core device's own acquisition and processing threads until
// its third frame and returns that frame: RGB24, bottom row first, rows
// padded to 4 bytes (empty when none came).
std::vector<BYTE> GrabThirdFrame(IDevice* device);

}  // namespace qztest
