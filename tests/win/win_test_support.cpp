#include "win_test_support.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <amvideo.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <uuids.h>

#include "device/idevice.h"

EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

namespace qztest {

namespace {
constexpr LONG kSourceWidths[] = {64, 32};
constexpr LONG kSourceHeights[] = {48, 24};

HRESULT BuildType(CMediaType* mt, LONG width, LONG height) {
    CMediaType built;
    auto* vih =
        reinterpret_cast<VIDEOINFOHEADER*>(built.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih) return E_OUTOFMEMORY;
    LONG stride = ((width * 3) + 3) & ~3;
    built.SetType(&MEDIATYPE_Video);
    built.SetSubtype(&MEDIASUBTYPE_RGB24);
    built.SetFormatType(&FORMAT_VideoInfo);
    built.SetSampleSize(static_cast<ULONG>(stride * height));
    vih->AvgTimePerFrame = 333333;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 24;
    vih->bmiHeader.biCompression = BI_RGB;
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(stride * height);
    return mt->Set(built);
}

bool IsRgb24WithHeader(const CMediaType& mt) {
    return IsEqualGUID(mt.majortype, MEDIATYPE_Video) &&
           IsEqualGUID(mt.subtype, MEDIASUBTYPE_RGB24) &&
           IsEqualGUID(mt.formattype, FORMAT_VideoInfo) && mt.cbFormat >= sizeof(VIDEOINFOHEADER) &&
           mt.pbFormat;
}

// A memory allocator that grants buffers of at most 1000 bytes.
class StingyAllocator : public IMemAllocator {
  public:
    explicit StingyAllocator(IMemAllocator* inner) : inner_(inner) {}
    virtual ~StingyAllocator() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
            *ppv = static_cast<IMemAllocator*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        long left = --refs_;
        if (left == 0) {
            inner_->Release();
            delete this;
        }
        return static_cast<ULONG>(left);
    }
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request,
                               ALLOCATOR_PROPERTIES* actual) override {
        if (!request) return E_POINTER;
        ALLOCATOR_PROPERTIES clamped = *request;
        if (clamped.cbBuffer > 1000) clamped.cbBuffer = 1000;
        return inner_->SetProperties(&clamped, actual);
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* props) override {
        return inner_->GetProperties(props);
    }
    STDMETHODIMP Commit() override { return inner_->Commit(); }
    STDMETHODIMP Decommit() override { return inner_->Decommit(); }
    STDMETHODIMP GetBuffer(IMediaSample** s, REFERENCE_TIME* a, REFERENCE_TIME* b,
                           DWORD f) override {
        return inner_->GetBuffer(s, a, b, f);
    }
    STDMETHODIMP ReleaseBuffer(IMediaSample* s) override { return inner_->ReleaseBuffer(s); }

  private:
    IMemAllocator* inner_;
    std::atomic<long> refs_{1};
};
}  // namespace

// {5D1C6A2E-2B1F-4E70-9C55-3E8A0B7C1D01}
const CLSID TestSource::kClsid = {
    0x5d1c6a2e, 0x2b1f, 0x4e70, {0x9c, 0x55, 0x3e, 0x8a, 0x0b, 0x7c, 0x1d, 0x01}};
// {5D1C6A2E-2B1F-4E70-9C55-3E8A0B7C1D02}
const CLSID TestSink::kClsid = {
    0x5d1c6a2e, 0x2b1f, 0x4e70, {0x9c, 0x55, 0x3e, 0x8a, 0x0b, 0x7c, 0x1d, 0x02}};

Com<IPin> FindPinByDirection(IBaseFilter* filter, PIN_DIRECTION direction) {
    Com<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Out()))) return {};
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pin->QueryDirection(&d)) && d == direction) return Com<IPin>(pin);
        pin->Release();
    }
    return {};
}

std::wstring BesidePath(const wchar_t* fileName) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    size_t slash = dir.find_last_of(L"\\/");
    dir.resize(slash == std::wstring::npos ? 0 : slash + 1);
    return dir + fileName;
}

