// The module's entry points and its registration through regsvr32, seen by
// the system device enumerator.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>
#include <uuids.h>

#include "win_test_support.h"

using qztest::Com;

namespace {

// {99E41A66-C8A4-456E-B301-BD01D93928B0}
const CLSID kFilterClsid = {
    0x99e41a66, 0xc8a4, 0x456e, {0xb3, 0x01, 0xbd, 0x01, 0xd9, 0x39, 0x28, 0xb0}};
const CLSID kOtherClsid = {
    0x12345678, 0x1234, 0x1234, {0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34}};
const wchar_t kFilterKey[] = L"CLSID\\{99E41A66-C8A4-456E-B301-BD01D93928B0}";

std::wstring ModulePath() {
    std::wstring path = QZ_MODULE_PATH;
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* PlainFn)();

class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A single-threaded apartment: a thread without COM of its own then
        // finds no process-wide apartment to fall back on.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        module_ = LoadLibraryW(ModulePath().c_str());
        ASSERT_TRUE(module_ != nullptr) << GetLastError();
        getClassObject_ = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
        canUnloadNow_ = reinterpret_cast<PlainFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
        register_ = reinterpret_cast<PlainFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllRegisterServer")));
        unregister_ = reinterpret_cast<PlainFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllUnregisterServer")));
        ASSERT_TRUE(getClassObject_ && canUnloadNow_ && register_ && unregister_);
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
        CoUninitialize();
    }

    HMODULE module_ = nullptr;
    GetClassObjectFn getClassObject_ = nullptr;
    PlainFn canUnloadNow_ = nullptr;
    PlainFn register_ = nullptr;
    PlainFn unregister_ = nullptr;
};

struct ClassObjectCase {
    const CLSID* clsid;
    const IID* iid;
    HRESULT expected;
};

TEST_F(ModuleTest, DllGetClassObjectCases) {
    const ClassObjectCase cases[] = {
        {&kFilterClsid, &IID_IClassFactory, S_OK},
        {&kFilterClsid, &IID_IUnknown, S_OK},
        {&kFilterClsid, &IID_IBaseFilter, E_NOINTERFACE},
        {&kFilterClsid, &IID_IClassFactory2, E_NOINTERFACE},
        {&kOtherClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&CLSID_NULL, &IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
        {&kOtherClsid, &IID_IPin, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        void* out = reinterpret_cast<void*>(1);
        HRESULT hr = getClassObject_(*c.clsid, *c.iid, &out);
        EXPECT_EQ(c.expected, hr);
        if (hr == S_OK) {
            ASSERT_TRUE(out != nullptr);
            auto* unk = static_cast<IUnknown*>(out);
            Com<IClassFactory> factory;
            EXPECT_EQ(S_OK, unk->QueryInterface(IID_IClassFactory, factory.OutVoid()));
            factory.Reset();
            unk->Release();
        } else {
            EXPECT_EQ(nullptr, out);
        }
    }
    EXPECT_EQ(E_POINTER, getClassObject_(kFilterClsid, IID_IClassFactory, nullptr));
}

TEST_F(ModuleTest, FactoryCreatesTheFilter) {
    Com<IClassFactory> factory;
    ASSERT_EQ(S_OK, getClassObject_(kFilterClsid, IID_IClassFactory, factory.OutVoid()));
    Com<IBaseFilter> filter;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IBaseFilter, filter.OutVoid()));
    CLSID clsid;
    EXPECT_EQ(S_OK, filter->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(kFilterClsid, clsid));
    // Aggregation must ask for IUnknown.
    IUnknown* outer = filter.Get();
    Com<IBaseFilter> aggregated;
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(outer, IID_IBaseFilter, aggregated.OutVoid()));
    EXPECT_FALSE(aggregated);
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IBaseFilter, nullptr));
    Com<IPin> notThere;
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IPin, notThere.OutVoid()));
}

TEST_F(ModuleTest, CanUnloadOnlyWithoutObjectsAndLocks) {
    EXPECT_EQ(S_OK, canUnloadNow_());
    Com<IClassFactory> factory;
    ASSERT_EQ(S_OK, getClassObject_(kFilterClsid, IID_IClassFactory, factory.OutVoid()));
    EXPECT_EQ(S_FALSE, canUnloadNow_());  // the factory itself lives

    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    Com<IBaseFilter> filter;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IBaseFilter, filter.OutVoid()));
    factory.Reset();
    EXPECT_EQ(S_FALSE, canUnloadNow_());  // filter and lock
    Com<IEnumPins> pins;
    ASSERT_EQ(S_OK, filter->EnumPins(pins.Out()));
    filter.Reset();
    EXPECT_EQ(S_FALSE, canUnloadNow_());  // the enumerator holds the filter
    pins.Reset();
    EXPECT_EQ(S_FALSE, canUnloadNow_());  // the lock
    ASSERT_EQ(S_OK, getClassObject_(kFilterClsid, IID_IClassFactory, factory.OutVoid()));
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    factory.Reset();
    EXPECT_EQ(S_OK, canUnloadNow_());
}

