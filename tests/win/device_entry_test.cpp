// The video input device entries of the attached cameras: listed by the
// system device enumerator beside the generic entry, each bound to a filter
// that streams its own camera. The module is registered while the cameras of
// QZ_ENTRY_REGISTERED_CAMERAS are attached (by default those of
// QZ_EMULATED_CAMERAS); the tests then run with QZ_EMULATED_CAMERAS, so that
// a run can register with one order of the cameras and bind with another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <windows.h>
#include <dshow.h>

#include "interfaces/qz_camera_interfaces.h"
#include "win_test_support.h"

namespace {

using qztest::Com;
using qztest::FindPinByDirection;
using qztest::QueryAs;

constexpr DWORD kWaitMs = 20000;
// {99E41A66-C8A4-456E-B301-BD01D93928B0}
const CLSID kFilterClsid = {
    0x99e41a66, 0xc8a4, 0x456e, {0xb3, 0x01, 0xbd, 0x01, 0xd9, 0x39, 0x28, 0xb0}};
constexpr wchar_t kInstancePath[] = L"CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance";

class RegisteredModule : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* now = std::getenv("QZ_EMULATED_CAMERAS");
        const char* registered = std::getenv("QZ_ENTRY_REGISTERED_CAMERAS");
        std::string kept = now ? now : "";
        if (registered) SetEnvironmentVariableA("QZ_EMULATED_CAMERAS", registered);
        ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
        if (registered)
            SetEnvironmentVariableA("QZ_EMULATED_CAMERAS", now ? kept.c_str() : nullptr);
    }
};
const auto* g_registered = ::testing::AddGlobalTestEnvironment(new RegisteredModule);

struct Entry {
    std::wstring name;
    std::wstring clsid;
    std::wstring path;  // "DevicePath", empty when there is none
    Com<IMoniker> moniker;
};

std::vector<Entry> VideoInputs() {
    std::vector<Entry> all;
    Com<ICreateDevEnum> devEnum;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICreateDevEnum, devEnum.OutVoid())))
        return all;
    Com<IEnumMoniker> monikers;
    if (devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Out(), 0) != S_OK ||
        !monikers)
        return all;
    IMoniker* m = nullptr;
    while (monikers->Next(1, &m, nullptr) == S_OK) {
        Entry e;
        e.moniker = Com<IMoniker>(m);
        Com<IPropertyBag> bag;
        if (FAILED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()))) continue;
        VARIANT v;
        VariantInit(&v);
        if (SUCCEEDED(bag->Read(L"FriendlyName", &v, nullptr)) && v.vt == VT_BSTR)
            e.name = v.bstrVal;
        VariantClear(&v);
        if (SUCCEEDED(bag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR) e.clsid = v.bstrVal;
        VariantClear(&v);
        if (SUCCEEDED(bag->Read(L"DevicePath", &v, nullptr)) && v.vt == VT_BSTR) e.path = v.bstrVal;
        VariantClear(&v);
        all.push_back(e);
    }
    return all;
}

std::vector<std::wstring> OwnNames() {
    std::vector<std::wstring> names;
    for (const Entry& e : VideoInputs()) {
        if (e.name.rfind(L"QZ USB Camera", 0) == 0) names.push_back(e.name);
    }
    return names;
}

std::wstring PathOf(const wchar_t* name) {
    for (const Entry& e : VideoInputs()) {
        if (e.name == name) return e.path;
    }
    return L"(no entry)";
}

Com<IMoniker> EntryNamed(const wchar_t* name) {
    for (const Entry& e : VideoInputs()) {
        if (e.name == name) return e.moniker;
    }
    return {};
}

// ---- the category's instance keys as the registry holds them ---------------------

constexpr wchar_t kOurClsid[] = L"{99E41A66-C8A4-456E-B301-BD01D93928B0}";
constexpr wchar_t kOtherClsid[] = L"{0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}";

// Every value of a key: name to type and bytes.
using Values = std::map<std::wstring, std::pair<DWORD, std::vector<BYTE>>>;