bool WaitSignalled(HANDLE event, DWORD timeoutMs) {
    return WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0;
}

std::wstring ModulePath() {
#ifdef QZ_MODULE_PATH
    std::wstring path = QZ_MODULE_PATH;
#else
    std::wstring path;
#endif
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

DWORD RunRegsvr32(const std::wstring& module, bool unregister) {
    wchar_t dir[MAX_PATH] = {};
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    // A 32-bit program on 64-bit Windows finds the 32-bit regsvr32 in syswow64.
    UINT n = wow64 ? GetSystemWow64DirectoryW(dir, MAX_PATH) : GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0) return 0xFFFFFFFF;
    std::wstring cmd = L"\"" + std::wstring(dir) + L"\\regsvr32.exe\" /s " +
                       (unregister ? L"/u " : L"") + L"\"" + module + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return 0xFFFFFFFE;
    DWORD code = 0xFFFFFFFD;
    if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

RegistrySnapshot RegistrySnapshot::Take(HKEY root, const wchar_t* path) {
    RegistrySnapshot snapshot;
    snapshot.root_ = root;
    snapshot.path_ = path;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        snapshot.existed_ = Read(key, snapshot.tree_);
        RegCloseKey(key);
    }
    return snapshot;
}

bool RegistrySnapshot::Read(HKEY key, Tree& tree) {
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = 256, type = 0, size = 0;
        if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        Value v{std::wstring(name, nameLen), type, std::vector<BYTE>(size)};
        nameLen = 256;
        if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, v.data.data(), &size) !=
            ERROR_SUCCESS)
            return false;
        v.data.resize(size);
        tree.values.push_back(v);
    }
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = 256;
        if (RegEnumKeyExW(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) return false;
        tree.subkeys.emplace_back(std::wstring(name, nameLen), Tree());
        const bool ok = Read(sub, tree.subkeys.back().second);
        RegCloseKey(sub);
        if (!ok) return false;
    }
    return true;
}

void RegistrySnapshot::Write(HKEY key, const Tree& tree) {
    for (const auto& v : tree.values)
        RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(),
                       static_cast<DWORD>(v.data.size()));
    for (const auto& [name, sub] : tree.subkeys) {
        HKEY child = nullptr;
        if (RegCreateKeyExW(key, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child,
                            nullptr) == ERROR_SUCCESS) {
            Write(child, sub);
            RegCloseKey(child);
        }
    }
}

void RegistrySnapshot::Restore() const {
    if (!root_) return;
    RegDeleteTreeW(root_, path_.c_str());
    if (!existed_) return;
    HKEY key = nullptr;
    if (RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        Write(key, tree_);
        RegCloseKey(key);
    }
}

Listed FindInCategory(REFCLSID category, const wchar_t* friendlyName) {
    Listed found;
    Com<ICreateDevEnum> devEnum;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICreateDevEnum, devEnum.OutVoid())))
        return found;
    Com<IEnumMoniker> monikers;
    // An empty category answers S_FALSE with no enumerator.
    if (devEnum->CreateClassEnumerator(category, monikers.Out(), 0) != S_OK || !monikers)
        return found;
    IMoniker* m = nullptr;
    while (monikers->Next(1, &m, nullptr) == S_OK) {
        Com<IMoniker> moniker(m);
        Com<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid())))
            continue;
        VARIANT name;
        VariantInit(&name);
        if (SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR &&
            wcscmp(name.bstrVal, friendlyName) == 0) {
            ++found.count;
            VARIANT clsid;
            VariantInit(&clsid);
            if (SUCCEEDED(bag->Read(L"CLSID", &clsid, nullptr)) && clsid.vt == VT_BSTR)
                found.clsid = clsid.bstrVal;
            VariantClear(&clsid);
            found.moniker = moniker;
        }
        VariantClear(&name);
    }
    return found;
}

std::vector<Com<IBaseFilter>> FiltersOf(IFilterGraph* graph) {
    std::vector<Com<IBaseFilter>> all;
    Com<IEnumFilters> filters;
    if (!graph || FAILED(graph->EnumFilters(filters.Out())) || !filters) return all;
    IBaseFilter* f = nullptr;
    while (filters->Next(1, &f, nullptr) == S_OK) all.emplace_back(f);
    return all;
}