// The pin's two pages: classes of the module with their names and factories.
TEST_F(ModuleTest, PinPagesAreRegisteredAndCreated) {
    struct PageClass {
        CLSID clsid;
        const wchar_t* key;
        const wchar_t* name;
    };
    const PageClass pages[] = {
        {{0xf1a855b4, 0x26c0, 0x4797, {0xbf, 0x2b, 0xd0, 0xe5, 0x40, 0x44, 0x35, 0x41}},
         L"CLSID\\{F1A855B4-26C0-4797-BF2B-D0E540443541}",
         L"QZCamPin DeviceInfo Property Page"},
        {{0x202b9c7a, 0xe77a, 0x401b, {0xb7, 0x2f, 0xe3, 0x22, 0x47, 0x94, 0x4c, 0x36}},
         L"CLSID\\{202B9C7A-E77A-401B-B72F-E32247944C36}",
         L"QZ ROI Property Page"},
    };
    auto value = [](const std::wstring& key, const wchar_t* name) {
        wchar_t text[MAX_PATH] = {};
        DWORD size = sizeof(text);
        LONG r =
            RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size);
        return r == ERROR_SUCCESS ? std::wstring(text) : std::wstring(L"(none)");
    };
    ASSERT_EQ(S_OK, register_());
    for (const PageClass& p : pages) {
        SCOPED_TRACE(p.key);
        EXPECT_EQ(p.name, value(p.key, nullptr));
        const std::wstring server = value(std::wstring(p.key) + L"\\InprocServer32", nullptr);
        EXPECT_EQ(0, _wcsicmp(ModulePath().c_str(), server.c_str())) << server;
        EXPECT_EQ(L"Both", value(std::wstring(p.key) + L"\\InprocServer32", L"ThreadingModel"));

        Com<IClassFactory> factory;
        ASSERT_EQ(S_OK, getClassObject_(p.clsid, IID_IClassFactory, factory.OutVoid()));
        Com<IPropertyPage> page;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IPropertyPage, page.OutVoid()));
        EXPECT_EQ(0u, page.Detach()->Release());
    }
    ASSERT_EQ(S_OK, unregister_());
    for (const PageClass& p : pages) EXPECT_EQ(L"(none)", value(p.key, nullptr));
    EXPECT_EQ(S_OK, canUnloadNow_());
}

// ---- registration --------------------------------------------------------------

bool FilterKeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kFilterKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The module's property pages as COM classes: key, display name.
const std::pair<const wchar_t*, const wchar_t*> kPageClasses[] = {
    {L"CLSID\\{C3DCCBE7-85AE-47E5-B0C8-82922B157841}", L"QZUSBCam ImageProcess Property Page"},
    {L"CLSID\\{9E23C4DA-C740-4AE3-A40E-AE569E7C3492}", L"QZUSBCam Exposure Property Page"},
    {L"CLSID\\{483786E4-D492-4BB1-9FDD-E31941A9D9B1}", L"QZUSBCam OutputMode Property Page"},
};

// A string value under HKEY_CLASSES_ROOT, or "" when there is none.
std::wstring ClassValue(const std::wstring& key, const wchar_t* name) {
    wchar_t text[512] = {};
    DWORD size = sizeof(text);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size) !=
        ERROR_SUCCESS)
        return L"";
    return text;
}