HKEY OpenInstances(REGSAM access) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kInstancePath, 0, access, &key) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// The values of the instance key `name`; false when there is no such key.
bool ReadKey(const std::wstring& name, Values* values) {
    values->clear();
    HKEY instances = OpenInstances(KEY_READ);
    if (!instances) return false;
    HKEY key = nullptr;
    const bool found = RegOpenKeyExW(instances, name.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    RegCloseKey(instances);
    if (!found) return false;
    for (DWORD i = 0;; ++i) {
        WCHAR value[256];
        DWORD length = 256, type = 0, size = 0;
        if (RegEnumValueW(key, i, value, &length, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        std::vector<BYTE> data(size);
        length = 256;
        RegEnumValueW(key, i, value, &length, nullptr, &type, data.data(), &size);
        (*values)[value] = {type, data};
    }
    RegCloseKey(key);
    return true;
}

std::wstring Text(const Values& values, const wchar_t* name) {
    auto it = values.find(name);
    if (it == values.end() || it->second.first != REG_SZ) return {};
    return reinterpret_cast<const wchar_t*>(it->second.second.data());
}

// Writes a key under the instance key as another program (or an earlier
// version of ours) would, with these string and number values.
void WriteKey(const std::wstring& name,
              const std::vector<std::pair<const wchar_t*, std::wstring>>& texts,
              const std::vector<std::pair<const wchar_t*, DWORD>>& numbers) {
    HKEY instances = OpenInstances(KEY_READ | KEY_WRITE);
    ASSERT_TRUE(instances);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(instances, name.c_str(), 0, nullptr, 0, KEY_WRITE,
                                             nullptr, &key, nullptr));
    for (const auto& [value, text] : texts)
        RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    for (const auto& [value, number] : numbers)
        RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                       sizeof number);
    RegCloseKey(key);
    RegCloseKey(instances);
}

void DeleteKey(const std::wstring& name) {
    HKEY instances = OpenInstances(KEY_READ | KEY_WRITE);
    if (!instances) return;
    RegDeleteTreeW(instances, name.c_str());
    RegCloseKey(instances);
}

// Instance key name to its values, for every key under the instance key.
std::map<std::wstring, Values> InstanceKeys() {
    std::map<std::wstring, Values> keys;
    HKEY instances = OpenInstances(KEY_READ);
    if (!instances) return keys;
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(instances, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name);
    }
    RegCloseKey(instances);
    for (const std::wstring& name : names) ReadKey(name, &keys[name]);
    return keys;
}

// The key name of the entry with this friendly name; empty when none.
std::wstring KeyOfEntry(const wchar_t* friendlyName) {
    for (const auto& [name, values] : InstanceKeys())
        if (Text(values, L"FriendlyName") == friendlyName) return name;
    return {};
}

// Opening the generic entry brings the list of entries up to date.
void RefreshThroughTheGenericEntry() {
    Com<IMoniker> generic = EntryNamed(L"QZ USB Camera");
    ASSERT_TRUE(generic);
    Com<IBaseFilter> filter;
    ASSERT_EQ(S_OK, generic->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.OutVoid()));
    ASSERT_TRUE(FindPinByDirection(filter.Get(), PINDIR_OUTPUT));
}

// What a bound filter streams: its camera's model, serial and frame size.
struct Seen {
    int modelIndex = -1;
    std::wstring serial;
    LONG width = 0;  // of the connection
    LONG height = 0;
    LONG sensorWidth = 0;  // the largest size the pin offers
    LONG sensorHeight = 0;
    long sampleSize = 0;
    size_t samples = 0;
};