GrabberCounter::GrabberCounter() : reached(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

GrabberCounter::~GrabberCounter() { CloseHandle(reached); }

STDMETHODIMP GrabberCounter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
        *ppv = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP GrabberCounter::SampleCB(double, IMediaSample* sample) {
    lastSize = sample->GetActualDataLength();
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    bool zero = true;
    for (long i = 0; data && i < lastSize; i += 97)
        if (data[i]) zero = false;
    lastAllZero = zero;
    if (++count >= target) SetEvent(reached);
    return S_OK;
}

namespace {
// {99E41A66-C8A4-456E-B301-BD01D93928B0}
const CLSID kCameraFilterClsid = {
    0x99e41a66, 0xc8a4, 0x456e, {0xb3, 0x01, 0xbd, 0x01, 0xd9, 0x39, 0x28, 0xb0}};
}  // namespace

LoadedModule::LoadedModule() : module_(LoadLibraryW(ModulePath().c_str())) {
    if (!module_) return;
    getClassObject_ = reinterpret_cast<decltype(getClassObject_)>(
        reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    canUnloadNow_ = reinterpret_cast<decltype(canUnloadNow_)>(
        reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
}

LoadedModule::~LoadedModule() { Unload(); }

HRESULT LoadedModule::CreateFilter(Com<IBaseFilter>* filter) {
    if (!getClassObject_) return E_FAIL;
    Com<IClassFactory> factory;
    HRESULT hr = getClassObject_(kCameraFilterClsid, IID_IClassFactory, factory.OutVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IBaseFilter, filter->OutVoid());
}

HRESULT LoadedModule::CanUnloadNow() { return canUnloadNow_ ? canUnloadNow_() : E_FAIL; }

bool LoadedModule::Unload() {
    if (!module_) return false;
    const BOOL freed = FreeLibrary(module_);
    module_ = nullptr;
    return freed != FALSE;
}

GrabberGraph::~GrabberGraph() {
    Stop();
    if (grabber_) {
        auto sg = QueryAs<ISampleGrabber>(grabber_.Get(), IID_ISampleGrabber);
        if (sg) sg->SetCallback(nullptr, 0);
    }
    control_.Reset();
    grabber_.Reset();
    renderer_.Reset();
    graph_.Reset();
}

HRESULT GrabberGraph::Build(IBaseFilter* filter) {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGraphBuilder, graph_.OutVoid());
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          grabber_.OutVoid());
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          renderer_.OutVoid());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = graph_->AddFilter(filter, L"QZ USB Camera")) ||
        FAILED(hr = graph_->AddFilter(grabber_.Get(), L"grabber")) ||
        FAILED(hr = graph_->AddFilter(renderer_.Get(), L"renderer")))
        return hr;
    auto sg = QueryAs<ISampleGrabber>(grabber_.Get(), IID_ISampleGrabber);
    if (!sg) return E_NOINTERFACE;
    if (FAILED(hr = sg->SetCallback(&counter, 0))) return hr;
    auto out = FindPinByDirection(filter, PINDIR_OUTPUT);
    auto grabIn = FindPinByDirection(grabber_.Get(), PINDIR_INPUT);
    auto grabOut = FindPinByDirection(grabber_.Get(), PINDIR_OUTPUT);
    auto renderIn = FindPinByDirection(renderer_.Get(), PINDIR_INPUT);
    if (!out || !grabIn || !grabOut || !renderIn) return E_FAIL;
    if (FAILED(hr = graph_->ConnectDirect(out.Get(), grabIn.Get(), nullptr))) return hr;
    if (FAILED(hr = graph_->ConnectDirect(grabOut.Get(), renderIn.Get(), nullptr))) return hr;
    control_ = QueryAs<IMediaControl>(graph_.Get(), IID_IMediaControl);
    return control_ ? S_OK : E_NOINTERFACE;
}