TEST(Registration, Regsvr32RegistersAndUnregisters) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(0u, qztest::RunRegsvr32(ModulePath(), false));
    EXPECT_TRUE(FilterKeyExists());
    for (auto [key, name] : kPageClasses) {
        EXPECT_EQ(name, ClassValue(key, nullptr)) << key;
        const std::wstring server = std::wstring(key) + L"\\InprocServer32";
        EXPECT_FALSE(ClassValue(server, nullptr).empty()) << key;
        EXPECT_EQ(L"Both", ClassValue(server, L"ThreadingModel")) << key;
    }
    {
        qztest::Listed video =
            qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera");
        ASSERT_EQ(1, video.count);
        EXPECT_EQ(L"{99E41A66-C8A4-456E-B301-BD01D93928B0}", video.clsid);
        Com<IBaseFilter> filter;
        ASSERT_EQ(S_OK,
                  video.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.OutVoid()));
        CLSID clsid;
        EXPECT_EQ(S_OK, filter->GetClassID(&clsid));
        EXPECT_TRUE(IsEqualCLSID(kFilterClsid, clsid));
        auto out = qztest::FindPinByDirection(filter.Get(), PINDIR_OUTPUT);
        ASSERT_TRUE(out);
        PIN_INFO info = {};
        ASSERT_EQ(S_OK, out->QueryPinInfo(&info));
        EXPECT_STREQ(L"Capture", info.achName);
        if (info.pFilter) info.pFilter->Release();

        // The registered pin data: one output pin of the capture category
        // offering video RGB24, as the mapper reads it back.
        Com<IFilterMapper2> mapper;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IFilterMapper2, mapper.OutVoid()));
        GUID types[2] = {MEDIATYPE_Video, MEDIASUBTYPE_RGB24};
        Com<IEnumMoniker> matching;
        ASSERT_TRUE(SUCCEEDED(mapper->EnumMatchingFilters(matching.Out(), 0, FALSE, 0, FALSE, 0,
                                                          nullptr, nullptr, nullptr, FALSE, TRUE, 1,
                                                          types, nullptr, &PIN_CATEGORY_CAPTURE)));
        int ours = 0;
        IMoniker* m = nullptr;
        while (matching && matching->Next(1, &m, nullptr) == S_OK) {
            Com<IMoniker> each(m);
            Com<IPropertyBag> bag;
            if (FAILED(each->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid())))
                continue;
            VARIANT v;
            VariantInit(&v);
            if (SUCCEEDED(bag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR &&
                wcscmp(v.bstrVal, L"{99E41A66-C8A4-456E-B301-BD01D93928B0}") == 0)
                ++ours;
            VariantClear(&v);
        }
        EXPECT_GE(ours, 1);
    }
    // The ordinary filter category has it too.
    EXPECT_EQ(1, qztest::FindInCategory(CLSID_LegacyAmFilterCategory, L"QZ USB Camera").count);

    ASSERT_EQ(0u, qztest::RunRegsvr32(ModulePath(), true));
    EXPECT_EQ(0, qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera").count);
    EXPECT_EQ(0, qztest::FindInCategory(CLSID_LegacyAmFilterCategory, L"QZ USB Camera").count);
    EXPECT_FALSE(FilterKeyExists());
    for (auto [key, name] : kPageClasses) EXPECT_EQ(L"", ClassValue(key, nullptr)) << key;
    CoUninitialize();
}

bool UserKeyExists(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Registering and unregistering leave the user's settings as they were: none
// are made where there were none (the installer registers in the hive of
// whoever runs it), and existing ones are not rewritten.
TEST(Registration, WritesNoSettings) {
    const qztest::RegistrySnapshot saved =
        qztest::RegistrySnapshot::Take(HKEY_CURRENT_USER, L"Software\\QZ");
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QZ");
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QZ");
    ASSERT_FALSE(UserKeyExists(L"Software\\QZ"));
    EXPECT_EQ(0u, qztest::RunRegsvr32(ModulePath(), false));
    EXPECT_FALSE(UserKeyExists(L"Software\\QZ")) << "after registration";
    EXPECT_EQ(0u, qztest::RunRegsvr32(ModulePath(), true));
    EXPECT_FALSE(UserKeyExists(L"Software\\QZ")) << "after unregistration";

    // A stored value that registration would overwrite with its own block.
    HKEY store = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\QZ\\USB3.0\\500D-C", 0,
                                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &store, nullptr));
    const BYTE marker[3] = {1, 2, 3};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(store, L"DeviceInfo", 0, REG_BINARY, marker, 3));
    EXPECT_EQ(0u, qztest::RunRegsvr32(ModulePath(), false));
    EXPECT_EQ(0u, qztest::RunRegsvr32(ModulePath(), true));
    BYTE read[64] = {};
    DWORD size = sizeof read;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(store, L"DeviceInfo", nullptr, nullptr, read, &size));
    EXPECT_EQ(3u, size);
    DWORD values = 0;
    RegQueryInfoKeyW(store, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
    EXPECT_EQ(1u, values);
    RegCloseKey(store);
    saved.Restore();
}

TEST_F(ModuleTest, RegisterWithoutComFailsAfterWritingTheClasses) {
    // Unregistering what is not registered passes on the mapper's answer.
    unregister_();
    ASSERT_FALSE(FilterKeyExists());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), unregister_());
    HRESULT hr = S_OK;
    // A thread of its own that never initialised COM.
    std::thread bare([&] { hr = register_(); });
    bare.join();
    EXPECT_EQ(CO_E_NOTINITIALIZED, hr);
    EXPECT_TRUE(FilterKeyExists());
    EXPECT_EQ(1, qztest::FindInCategory(CLSID_LegacyAmFilterCategory, L"QZ USB Camera").count);
    EXPECT_EQ(0, qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera").count);
    // In-process registration with COM works and is undone likewise.
    EXPECT_EQ(S_OK, register_());
    EXPECT_EQ(1, qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera").count);
    EXPECT_EQ(S_OK, unregister_());
    EXPECT_FALSE(FilterKeyExists());
    EXPECT_EQ(0, qztest::FindInCategory(CLSID_VideoInputDeviceCategory, L"QZ USB Camera").count);
}

}  // namespace