class Graph {
  public:
    explicit Graph(IMoniker* entry) {
        if (!entry) return;
        bound = entry->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.OutVoid());
        if (FAILED(bound)) return;
        pin = FindPinByDirection(filter.Get(), PINDIR_OUTPUT);
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                         graph.OutVoid());
        if (!pin || !graph) return;
        graph->AddFilter(filter.Get(), L"camera");
        sink = new qztest::TestSink();
        sink->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter.OutVoid());
        graph->AddFilter(sinkFilter.Get(), L"sink");
        auto in = FindPinByDirection(sinkFilter.Get(), PINDIR_INPUT);
        connected = graph->ConnectDirect(pin.Get(), in.Get(), nullptr);
        control = QueryAs<IMediaControl>(graph.Get(), IID_IMediaControl);
    }
    ~Graph() {
        if (control) control->Stop();
    }

    Seen Identity() {
        Seen s;
        auto device = QueryAs<ICameraDeviceFunction>(pin.Get(), IID_ICameraDeviceFunction);
        if (!device) return s;
        device->GetModelIndex(&s.modelIndex);
        BYTE data[34] = {};
        if (device->GetSerialNumber(data, 32, nullptr) == S_OK)
            s.serial = reinterpret_cast<const wchar_t*>(data);
        auto config = QueryAs<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
        int count = 0, size = 0;
        if (config && config->GetNumberOfCapabilities(&count, &size) == S_OK) {
            for (int i = 0; i < count; ++i) {
                AM_MEDIA_TYPE* caps = nullptr;
                VIDEO_STREAM_CONFIG_CAPS vscc = {};
                if (config->GetStreamCaps(i, &caps, reinterpret_cast<BYTE*>(&vscc)) != S_OK)
                    continue;
                const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(caps->pbFormat);
                if (vih && vih->bmiHeader.biWidth > s.sensorWidth) {
                    s.sensorWidth = vih->bmiHeader.biWidth;
                    s.sensorHeight = vih->bmiHeader.biHeight;
                }
                DeleteMediaType(caps);
            }
        }
        AM_MEDIA_TYPE mt = {};
        if (pin->ConnectionMediaType(&mt) == S_OK && mt.pbFormat) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
            s.width = vih->bmiHeader.biWidth;
            s.height = vih->bmiHeader.biHeight;
            CoTaskMemFree(mt.pbFormat);
        }
        return s;
    }

    // Runs until n samples arrived; what they were.
    Seen Stream(size_t n) {
        Seen s = Identity();
        if (!control || FAILED(control->Run())) return s;
        DWORD start = GetTickCount();
        while (sink->Pin()->RecordCount() < n && GetTickCount() - start < kWaitMs)
            qztest::WaitSignalled(sink->Pin()->sampleEvent, 1000);
        CAutoLock lock(&sink->Pin()->recordLock);
        s.samples = sink->Pin()->records.size();
        if (!sink->Pin()->records.empty()) s.sampleSize = sink->Pin()->records.back().actual;
        return s;
    }

    HRESULT bound = E_FAIL;
    HRESULT connected = E_FAIL;
    Com<IBaseFilter> filter;
    Com<IPin> pin;
    Com<IGraphBuilder> graph;
    qztest::TestSink* sink = nullptr;
    Com<IBaseFilter> sinkFilter;
    Com<IMediaControl> control;
};

struct Camera {
    const wchar_t* entry;
    int modelIndex;
    const wchar_t* serial;
    LONG width;
    LONG height;
    const wchar_t* path;  // the entry's "DevicePath"
};

class EntryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }

    static void ExpectStreams(IMoniker* entry, const Camera& c) {
        Graph g(entry);
        ASSERT_EQ(S_OK, g.bound);
        ASSERT_EQ(S_OK, g.connected);
        Seen s = g.Stream(3);
        EXPECT_EQ(c.modelIndex, s.modelIndex);
        EXPECT_EQ(std::wstring(c.serial), s.serial);
        EXPECT_EQ(c.width, s.sensorWidth);
        EXPECT_EQ(c.height, s.sensorHeight);
        EXPECT_GE(s.samples, 3u);
        // Frames of the connection's size (the camera's stored one).
        EXPECT_EQ(static_cast<long>(((s.width * 3 + 3) & ~3) * s.height), s.sampleSize);
    }
};

const Camera k500D = {
    L"QZ USB Camera QZU3-500D-C QZEMU0001",
    9,
    L"QZEMU0001",
    2592,
    1944,
    L"\\\\?\\usb#vid_515a&pid_500c#qzemu0001#{034c71af-50e8-46f6-a1b0-d205794026dc}"};
const Camera k36D = {
    L"QZ USB Camera QZU2-36D-M QZEMU0002",
    2,
    L"QZEMU0002",
    752,
    480,
    L"\\\\?\\usb#vid_515a&pid_0036#qzemu0002#{034c71af-50e8-46f6-a1b0-d205794026dc}"};

// ---- registered and run with "500D-C,36D-M" -------------------------------------

using Entries = EntryTest;

TEST_F(Entries, OnePerCameraBesideTheGenericEntry) {
    std::vector<std::wstring> names = OwnNames();
    ASSERT_EQ(3u, names.size());
    EXPECT_EQ(1, std::count(names.begin(), names.end(), std::wstring(L"QZ USB Camera")));
    EXPECT_EQ(1, std::count(names.begin(), names.end(), std::wstring(k500D.entry)));
    EXPECT_EQ(1, std::count(names.begin(), names.end(), std::wstring(k36D.entry)));
    for (const Entry& e : VideoInputs()) {
        if (e.name.rfind(L"QZ USB Camera", 0) == 0) {
            EXPECT_EQ(L"{99E41A66-C8A4-456E-B301-BD01D93928B0}", e.clsid) << e.name;
        }
    }
    // Each camera's entry names its device path, one of its own.
    EXPECT_EQ(std::wstring(k500D.path), PathOf(k500D.entry));
    EXPECT_EQ(std::wstring(k36D.path), PathOf(k36D.entry));
}