HRESULT GrabberGraph::UseClock(IReferenceClock* clock) {
    auto media = QueryAs<IMediaFilter>(graph_.Get(), IID_IMediaFilter);
    return media ? media->SetSyncSource(clock) : E_UNEXPECTED;
}

HRESULT GrabberGraph::Run() { return control_ ? control_->Run() : E_UNEXPECTED; }

bool GrabberGraph::AwaitSamples(int more, DWORD timeoutMs) {
    ResetEvent(counter.reached);
    counter.target = counter.count + more;
    if (counter.count >= counter.target) return true;
    return WaitSignalled(counter.reached, timeoutMs);
}

void GrabberGraph::Stop() {
    if (control_) control_->Stop();
}

int ThreadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    int n = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID == self) ++n;
    }
    CloseHandle(snap);
    return n;
}

int ThreadsStartedIn(HMODULE module) {
    typedef LONG(WINAPI * QueryThreadFn)(HANDLE, int, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<QueryThreadFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    MODULEINFO info = {};
    if (!query || !module ||
        !GetModuleInformation(GetCurrentProcess(), module, &info, sizeof(info)))
        return -1;
    auto* begin = static_cast<BYTE*>(info.lpBaseOfDll);
    BYTE* end = begin + info.SizeOfImage;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    int n = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID != self) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        void* start = nullptr;
        // 9: the thread's Win32 start address.
        if (query(thread, 9, &start, sizeof(start), nullptr) == 0) {
            auto* p = static_cast<BYTE*>(start);
            if (p >= begin && p < end) ++n;
        }
        CloseHandle(thread);
    }
    CloseHandle(snap);
    return n;
}

// ---- TestSourcePin ---------------------------------------------------------

TestSourcePin::TestSourcePin(TestSource* filter, CCritSec* lock, HRESULT* hr)
    : CBaseOutputPin(L"Test source pin", filter, lock, hr, L"Out") {}

TestSourcePin::~TestSourcePin() {
    stop_ = true;
    if (thread_) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
}

HRESULT STDMETHODCALLTYPE TestSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT TestSourcePin::CheckMediaType(const CMediaType* mt) {
    if (!IsRgb24WithHeader(*mt)) return E_INVALIDARG;
    for (int i = 0; i < 2; ++i) {
        CMediaType own;
        BuildType(&own, kSourceWidths[i], kSourceHeights[i]);
        if (own == *mt) return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT TestSourcePin::GetMediaType(int position, CMediaType* mt) {
    if (position < 0) return E_INVALIDARG;
    if (position > 1) return VFW_S_NO_MORE_ITEMS;
    return BuildType(mt, kSourceWidths[position], kSourceHeights[position]);
}

HRESULT TestSourcePin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
    request->cBuffers = 2;
    request->cbBuffer = static_cast<long>(mt_.lSampleSize);
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

HRESULT TestSourcePin::Active() {
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    stop_ = false;
    thread_ = CreateThread(nullptr, 0, ThreadStart, this, 0, nullptr);
    return thread_ ? S_OK : E_FAIL;
}

HRESULT TestSourcePin::Inactive() {
    stop_ = true;
    HRESULT hr = CBaseOutputPin::Inactive();
    if (thread_) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    return hr;
}

DWORD WINAPI TestSourcePin::ThreadStart(LPVOID self) {
    static_cast<TestSourcePin*>(self)->Loop();
    return 0;
}

void TestSourcePin::Loop() {
    threadRunning = true;
    REFERENCE_TIME t = 0;
    while (!stop_) {
        IMediaSample* sample = nullptr;
        if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT))) {
            Sleep(1);
            continue;
        }
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        long size = sample->GetSize();
        int n = delivered.load();
        for (long i = 0; i < size; ++i) data[i] = static_cast<BYTE>(n + i);
        sample->SetActualDataLength(size);
        REFERENCE_TIME end = t + 333333;
        sample->SetTime(&t, &end);
        t = end;
        ++delivered;
        Deliver(sample);
        sample->Release();
    }
    threadRunning = false;
}

STDMETHODIMP TestSourcePin::Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size,
                                DWORD* returned) {
    if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (returned) *returned = sizeof(GUID);
    if (!data) return returned ? S_OK : E_POINTER;
    if (size < sizeof(GUID)) return E_UNEXPECTED;
    *static_cast<GUID*>(data) = PIN_CATEGORY_CAPTURE;
    return S_OK;
}

STDMETHODIMP TestSourcePin::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
    if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (support) *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

TestSource::TestSource(std::atomic<bool>* destroyed)
    : CBaseFilter(L"Test source", nullptr, &lock_, kClsid), destroyed_(destroyed) {
    HRESULT hr = S_OK;
    pin_ = new TestSourcePin(this, &lock_, &hr);
}

TestSource::~TestSource() {
    delete pin_;
    if (destroyed_) *destroyed_ = true;
}

int FirstMislabelled(const std::vector<SampleRecord>& records, LONG width, LONG height, int* typed,
                     SIZE* last, int bitCount) {
    *typed = 0;
    int first = -1;
    for (size_t k = 0; k < records.size(); ++k) {
        if (records[k].typeWidth != 0) {
            width = records[k].typeWidth;
            height = records[k].typeHeight;
            ++*typed;
        }
        long bytes =
            bitCount == 8 ? width * height : ((((width * bitCount) + 31) / 8) & ~3) * height;
        if (first < 0 && records[k].actual != bytes) first = static_cast<int>(k);
    }
    *last = {width, height};
    return first;
}

// ---- TestSinkPin -----------------------------------------------------------

TestSinkPin::TestSinkPin(TestSink* filter, CCritSec* lock, HRESULT* hr)
    : CBasePin(L"Test sink pin", filter, lock, hr, L"In", PINDIR_INPUT),
      sampleEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

TestSinkPin::~TestSinkPin() {
    ReleaseHeld();
    CloseHandle(sampleEvent);
    CloseHandle(holdingEvent);
}

HRESULT STDMETHODCALLTYPE TestSinkPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT TestSinkPin::CheckMediaType(const CMediaType* mt) {
    if (refuseTypeChanges && IsConnected()) return *mt == mt_ ? S_OK : E_INVALIDARG;
    if (mode == Mode::MajorTypeOnly) {
        return IsEqualGUID(mt->majortype, MEDIATYPE_Video) && IsEqualGUID(mt->subtype, GUID_NULL)
                   ? S_OK
                   : E_INVALIDARG;
    }
    if (mode == Mode::OnlySubtype)
        return IsEqualGUID(mt->majortype, MEDIATYPE_Video) && IsEqualGUID(mt->subtype, subtype) &&
                       IsEqualGUID(mt->formattype, FORMAT_VideoInfo) &&
                       mt->cbFormat >= sizeof(VIDEOINFOHEADER) && mt->pbFormat
                   ? S_OK
                   : E_INVALIDARG;
    return IsRgb24WithHeader(*mt) ? S_OK : E_INVALIDARG;
}

HRESULT TestSinkPin::GetMediaType(int position, CMediaType* mt) {
    if (mode != Mode::MajorTypeOnly || position > 0) return VFW_S_NO_MORE_ITEMS;
    if (position < 0) return E_INVALIDARG;
    CMediaType partial;
    partial.SetType(&MEDIATYPE_Video);
    return mt->Set(partial);
}

STDMETHODIMP TestSinkPin::GetAllocator(IMemAllocator** allocator) {
    if (!allocator) return E_POINTER;
    *allocator = nullptr;
    if (mode != Mode::StingyAllocator) return VFW_E_NO_ALLOCATOR;
    if (!stingy_) {
        IMemAllocator* inner = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IMemAllocator, reinterpret_cast<void**>(&inner));
        if (FAILED(hr)) return hr;
        *stingy_.Out() = new StingyAllocator(inner);
    }
    *allocator = stingy_.Get();
    stingy_->AddRef();
    return S_OK;
}

STDMETHODIMP TestSinkPin::NotifyAllocator(IMemAllocator* allocator, BOOL) {
    if (!allocator) return E_POINTER;
    if (mode == Mode::StingyAllocator && allocator != stingy_.Get()) return E_FAIL;
    return S_OK;
}