TEST_F(Entries, EachEntryStreamsItsOwnCamera) {
    for (const Camera& c : {k500D, k36D}) {
        SCOPED_TRACE(testing::Message()
                     << "entry " << std::string(c.entry, c.entry + wcslen(c.entry)));
        ExpectStreams(EntryNamed(c.entry).Get(), c);
    }
    // The generic entry keeps opening the first camera.
    Graph generic(EntryNamed(L"QZ USB Camera").Get());
    ASSERT_EQ(S_OK, generic.bound);
    EXPECT_EQ(k500D.modelIndex, generic.Identity().modelIndex);
}

TEST_F(Entries, TwoGraphsAtOnceStreamTwoCameras) {
    // The 36D-M's entry first: its filter must not take the first camera.
    Graph second(EntryNamed(k36D.entry).Get());
    Graph first(EntryNamed(k500D.entry).Get());
    ASSERT_EQ(S_OK, second.connected);
    ASSERT_EQ(S_OK, first.connected);
    Seen a = second.Stream(3);
    Seen b = first.Stream(3);
    EXPECT_EQ(k36D.modelIndex, a.modelIndex);
    EXPECT_EQ(k500D.modelIndex, b.modelIndex);
    EXPECT_GE(a.samples, 3u);
    EXPECT_GE(b.samples, 3u);
    EXPECT_EQ(k36D.width, a.sensorWidth);
    EXPECT_EQ(k500D.width, b.sensorWidth);
    EXPECT_EQ(a.width * a.height * 3, a.sampleSize);
    EXPECT_EQ(b.width * b.height * 3, b.sampleSize);
}

// A property bag of fixed values, as a host or a saved graph may hand over.
class Bag : public IPropertyBag {
  public:
    struct Value {
        const wchar_t* name;
        VARTYPE type;
        const wchar_t* text;
        LONG number;
    };
    explicit Bag(std::vector<Value> values) : values_(std::move(values)) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IPropertyBag) {
            *ppv = static_cast<IPropertyBag*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override {
        for (const Value& value : values_) {
            if (wcscmp(value.name, name) != 0) continue;
            v->vt = value.type;
            if (value.type == VT_BSTR)
                v->bstrVal = SysAllocString(value.text);
            else
                v->lVal = value.number;
            return S_OK;
        }
        return E_INVALIDARG;
    }
    STDMETHODIMP Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

  private:
    std::vector<Value> values_;
};