STDMETHODIMP TestSinkPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

LONGLONG Now100ns() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<LONGLONG>(static_cast<double>(now.QuadPart) * 1e7 /
                                 static_cast<double>(frequency.QuadPart));
}

double ArrivalRate(const std::vector<SampleRecord>& records, size_t first) {
    if (records.size() < first + 2) return 0;
    const LONGLONG span = records.back().arrival - records[first].arrival;
    if (span <= 0) return 0;
    return static_cast<double>(records.size() - first - 1) * 1e7 / static_cast<double>(span);
}

STDMETHODIMP TestSinkPin::Receive(IMediaSample* sample) {
    if (!sample) return E_POINTER;
    SampleRecord r;
    r.arrival = Now100ns();
    r.timedArrival =
        Filter()->StateUnlocked() == State_Running && SUCCEEDED(Filter()->StreamTime(&r.received));
    r.size = sample->GetSize();
    r.actual = sample->GetActualDataLength();
    r.timeResult = sample->GetTime(&r.start, &r.stop);
    r.syncPoint = sample->IsSyncPoint() == S_OK;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    // Eight bytes a step in two lanes: a byte-wise hash of a 5-megapixel frame
    // costs more than a frame interval in a 32-bit build, which would make the
    // sink, not the filter, set the frame rate.
    unsigned long long lane[2] = {1469598103934665603ull, 0x9e3779b97f4a7c15ull};
    unsigned long long any = 0;
    long i = 0;
    for (; data && i + 16 <= r.actual; i += 16) {
        unsigned long long w[2];
        std::memcpy(w, data + i, sizeof(w));
        any |= w[0] | w[1];
        lane[0] = (lane[0] ^ w[0]) * 1099511628211ull;
        lane[1] = (lane[1] ^ w[1]) * 1099511628211ull;
    }
    for (; data && i < r.actual; ++i) {
        any |= data[i];
        lane[0] = (lane[0] ^ data[i]) * 1099511628211ull;
    }
    r.allZero = any == 0;
    r.checksum = lane[0] ^ (lane[1] << 1);
    AM_MEDIA_TYPE* changed = nullptr;
    if (sample->GetMediaType(&changed) == S_OK && changed) {
        // A type change: the connection follows it, as a renderer's does.
        if (IsEqualGUID(changed->formattype, FORMAT_VideoInfo) &&
            changed->cbFormat >= sizeof(VIDEOINFOHEADER) && changed->pbFormat) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(changed->pbFormat);
            r.typeWidth = vih->bmiHeader.biWidth;
            r.typeHeight = vih->bmiHeader.biHeight;
            r.typeSubtype = changed->subtype;
        }
        {
            CAutoLock lock(lock_);
            mt_.Set(*changed);
        }
        DeleteMediaType(changed);
    }
    {
        CAutoLock lock(&recordLock);
        records.push_back(r);
        if (data) lastFrame.assign(data, data + r.actual);
        if (holdSamples) {
            sample->AddRef();
            held.push_back(sample);
        }
    }
    SetEvent(sampleEvent);
    if (holdWhilePaused) {
        std::unique_lock<std::mutex> g(holdMutex_);
        if (flushing_) return S_FALSE;
        if (filter_->StateUnlocked() == State_Paused) {
            ++holding;
            SetEvent(holdingEvent);
            holdWake_.wait(g,
                           [&] { return flushing_ || filter_->StateUnlocked() != State_Paused; });
            --holding;
            if (flushing_ || filter_->StateUnlocked() == State_Stopped) return S_FALSE;
        }
    }
    return S_OK;
}

STDMETHODIMP TestSinkPin::BeginFlush() {
    std::lock_guard<std::mutex> g(holdMutex_);
    flushing_ = true;
    ++flushes;
    holdWake_.notify_all();
    return S_OK;
}

STDMETHODIMP TestSinkPin::EndFlush() {
    std::lock_guard<std::mutex> g(holdMutex_);
    flushing_ = false;
    return S_OK;
}

void TestSinkPin::StateChanged() {
    std::lock_guard<std::mutex> g(holdMutex_);
    holdWake_.notify_all();
}

STDMETHODIMP TestSinkPin::ReceiveMultiple(IMediaSample** samples, long count, long* processed) {
    long n = 0;
    for (; n < count; ++n) Receive(samples[n]);
    if (processed) *processed = n;
    return S_OK;
}

void TestSinkPin::ReleaseHeld() {
    std::vector<IMediaSample*> out;
    {
        CAutoLock lock(&recordLock);
        out.swap(held);
    }
    for (IMediaSample* s : out) s->Release();
}

size_t TestSinkPin::RecordCount() {
    CAutoLock lock(&recordLock);
    return records.size();
}

TestSink::TestSink() : CBaseFilter(L"Test sink", nullptr, &lock_, kClsid) {
    HRESULT hr = S_OK;
    pin_ = new TestSinkPin(this, &lock_, &hr);
}

TestSink::~TestSink() { delete pin_; }

STDMETHODIMP TestSink::Stop() {
    HRESULT hr = CBaseFilter::Stop();
    pin_->StateChanged();
    return hr;
}

STDMETHODIMP TestSink::Pause() {
    HRESULT hr = CBaseFilter::Pause();
    pin_->StateChanged();
    return hr;
}

STDMETHODIMP TestSink::Run(REFERENCE_TIME start) {
    HRESULT hr = CBaseFilter::Run(start);
    pin_->StateChanged();
    return hr;
}

// ---- the camera filter in graphs -------------------------------------------------

void BindCameraFilter(Com<IBaseFilter>* filter, Com<IPin>* pin) {
    Listed listed = FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera");
    ASSERT_EQ(1, listed.count);
    ASSERT_EQ(S_OK,
              listed.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter->OutVoid()));
    *pin = FindPinByDirection(filter->Get(), PINDIR_OUTPUT);
    ASSERT_TRUE(*pin);
}

void GraphWith(IBaseFilter* filter, const wchar_t* name, Com<IGraphBuilder>* graph) {
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IGraphBuilder, graph->OutVoid()));
    ASSERT_EQ(S_OK, (*graph)->AddFilter(filter, name));
}

void ConnectTestSink(IGraphBuilder* graph, IPin* pin, const SinkConnection& how, TestSink** sink,
                     Com<IBaseFilter>* sinkFilter, Com<IPin>* in) {
    *sink = new TestSink();
    (*sink)->Pin()->mode = how.mode;
    (*sink)->Pin()->subtype = how.subtype;
    ASSERT_EQ(S_OK, (*sink)->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter->OutVoid()));
    ASSERT_EQ(S_OK, graph->AddFilter(sinkFilter->Get(), how.name));
    auto input = FindPinByDirection(sinkFilter->Get(), PINDIR_INPUT);
    if (in) *in = input;
    ASSERT_EQ(S_OK, graph->ConnectDirect(pin, input.Get(), how.type));
}

namespace {
struct ThirdFrame {
    std::vector<BYTE> frame;
    int seen = 0;
    size_t bytes = 0;
    IDevice* device = nullptr;
};

int KeepThirdFrame(const u8* bgr, void* context) {
    auto* grab = static_cast<ThirdFrame*>(context);
    if (++grab->seen == 3) {
        grab->frame.assign(bgr, bgr + grab->bytes);
        grab->device->StopAcquisition();
    }
    return 0;
}
}  // namespace

std::vector<BYTE> GrabThirdFrame(IDevice* device) {
    int w = 0, h = 0;
    device->GetFrameSize(&w, &h);
    ThirdFrame grab;
    grab.bytes = static_cast<size_t>((((w * 24 + 31) / 8) & ~3) * h);
    grab.device = device;
    device->BeginAcquisition();
    std::thread acquisition([&] { device->RunAcquisition(); });
    std::thread processing([&] { device->RunProcessing(KeepThirdFrame, &grab); });
    processing.join();
    device->StopAcquisition();
    acquisition.join();
    return grab.frame;
}

}  // namespace qztest