TEST_F(Entries, LoadedFromABagTheFilterOpensTheCameraItNames) {
    const struct {
        const char* what;
        std::vector<Bag::Value> values;
        int modelIndex;
    } cases[] = {
        {"no identity", {}, k500D.modelIndex},
        {"the 36D-M",
         {{L"QZCameraSerial", VT_BSTR, L"QZEMU0002", 0}, {L"QZCameraModel", VT_I4, nullptr, 2}},
         k36D.modelIndex},
        {"the 36D-M, no instance",
         {{L"QZCameraSerial", VT_BSTR, L"QZEMU0002", 0},
          {L"QZCameraModel", VT_I4, nullptr, 2},
          {L"QZCameraInstance", VT_I4, nullptr, 40}},
         k36D.modelIndex},
        {"serial of another model",
         {{L"QZCameraSerial", VT_BSTR, L"QZEMU0002", 0}, {L"QZCameraModel", VT_I4, nullptr, 9}},
         k500D.modelIndex},
        {"serial too long",
         {{L"QZCameraSerial", VT_BSTR, L"QZEMU0002QZEMU0002", 0},
          {L"QZCameraModel", VT_I4, nullptr, 2}},
         k500D.modelIndex},
        {"serial of the wrong type",
         {{L"QZCameraSerial", VT_I4, nullptr, 2}, {L"QZCameraModel", VT_I4, nullptr, 2}},
         k500D.modelIndex},
        {"model missing", {{L"QZCameraSerial", VT_BSTR, L"QZEMU0002", 0}}, k500D.modelIndex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Com<IBaseFilter> filter;
        ASSERT_EQ(S_OK, CoCreateInstance(kFilterClsid, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, filter.OutVoid()));
        auto persist = QueryAs<IPersistPropertyBag>(filter.Get(), IID_IPersistPropertyBag);
        ASSERT_TRUE(persist);
        CLSID clsid = {};
        EXPECT_EQ(S_OK, persist->GetClassID(&clsid));
        EXPECT_TRUE(IsEqualCLSID(clsid, kFilterClsid));
        EXPECT_EQ(E_POINTER, persist->Load(nullptr, nullptr));
        Bag bag(c.values);
        EXPECT_EQ(S_OK, persist->Load(&bag, nullptr));
        auto pin = FindPinByDirection(filter.Get(), PINDIR_OUTPUT);
        auto device = QueryAs<ICameraDeviceFunction>(pin.Get(), IID_ICameraDeviceFunction);
        ASSERT_TRUE(device);
        int model = -1;
        EXPECT_EQ(S_OK, device->GetModelIndex(&model));
        EXPECT_EQ(c.modelIndex, model);
    }
}

TEST_F(Entries, KeyNamesAreGuidsOfOursThatStayTheSame) {
    const std::wstring first = KeyOfEntry(k500D.entry);
    const std::wstring second = KeyOfEntry(k36D.entry);
    for (const std::wstring& name : {first, second}) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        GUID guid = {};
        ASSERT_EQ(38u, name.size());
        EXPECT_EQ(S_OK, CLSIDFromString(name.c_str(), &guid));
        EXPECT_NE(0, wcsncmp(name.c_str(), L"QZ USB Camera", 13));
    }
    EXPECT_NE(first, second);
    ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
    EXPECT_EQ(first, KeyOfEntry(k500D.entry));
    EXPECT_EQ(second, KeyOfEntry(k36D.entry));
}

TEST_F(Entries, KeysOfOtherProgramsAreLeftAlone) {
    // One named like our entries were and naming our camera, one under the
    // name our 36D-M's entry has: both of another class.
    const std::wstring lookalike = k500D.entry;
    const std::wstring taken = KeyOfEntry(k36D.entry);
    ASSERT_FALSE(taken.empty());
    DeleteKey(taken);
    WriteKey(lookalike,
             {{L"FriendlyName", L"Other camera"},
              {L"CLSID", kOtherClsid},
              {L"QZCameraSerial", L"QZEMU0001"}},
             {{L"QZCameraModel", 9}});
    WriteKey(taken, {{L"FriendlyName", L"Other device"}, {L"CLSID", kOtherClsid}}, {});
    Values lookalikeBefore, takenBefore;
    ASSERT_TRUE(ReadKey(lookalike, &lookalikeBefore));
    ASSERT_TRUE(ReadKey(taken, &takenBefore));

    auto expectUnchanged = [&](const char* after) {
        SCOPED_TRACE(after);
        Values now;
        EXPECT_TRUE(ReadKey(lookalike, &now));
        EXPECT_EQ(lookalikeBefore, now);
        EXPECT_TRUE(ReadKey(taken, &now));
        EXPECT_EQ(takenBefore, now);
        // Our 500D-C keeps its one entry.
        std::vector<std::wstring> names = OwnNames();
        EXPECT_EQ(1, std::count(names.begin(), names.end(), lookalike));
    };
    ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
    expectUnchanged("registration");
    RefreshThroughTheGenericEntry();
    expectUnchanged("refresh");
    // Unregistration leaves them too.
    ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), true));
    Values now;
    EXPECT_TRUE(ReadKey(lookalike, &now));
    EXPECT_EQ(lookalikeBefore, now);
    EXPECT_TRUE(ReadKey(taken, &now));
    EXPECT_EQ(takenBefore, now);

    DeleteKey(lookalike);
    DeleteKey(taken);
    ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
    EXPECT_EQ(3u, OwnNames().size());
    EXPECT_EQ(taken, KeyOfEntry(k36D.entry));
}

TEST_F(Entries, EntriesUnderTheirEarlierNamesGiveWayToTheirOwn) {
    // As an earlier version left them: the key named by the friendly name,
    // for an attached camera and for one no longer attached.
    const std::wstring gone = L"QZ USB Camera QZU3-500D-C QZGONE";
    for (const auto& [name, serial] :
         {std::pair<std::wstring, const wchar_t*>{k500D.entry, k500D.serial}, {gone, L"QZGONE"}}) {
        WriteKey(name,
                 {{L"FriendlyName", name}, {L"CLSID", kOurClsid}, {L"QZCameraSerial", serial}},
                 {{L"QZCameraModel", 9}, {L"QZCameraInstance", 0}});
    }
    std::vector<std::wstring> before = OwnNames();
    EXPECT_EQ(2, std::count(before.begin(), before.end(), std::wstring(k500D.entry)));
    ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
    Values values;
    EXPECT_FALSE(ReadKey(k500D.entry, &values));
    EXPECT_FALSE(ReadKey(gone, &values));
    std::vector<std::wstring> names = OwnNames();
    EXPECT_EQ(3u, names.size());
    EXPECT_EQ(1, std::count(names.begin(), names.end(), std::wstring(k500D.entry)));
    ExpectStreams(EntryNamed(k500D.entry).Get(), k500D);
}

TEST_F(Entries, UnregistrationRemovesEveryEntry) {
    ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), true));
    EXPECT_TRUE(OwnNames().empty());
    // Nothing of ours is left in either registry view of the entries.
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER}) {
        std::wstring path = root == HKEY_CURRENT_USER
                                ? std::wstring(L"Software\\Classes\\") + kInstancePath
                                : std::wstring(kInstancePath);
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD length = 256;
            if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            EXPECT_NE(0, wcsncmp(name, L"QZ USB Camera", 13)) << "left: " << name;
        }
        RegCloseKey(key);
    }
    for (const auto& [name, values] : InstanceKeys())
        EXPECT_NE(std::wstring(kOurClsid), Text(values, L"CLSID")) << "left: " << name.c_str();
    // Registered again, the entries are back.
    ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
    EXPECT_EQ(3u, OwnNames().size());
}

// ---- registered with "500D-C#QZA1,36D-M#QZB2", run with the two swapped -------

const Camera kOwn500D = {
    L"QZ USB Camera QZU3-500D-C QZA1",
    9,
    L"QZA1",
    2592,
    1944,
    L"\\\\?\\usb#vid_515a&pid_500c#qza1#{034c71af-50e8-46f6-a1b0-d205794026dc}"};
const Camera kOwn36D = {
    L"QZ USB Camera QZU2-36D-M QZB2",
    2,
    L"QZB2",
    752,
    480,
    L"\\\\?\\usb#vid_515a&pid_0036#qzb2#{034c71af-50e8-46f6-a1b0-d205794026dc}"};

using Replugged = EntryTest;

TEST_F(Replugged, EachEntryStillOpensTheSameCamera) {
    for (const Camera& c : {kOwn36D, kOwn500D}) {
        SCOPED_TRACE(testing::Message()
                     << "entry " << std::string(c.entry, c.entry + wcslen(c.entry)));
        ExpectStreams(EntryNamed(c.entry).Get(), c);
    }
}

TEST_F(Replugged, EachEntryKeepsItsDevicePath) {
    // Written while the cameras were plugged in the other order; the generic
    // entry's filter writes the entries again for the order they have now.
    for (const Camera& c : {kOwn36D, kOwn500D}) EXPECT_EQ(std::wstring(c.path), PathOf(c.entry));
    Graph generic(EntryNamed(L"QZ USB Camera").Get());
    ASSERT_EQ(S_OK, generic.bound);
    EXPECT_EQ(kOwn36D.modelIndex, generic.Identity().modelIndex);
    for (const Camera& c : {kOwn36D, kOwn500D}) EXPECT_EQ(std::wstring(c.path), PathOf(c.entry));
}

// ---- registered with "500D-C#QZA1,36D-M#QZB2", run with the 36D-M alone --------

using Absent = EntryTest;

TEST_F(Absent, TheEntryOfAnAbsentCameraActsAsTheGenericOneAndGoes) {
    Com<IMoniker> entry = EntryNamed(kOwn500D.entry);
    ASSERT_TRUE(entry);
    // The first attached camera, as through the generic entry.
    ExpectStreams(entry.Get(), kOwn36D);
    // Opening it brought the list up to date: the absent camera's entry is gone.
    std::vector<std::wstring> names = OwnNames();
    EXPECT_EQ(0, std::count(names.begin(), names.end(), std::wstring(kOwn500D.entry)));
    EXPECT_EQ(1, std::count(names.begin(), names.end(), std::wstring(kOwn36D.entry)));
    EXPECT_EQ(1, std::count(names.begin(), names.end(), std::wstring(L"QZ USB Camera")));
}

}  // namespace
