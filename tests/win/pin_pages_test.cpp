// The pin's device and resolution pages, driven as a user drives them: the
// module's code runs in this program, so that the tests see the emulated
// cameras behind the pin (their request logs and memory) and can make them
// fail. Pages are shown through IPropertyPage in a window of the test's own
// and in the OLE property frame.
#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <dshow.h>
#include <olectl.h>
#include <prsht.h>

#include "dshow/class_factory.h"
#include "emulator/emulated_camera.h"
#include "interfaces/qz_camera_interfaces.h"
#include "module/module.h"
#include "property_frame.h"
#include "win_test_support.h"

using qztest::Com;
using qztest::QueryAs;

namespace {

constexpr u8 kWriteUserData = 0xBE;
constexpr u8 kReadMemory = 0xBF;

// Control identifiers of the two dialogs.
constexpr int kCameraList = 1039, kModelField = 1040, kCompanyField = 1041, kSerialField = 1042;
constexpr int kPresetRadio = 1043, kWindowRadio = 1044, kPresetList = 1045;
constexpr int kXBar = 1046, kXEdit = 1047, kYBar = 1048, kYEdit = 1049;
constexpr int kWidthBar = 1050, kWidthEdit = 1051, kHeightBar = 1052, kHeightEdit = 1053;
constexpr int kSetButton = 1054, kMaximiseButton = 1055;
constexpr int kShownX = 1056, kShownWidth = 1057, kShownY = 1058, kShownHeight = 1059;

const wchar_t kRefusal[] = L"ROI参数不正确!";

// The module's resources are this program's.
class PageEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_moduleInstance = GetModuleHandleW(nullptr);
        g_hInst = g_moduleInstance;
        INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_WIN95_CLASSES};
        InitCommonControlsEx(&icc);
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = g_moduleInstance;
        wc.lpszClassName = L"QzPageHost";
        ASSERT_NE(0, RegisterClassW(&wc));
    }
};
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new PageEnvironment);

std::wstring ItemText(HWND dialog, int id) { return qztest::TextOf(GetDlgItem(dialog, id)); }

std::vector<std::wstring> ListLines(HWND list) {
    std::vector<std::wstring> lines;
    LRESULT n = SendMessageW(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        wchar_t text[128] = {};
        if (SendMessageW(list, CB_GETLBTEXTLEN, i, 0) < 128)
            SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
        lines.emplace_back(text);
    }
    return lines;
}

std::wstring Utf16(const u8* bytes, size_t count) {
    std::wstring text;
    for (size_t i = 0; i + 1 < count; i += 2) {
        wchar_t c = static_cast<wchar_t>(bytes[i] | bytes[i + 1] << 8);
        if (!c) break;
        text.push_back(c);
    }
    return text;
}

// Counts the page's notifications to its site.
class TestSite : public IPropertyPageSite {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
            *ppv = static_cast<IPropertyPageSite*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
    STDMETHODIMP OnStatusChange(DWORD flags) override {
        if (flags & PROPPAGESTATUS_DIRTY) ++dirtyNotes;
        return S_OK;
    }
    STDMETHODIMP GetLocaleID(LCID* locale) override {
        if (!locale) return E_POINTER;
        *locale = MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), SORT_DEFAULT);
        return S_OK;
    }
    STDMETHODIMP GetPageContainer(IUnknown** container) override {
        if (container) *container = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP TranslateAccelerator(MSG*) override { return E_NOTIMPL; }

    long refs = 0;
    int dirtyNotes = 0;
};

// Closes the message boxes that windows of this thread open, as a user
// would: finds the dialog box owned by the page's top-level window, notes its
// text and presses its button.
class MessageBoxCloser {
  public:
    explicit MessageBoxCloser(HWND owner) : owner_(owner) {
        current_ = this;
        hook_ = SetWindowsHookExW(WH_CBT, Hook, nullptr, GetCurrentThreadId());
    }
    ~MessageBoxCloser() {
        if (hook_) UnhookWindowsHookEx(hook_);
        current_ = nullptr;
    }
    bool Installed() const { return hook_ != nullptr; }
    std::vector<std::wstring> texts;

  private:
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
        MessageBoxCloser* self = current_;
        if (code == HCBT_ACTIVATE && self) self->Seen(reinterpret_cast<HWND>(wParam));
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    void Seen(HWND window) {
        wchar_t cls[64] = {};
        GetClassNameW(window, cls, 64);
        if (std::wcscmp(cls, L"#32770") != 0 || GetWindow(window, GW_OWNER) != owner_) return;
        std::wstring text;
        HWND button = nullptr;
        for (HWND child = GetWindow(window, GW_CHILD); child;
             child = GetWindow(child, GW_HWNDNEXT)) {
            GetClassNameW(child, cls, 64);
            if (_wcsicmp(cls, L"Static") == 0 && !qztest::TextOf(child).empty())
                text = qztest::TextOf(child);
            if (_wcsicmp(cls, L"Button") == 0) button = child;
        }
        texts.push_back(text);
        if (button) PostMessageW(button, BM_CLICK, 0, 0);
    }
    static MessageBoxCloser* current_;
    HWND owner_;
    HHOOK hook_ = nullptr;
};
MessageBoxCloser* MessageBoxCloser::current_ = nullptr;

// Notes the trackbar positions a dialog is told of before it handles them.
class ScrollWatch {
  public:
    explicit ScrollWatch(HWND dialog) : dialog_(dialog) {
        current_ = this;
        hook_ = SetWindowsHookExW(WH_CALLWNDPROC, Hook, nullptr, GetCurrentThreadId());
    }
    ~ScrollWatch() {
        if (hook_) UnhookWindowsHookEx(hook_);
        current_ = nullptr;
    }
    std::vector<int> raw;

  private:
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
        auto* m = reinterpret_cast<CWPSTRUCT*>(lParam);
        if (code == HC_ACTION && current_ && m->hwnd == current_->dialog_ &&
            m->message == WM_HSCROLL)
            current_->raw.push_back(static_cast<int>(
                SendMessageW(reinterpret_cast<HWND>(m->lParam), TBM_GETPOS, 0, 0)));
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    static ScrollWatch* current_;
    HWND dialog_;
    HHOOK hook_ = nullptr;
};
ScrollWatch* ScrollWatch::current_ = nullptr;

INT_PTR CALLBACK IgnoringDialog(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

Com<IClassFactory> FactoryOf(REFCLSID clsid) {
    Com<IClassFactory> factory;
    DllGetClassObject(clsid, IID_IClassFactory, factory.OutVoid());
    return factory;
}

// One page shown through IPropertyPage in a top-level window of the test.
class ShownPage {
  public:
    ShownPage(REFCLSID clsid, IUnknown* object) {
        host_ = CreateWindowExW(0, L"QzPageHost", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 600, 600,
                                nullptr, nullptr, g_moduleInstance, nullptr);
        Com<IClassFactory> factory = FactoryOf(clsid);
        if (!factory ||
            FAILED(factory->CreateInstance(nullptr, IID_IPropertyPage, page_.OutVoid())))
            return;
        page_->SetPageSite(&site_);
        connected = page_->SetObjects(1, &object);
        if (FAILED(connected)) return;
        PROPPAGEINFO info = {};
        if (SUCCEEDED(page_->GetPageInfo(&info))) {
            title = info.pszTitle ? info.pszTitle : L"";
            size = info.size;
            CoTaskMemFree(info.pszTitle);
        }
        RECT rc = {0, 0, size.cx, size.cy};
        activated = page_->Activate(host_, &rc, FALSE);
        dialog = GetWindow(host_, GW_CHILD);
    }
    ~ShownPage() { Close(); }

    // The frame's order of letting go; the page object's last reference.
    ULONG Close() {
        ULONG left = 0;
        if (page_) {
            if (dialog) page_->Deactivate();
            page_->SetObjects(0, nullptr);
            page_->SetPageSite(nullptr);
            left = page_.Detach()->Release();
        }
        if (host_) DestroyWindow(host_);
        host_ = nullptr;
        dialog = nullptr;
        return left;
    }

    IPropertyPage* operator->() const { return page_.Get(); }
    HWND Item(int id) const { return GetDlgItem(dialog, id); }
    HWND Host() const { return host_; }
    int DirtyNotes() const { return site_.dirtyNotes; }
    bool Checked(int id) const { return SendMessageW(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
    int Position(int id) const {
        return static_cast<int>(SendMessageW(Item(id), TBM_GETPOS, 0, 0));
    }
    // What a click on a button gives.
    void Click(int id) const { SendMessageW(Item(id), BM_CLICK, 0, 0); }
    // A user's choice in a drop-down list: the selection and its notification.
    void Choose(int listId, int index) const {
        SendMessageW(Item(listId), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(listId, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(Item(listId)));
    }
    // Types a number into an edit and moves the focus on.
    void Type(int editId, const wchar_t* text) const {
        SetFocus(Item(editId));
        SetWindowTextW(Item(editId), text);
        SetFocus(Item(kMaximiseButton));
    }
    // Sets the four trackbars through their edits.
    void Window(int x, int y, int width, int height) const {
        const int values[] = {x, y, width, height};
        const int edits[] = {kXEdit, kYEdit, kWidthEdit, kHeightEdit};
        for (int i = 0; i < 4; ++i) Type(edits[i], std::to_wstring(values[i]).c_str());
    }
    std::vector<int> Shown() const {
        std::vector<int> shown;
        for (int id : {kShownX, kShownY, kShownWidth, kShownHeight})
            shown.push_back(_wtoi(ItemText(dialog, id).c_str()));
        return shown;
    }

    HRESULT connected = E_FAIL;
    HRESULT activated = E_FAIL;
    std::wstring title;
    SIZE size = {};
    HWND dialog = nullptr;

  private:
    HWND host_ = nullptr;
    TestSite site_;
    Com<IPropertyPage> page_;
};

// The capture filter of the module with its pin, on the emulated cameras
// given.
class PinPageTest : public ::testing::Test {
  protected:
    void TearDown() override { Detach(); }

    void Attach(const char* cameras) {
        ASSERT_TRUE(qz::emu::DefaultBus().Configure(cameras));
        qz::emu::DefaultBus().SetFramesPerSecond(30);
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        comReady_ = true;
        baseline_ = CUnknown::ObjectsActive();
        // The frame creates the pages by CLSID: through the module's table.
        for (const CLSID* clsid : {&CLSID_QZDevicePinPage, &CLSID_QZROIPinPage}) {
            Com<IClassFactory> factory = FactoryOf(*clsid);
            ASSERT_TRUE(factory);
            DWORD cookie = 0;
            ASSERT_EQ(S_OK, CoRegisterClassObject(*clsid, factory.Get(), CLSCTX_INPROC_SERVER,
                                                  REGCLS_MULTIPLEUSE, &cookie));
            cookies_.push_back(cookie);
        }
        Com<IClassFactory> filters = FactoryOf(CLSID_QZUSBCamera);
        ASSERT_TRUE(filters);
        ASSERT_EQ(S_OK, filters->CreateInstance(nullptr, IID_IBaseFilter, filter_.OutVoid()));
        pin_ = qztest::FindPinByDirection(filter_.Get(), PINDIR_OUTPUT);
        ASSERT_TRUE(pin_);
        capability_ = QueryAs<ICapabilityFunction>(pin_.Get(), IID_ICapabilityFunction);
        device_ = QueryAs<ICameraDeviceFunction>(pin_.Get(), IID_ICameraDeviceFunction);
        resolution_ = QueryAs<ICameraResolutionFunction>(pin_.Get(), IID_ICameraResolutionFunction);
        ASSERT_TRUE(capability_ && device_ && resolution_);
        hadCamera_ = device_->GetUsbAddress(&firstAddress_) == S_OK &&
                     resolution_->GetResolution(&initialResolution_) == S_OK;
    }

    void Detach() {
        if (control_) control_->Stop();
        // The stored settings outlive the filter: leave them as found.
        if (device_ && resolution_ && hadCamera_) {
            device_->SelectCamera(firstAddress_);
            resolution_->SetResolution(&initialResolution_);
        }
        hadCamera_ = false;
        control_.Reset();
        if (graph_) {
            for (const auto& each : qztest::FiltersOf(graph_.Get()))
                graph_->RemoveFilter(each.Get());
        }
        sinkFilter_.Reset();
        sink_ = nullptr;
        graph_.Reset();
        capability_.Reset();
        device_.Reset();
        resolution_.Reset();
        pin_.Reset();
        if (filter_) {
            EXPECT_EQ(0u, filter_.Detach()->Release());
        }
        if (comReady_) {
            for (DWORD cookie : cookies_) CoRevokeClassObject(cookie);
            cookies_.clear();
            EXPECT_EQ(baseline_, CUnknown::ObjectsActive());
            CoUninitialize();
            comReady_ = false;
        }
        qz::emu::DefaultBus().Configure(std::vector<qz::emu::CameraConfig>{});
    }

    IUnknown* PinObject() { return pin_.Get(); }

    static qz::emu::EmulatedCamera& Emulated(size_t position) {
        return *qz::emu::DefaultBus().Camera(position);
    }

    // The pin connected straight to a recording sink, in a stopped graph.
    void ConnectSink() {
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IGraphBuilder, graph_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(filter_.Get(), L"QZ USB Camera"));
        sink_ = new qztest::TestSink();
        ASSERT_EQ(S_OK, sink_->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(sinkFilter_.Get(), L"sink"));
        auto in = qztest::FindPinByDirection(sinkFilter_.Get(), PINDIR_INPUT);
        ASSERT_EQ(S_OK, graph_->ConnectDirect(pin_.Get(), in.Get(), nullptr));
        control_ = QueryAs<IMediaControl>(graph_.Get(), IID_IMediaControl);
        ASSERT_TRUE(control_);
    }

    SIZE FormatSize() {
        Com<IAMStreamConfig> config = QueryAs<IAMStreamConfig>(pin_.Get(), IID_IAMStreamConfig);
        AM_MEDIA_TYPE* mt = nullptr;
        SIZE size = {};
        if (config && config->GetFormat(&mt) == S_OK && mt) {
            auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
            size = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
            DeleteMediaType(mt);
        }
        return size;
    }

    // Puts the camera on a preset (the camera refuses the one it runs).
    void UsePreset(int index) {
        ResolutionState now = {};
        ASSERT_EQ(S_OK, resolution_->GetResolution(&now));
        if (now.isRoi == 0 && (now.x & 0xFF) == index) return;
        ResolutionState preset = {};
        preset.x = index;
        ASSERT_EQ(S_OK, resolution_->SetResolution(&preset));
    }

    // Writes the camera's 32 bytes of user data: text, terminator, filler.
    void WriteSerial(const std::wstring& text, wchar_t filler) {
        std::vector<wchar_t> units(16, filler);
        std::copy(text.begin(), text.end(), units.begin());
        if (text.size() < 16) units[text.size()] = 0;
        int written = 0;
        ASSERT_EQ(S_OK, device_->SetSerialNumber(reinterpret_cast<const BYTE*>(units.data()), 32,
                                                 &written));
    }

    LONG baseline_ = 0;
    bool comReady_ = false;
    std::vector<DWORD> cookies_;
    Com<IBaseFilter> filter_;
    Com<IPin> pin_;
    Com<ICapabilityFunction> capability_;
    Com<ICameraDeviceFunction> device_;
    Com<ICameraResolutionFunction> resolution_;
    bool hadCamera_ = false;
    BYTE firstAddress_ = 0;
    ResolutionState initialResolution_ = {};
    Com<IGraphBuilder> graph_;
    Com<IMediaControl> control_;
    qztest::TestSink* sink_ = nullptr;
    Com<IBaseFilter> sinkFilter_;
};

// ---- the device page ---------------------------------------------------------

using DevicePage = PinPageTest;

TEST_F(DevicePage, ShowsTheCamerasAttached) {
    struct Case {
        const char* cameras;
        std::vector<std::wstring> lines;
        bool listEnabled;
        const wchar_t* model;
        const wchar_t* serial;
        bool dirty;  // a serial number was read
    };
    const Case cases[] = {
        {"500D-M", {L"QZUSB-CAM # 0"}, true, L"QZU3-500D-M", L"QZEMU0001", true},
        {"36D-C", {L"QZUSB-CAM # 0"}, true, L"QZU2-36D-C", L"QZEMU0001", true},
        {"500D-C,36D-M",
         {L"QZUSB-CAM # 0", L"QZUSB-CAM # 1"},
         true,
         L"QZU3-500D-C",
         L"QZEMU0001",
         true},
        {"", {L"无设备"}, false, L"未知", L"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        Attach(c.cameras);
        if (HasFatalFailure()) return;
        ShownPage page(CLSID_QZDevicePinPage, PinObject());
        ASSERT_EQ(S_OK, page.activated);
        EXPECT_EQ(L"设备信息", page.title);
        EXPECT_EQ(c.lines, ListLines(page.Item(kCameraList)));
        // The open camera's entry, or "无设备", is the one selected.
        EXPECT_EQ(0, SendMessageW(page.Item(kCameraList), CB_GETCURSEL, 0, 0));
        EXPECT_EQ(c.listEnabled, IsWindowEnabled(page.Item(kCameraList)) != FALSE);
        EXPECT_EQ(c.model, ItemText(page.dialog, kModelField));
        EXPECT_EQ(L"QZ", ItemText(page.dialog, kCompanyField));
        EXPECT_EQ(c.serial, ItemText(page.dialog, kSerialField));
        // The three fields are for reading only.
        for (int id : {kModelField, kCompanyField, kSerialField})
            EXPECT_FALSE(IsWindowEnabled(page.Item(id)));
        EXPECT_EQ(c.dirty ? S_OK : S_FALSE, page->IsPageDirty());
        EXPECT_EQ(c.dirty, page.DirtyNotes() > 0);
        EXPECT_EQ(0u, page.Close());
        Detach();
    }
}

TEST_F(DevicePage, ChoosingTheSecondCameraSwitchesThePinAtOnce) {
    Attach("500D-C,36D-M");
    ASSERT_FALSE(HasFatalFailure());
    ShownPage page(CLSID_QZDevicePinPage, PinObject());
    ASSERT_EQ(S_OK, page.activated);
    ASSERT_EQ(2, SendMessageW(page.Item(kCameraList), CB_GETCOUNT, 0, 0));
    page.Choose(kCameraList, 1);

    BYTE address = 0;
    ASSERT_EQ(S_OK, device_->GetUsbAddress(&address));
    EXPECT_EQ(Emulated(1).UsbAddress(), address);
    BOOL mono = FALSE;
    ASSERT_EQ(S_OK, capability_->IsMonochrome(&mono));
    EXPECT_TRUE(mono);
    // The refresh shows the new camera and selects its entry.
    EXPECT_EQ(L"QZU2-36D-M", ItemText(page.dialog, kModelField));
    EXPECT_EQ(L"QZEMU0002", ItemText(page.dialog, kSerialField));
    EXPECT_EQ(1, SendMessageW(page.Item(kCameraList), CB_GETCURSEL, 0, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"QZUSB-CAM # 0", L"QZUSB-CAM # 1"}),
              ListLines(page.Item(kCameraList)));
    // The pin's format is the new camera's.
    SIZE size = FormatSize();
    EXPECT_EQ(480, size.cy);

    // Apply selects the chosen camera again: it stays the open one.
    ASSERT_EQ(S_OK, page->Apply());
    ASSERT_EQ(S_OK, device_->GetUsbAddress(&address));
    EXPECT_EQ(Emulated(1).UsbAddress(), address);
    EXPECT_EQ(S_FALSE, page->IsPageDirty());
}

TEST_F(DevicePage, ApplyWritesTheSerialNumberBackWithItsTerminator) {
    struct Case {
        std::wstring text;
        size_t bytes;  // written to the camera
    };
    const Case cases[] = {
        {L"QZCAM-0042", 22},
        {L"ABCDEFGHIJKLMNO", 32},   // 15 characters and the terminator
        {L"ABCDEFGHIJKLMNOP", 32},  // 16: cut, no terminator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        Attach("36D-M");
        ASSERT_FALSE(HasFatalFailure());
        WriteSerial(c.text, L'Z');
        ShownPage page(CLSID_QZDevicePinPage, PinObject());
        ASSERT_EQ(S_OK, page.activated);
        EXPECT_EQ(c.text, ItemText(page.dialog, kSerialField));
        EXPECT_EQ(S_OK, page->IsPageDirty());
        // What Apply writes shows against a camera memory of other bytes.
        WriteSerial(L"", L'Y');
        Emulated(0).ClearRequestLog();
        ASSERT_EQ(S_OK, page->Apply());
        auto writes = Emulated(0).RequestsWithCode(kWriteUserData);
        ASSERT_EQ(1u, writes.size());
        EXPECT_TRUE(writes[0].accepted);
        EXPECT_EQ(c.bytes, writes[0].length);
        auto memory = Emulated(0).Memory();
        EXPECT_EQ(c.text, Utf16(memory.data(), 32));
        if (c.bytes < 32) {
            EXPECT_EQ(0, memory[c.bytes - 2] | memory[c.bytes - 1]);
            EXPECT_EQ(L'Y', memory[c.bytes]);
        }
        EXPECT_EQ(S_FALSE, page->IsPageDirty());
        page.Close();
        Detach();
    }
}

TEST_F(DevicePage, AFailedSerialReadAfterASwitchWritesNothing) {
    Attach("500D-C,36D-M");
    ASSERT_FALSE(HasFatalFailure());
    ShownPage page(CLSID_QZDevicePinPage, PinObject());
    ASSERT_EQ(S_OK, page.activated);
    ASSERT_EQ(L"QZEMU0001", ItemText(page.dialog, kSerialField));
    auto before = Emulated(1).Memory();
    // The second camera opens but cannot read its memory.
    Emulated(1).FailControlRequests(qz::emu::EmulatedCamera::kForever, kReadMemory);
    page.Choose(kCameraList, 1);
    BYTE address = 0;
    ASSERT_EQ(S_OK, device_->GetUsbAddress(&address));
    ASSERT_EQ(Emulated(1).UsbAddress(), address);
    EXPECT_EQ(L"QZU2-36D-M", ItemText(page.dialog, kModelField));
    EXPECT_FALSE(Emulated(1).RequestsWithCode(kReadMemory).empty());
    // The field still holds the first camera's number, the page is dirty.
    EXPECT_EQ(L"QZEMU0001", ItemText(page.dialog, kSerialField));
    EXPECT_EQ(S_OK, page->IsPageDirty());

    Emulated(0).ClearRequestLog();
    Emulated(1).ClearRequestLog();
    ASSERT_EQ(S_OK, page->Apply());
    EXPECT_EQ(0u, Emulated(0).CountRequests(kWriteUserData));
    EXPECT_EQ(0u, Emulated(1).CountRequests(kWriteUserData));
    EXPECT_EQ(before, Emulated(1).Memory());
    Emulated(1).FailControlRequests(0);

    // Once the camera answers again, its own number goes back.
    page.Choose(kCameraList, 1);
    EXPECT_EQ(L"QZEMU0002", ItemText(page.dialog, kSerialField));
    ASSERT_EQ(S_OK, page->Apply());
    EXPECT_EQ(1u, Emulated(1).CountRequests(kWriteUserData));
    EXPECT_EQ(before, Emulated(1).Memory());
}

TEST_F(DevicePage, AnOpenCameraMissingFromTheListLeavesNothingSelected) {
    Attach("500D-C");
    ASSERT_FALSE(HasFatalFailure());
    // The pin keeps the camera it opened; the bus now lists others.
    auto open = qz::emu::DefaultBus().Camera(0);
    ASSERT_TRUE(qz::emu::DefaultBus().Configure("36D-C,36D-M"));
    Emulated(0).Unplug();
    ShownPage page(CLSID_QZDevicePinPage, PinObject());
    ASSERT_EQ(S_OK, page.activated);
    EXPECT_EQ(std::vector<std::wstring>{L"QZUSB-CAM # 0"}, ListLines(page.Item(kCameraList)));
    EXPECT_EQ(CB_ERR, SendMessageW(page.Item(kCameraList), CB_GETCURSEL, 0, 0));
    EXPECT_EQ(L"QZU3-500D-C", ItemText(page.dialog, kModelField));
    ASSERT_EQ(S_OK, page->IsPageDirty());
    ASSERT_EQ(S_OK, page->Apply());
    // Nothing was selected or written: the pin still has its camera.
    BYTE address = 0;
    ASSERT_EQ(S_OK, device_->GetUsbAddress(&address));
    EXPECT_EQ(firstAddress_, address);
    EXPECT_EQ(L"QZU3-500D-C", ItemText(page.dialog, kModelField));
    EXPECT_EQ(0u, open->CountRequests(kWriteUserData));
    EXPECT_EQ(0u, Emulated(1).CountRequests(kWriteUserData));
    hadCamera_ = false;  // the camera of the old bus cannot be selected again
}

// ---- the resolution page ------------------------------------------------------

using ResolutionPage = PinPageTest;

struct ModelCase {
    const char* camera;
    int maxWidth, maxHeight;
    std::vector<std::wstring> lines;
};
const ModelCase kModels[] = {
    {"36D-C", 752, 480, {L"752 X 480", L"640 X 480", L"320 X 240 Bin"}},
    {"36D-M", 752, 480, {L"752 X 480", L"640 X 480", L"320 X 240 Bin"}},
    {"500D-C",
     2592,
     1944,
     {L"2592 X 1944", L"2048 X 1536", L"1600 X 1200", L"1280 X 1024", L"1280 X 960 Bin",
      L"1024 X 768 Bin", L"640 X 480 Bin", L"640 X 480"}},
    {"500D-M",
     2592,
     1944,
     {L"2592 X 1944", L"2048 X 1536", L"1600 X 1200", L"1280 X 1024", L"1280 X 960 Bin",
      L"1024 X 768 Bin", L"640 X 480 Bin", L"640 X 480"}},
};

TEST_F(ResolutionPage, ShowsThePresetsAndTheCurrentGeometry) {
    for (const ModelCase& m : kModels) {
        SCOPED_TRACE(m.camera);
        Attach(m.camera);
        ASSERT_FALSE(HasFatalFailure());
        // The camera runs its first preset.
        UsePreset(0);
        ShownPage page(CLSID_QZROIPinPage, PinObject());
        ASSERT_EQ(S_OK, page.activated);
        EXPECT_EQ(L"分辨率设置", page.title);
        EXPECT_EQ(m.lines, ListLines(page.Item(kPresetList)));
        EXPECT_EQ(0, SendMessageW(page.Item(kPresetList), CB_GETCURSEL, 0, 0));
        EXPECT_TRUE(page.Checked(kPresetRadio));
        EXPECT_FALSE(page.Checked(kWindowRadio));
        EXPECT_TRUE(IsWindowEnabled(page.Item(kPresetList)));
        for (int id = kXBar; id <= kMaximiseButton; ++id)
            EXPECT_FALSE(IsWindowEnabled(page.Item(id)));
        EXPECT_EQ((std::vector<int>{0, 0, m.maxWidth, m.maxHeight}), page.Shown());
        // The trackbars span the sensor: offsets from 0, sizes from 2.
        struct Range {
            int bar, low, high, position;
            const wchar_t* edit;
        };
        const std::wstring w = std::to_wstring(m.maxWidth), h = std::to_wstring(m.maxHeight);
        const Range ranges[] = {
            {kXBar, 0, m.maxWidth - 2, 0, L"0"},
            {kYBar, 0, m.maxHeight - 2, 0, L"0"},
            {kWidthBar, 2, m.maxWidth, m.maxWidth, w.c_str()},
            {kHeightBar, 2, m.maxHeight, m.maxHeight, h.c_str()},
        };
        for (const Range& r : ranges) {
            EXPECT_EQ(r.low, SendMessageW(page.Item(r.bar), TBM_GETRANGEMIN, 0, 0));
            EXPECT_EQ(r.high, SendMessageW(page.Item(r.bar), TBM_GETRANGEMAX, 0, 0));
            EXPECT_EQ(r.position, page.Position(r.bar));
            EXPECT_EQ(r.edit, ItemText(page.dialog, r.bar + 1));
        }
        EXPECT_EQ(S_FALSE, page->IsPageDirty());
        EXPECT_EQ(0u, page.Close());
        Detach();
    }
}

TEST_F(ResolutionPage, AppliedPresetBecomesThePinsFormat) {
    struct Case {
        const char* camera;
        int preset;
        std::vector<int> shown;  // x, y, width, height
    };
    const Case cases[] = {
        {"36D-C", 1, {56, 0, 640, 480}},
        {"36D-M", 2, {0, 0, 320, 240}},
        {"500D-C", 3, {650, 460, 1280, 1024}},
        {"500D-M", 5, {272, 204, 1024, 768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera);
        Attach(c.camera);
        ASSERT_FALSE(HasFatalFailure());
        UsePreset(0);
        ShownPage page(CLSID_QZROIPinPage, PinObject());
        ASSERT_EQ(S_OK, page.activated);
        page.Choose(kPresetList, c.preset);
        EXPECT_EQ(c.shown, page.Shown());
        EXPECT_EQ(S_OK, page->IsPageDirty());
        // Nothing reaches the camera before Apply.
        ResolutionState now = {};
        ASSERT_EQ(S_OK, resolution_->GetResolution(&now));
        EXPECT_EQ(0, now.x & 0xFF);
        ASSERT_EQ(S_OK, page->Apply());
        ASSERT_EQ(S_OK, resolution_->GetResolution(&now));
        EXPECT_EQ(0, now.isRoi);
        EXPECT_EQ(c.preset, now.x & 0xFF);
        SIZE size = FormatSize();
        EXPECT_EQ(c.shown[2], size.cx);
        EXPECT_EQ(c.shown[3], size.cy);
        EXPECT_EQ(S_FALSE, page->IsPageDirty());
        // The chosen preset again only marks the page.
        page.Choose(kPresetList, c.preset);
        EXPECT_EQ(S_OK, page->IsPageDirty());
        EXPECT_EQ(c.shown, page.Shown());
        page.Close();
        Detach();
    }
}

TEST_F(ResolutionPage, FreeWindowIsCheckedAgainstTheSensor) {
    struct Case {
        int x, y, width, height;
        bool accepted;
    };
    const Case cases[] = {
        {52, 0, 700, 480, true},
        {100, 0, 700, 480, false},  // 800 wide: past the sensor's 752
        {0, 40, 320, 440, true},
        {0, 40, 320, 442, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.width << "x" << c.height);
        Attach("36D-C");
        ASSERT_FALSE(HasFatalFailure());
        UsePreset(0);
        ShownPage page(CLSID_QZROIPinPage, PinObject());
        ASSERT_EQ(S_OK, page.activated);
        MessageBoxCloser closer(page.Host());
        ASSERT_TRUE(closer.Installed());
        // The free-window switch takes the trackbars as they are: the full sensor.
        page.Click(kWindowRadio);
        EXPECT_TRUE(closer.texts.empty());
        EXPECT_EQ((std::vector<int>{0, 0, 752, 480}), page.Shown());
        page.Window(c.x, c.y, c.width, c.height);
        page.Click(kSetButton);
        EXPECT_EQ(S_OK, page->IsPageDirty());
        if (c.accepted) {
            EXPECT_TRUE(closer.texts.empty());
            EXPECT_EQ((std::vector<int>{c.x, c.y, c.width, c.height}), page.Shown());
        } else {
            EXPECT_EQ(std::vector<std::wstring>{kRefusal}, closer.texts);
            EXPECT_EQ((std::vector<int>{0, 0, 752, 480}), page.Shown());
        }
        ASSERT_EQ(S_OK, page->Apply());
        ResolutionState now = {};
        ASSERT_EQ(S_OK, resolution_->GetResolution(&now));
        EXPECT_EQ(1, now.isRoi);
        const std::vector<int> sent = {now.x, now.y, now.width, now.height};
        const std::vector<int> expected = c.accepted ? std::vector<int>{c.x, c.y, c.width, c.height}
                                                     : std::vector<int>{0, 0, 752, 480};
        EXPECT_EQ(expected, sent);
        SIZE size = FormatSize();
        EXPECT_EQ(sent[2], size.cx);
        EXPECT_EQ(sent[3], size.cy);
        page.Close();
        Detach();
    }
}

TEST_F(ResolutionPage, ARefusedSwitchToFreeWindowKeepsThePreset) {
    Attach("36D-M");
    ASSERT_FALSE(HasFatalFailure());
    UsePreset(1);
    ShownPage page(CLSID_QZROIPinPage, PinObject());
    ASSERT_EQ(S_OK, page.activated);
    ASSERT_EQ(1, SendMessageW(page.Item(kPresetList), CB_GETCURSEL, 0, 0));
    MessageBoxCloser closer(page.Host());
    // A window left past the sensor's edge, then the preset chosen again.
    page.Click(kWindowRadio);
    page.Type(kXEdit, L"100");
    page.Click(kPresetRadio);
    EXPECT_TRUE(page.Checked(kPresetRadio));
    EXPECT_TRUE(IsWindowEnabled(page.Item(kPresetList)));
    EXPECT_FALSE(IsWindowEnabled(page.Item(kSetButton)));
    EXPECT_EQ((std::vector<int>{56, 0, 640, 480}), page.Shown());
    ASSERT_TRUE(closer.texts.empty());

    page.Click(kWindowRadio);
    EXPECT_EQ(std::vector<std::wstring>{kRefusal}, closer.texts);
    // Switched to the free window, while the state still names the preset.
    EXPECT_TRUE(page.Checked(kWindowRadio));
    EXPECT_FALSE(IsWindowEnabled(page.Item(kPresetList)));
    EXPECT_TRUE(IsWindowEnabled(page.Item(kSetButton)));
    EXPECT_EQ((std::vector<int>{56, 0, 640, 480}), page.Shown());
    EXPECT_EQ(S_OK, page->IsPageDirty());
    ASSERT_EQ(S_OK, page->Apply());
    ResolutionState now = {};
    ASSERT_EQ(S_OK, resolution_->GetResolution(&now));
    EXPECT_EQ(0, now.isRoi);
    EXPECT_EQ(1, now.x & 0xFF);
    SIZE size = FormatSize();
    EXPECT_EQ(640, size.cx);
}

TEST_F(ResolutionPage, EditsTakeEvenValuesInsideTheRange) {
    Attach("36D-C");
    ASSERT_FALSE(HasFatalFailure());
    ShownPage page(CLSID_QZROIPinPage, PinObject());
    ASSERT_EQ(S_OK, page.activated);
    page.Click(kWindowRadio);
    struct Case {
        int edit;
        const wchar_t* typed;
        int result;
    };
    const Case cases[] = {
        {kXEdit, L"101", 102},     {kXEdit, L"750", 750},
        {kXEdit, L"751", 750},     {kYEdit, L"0", 0},
        {kYEdit, L"9999", 478},    {kWidthEdit, L"1000", 752},
        {kWidthEdit, L"641", 642}, {kWidthEdit, L"1", 2},
        {kHeightEdit, L"", 2},     {kHeightEdit, L"4294967295", 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.edit << " " << c.typed);
        page.Type(c.edit, c.typed);
        EXPECT_EQ(std::to_wstring(c.result), ItemText(page.dialog, c.edit));
        EXPECT_EQ(c.result, page.Position(c.edit - 1));
    }
    // Only "设置" takes them.
    EXPECT_EQ((std::vector<int>{0, 0, 752, 480}), page.Shown());
}

TEST_F(ResolutionPage, TrackbarsStopOnEvenPositions) {
    Attach("36D-C");
    ASSERT_FALSE(HasFatalFailure());
    ShownPage page(CLSID_QZROIPinPage, PinObject());
    ASSERT_EQ(S_OK, page.activated);
    page.Click(kWindowRadio);
    struct Case {
        int bar, start, code, result;
    };
    // What a trackbar tells its dialog: odd positions move up, except a
    // line step down.
    const Case cases[] = {
        {kWidthBar, 641, TB_THUMBTRACK, 642}, {kWidthBar, 641, TB_THUMBPOSITION, 642},
        {kWidthBar, 641, TB_LINEDOWN, 642},   {kWidthBar, 641, TB_LINEUP, 640},
        {kWidthBar, 641, TB_PAGEUP, 642},     {kWidthBar, 640, TB_LINEUP, 640},
        {kXBar, 101, TB_ENDTRACK, 102},       {kYBar, 33, TB_LINEUP, 32},
        {kHeightBar, 479, TB_BOTTOM, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bar << " " << c.start << " " << c.code);
        SendMessageW(page.Item(c.bar), TBM_SETPOS, TRUE, c.start);
        SendMessageW(page.dialog, WM_HSCROLL, MAKEWPARAM(c.code, c.start),
                     reinterpret_cast<LPARAM>(page.Item(c.bar)));
        EXPECT_EQ(c.result, page.Position(c.bar));
        EXPECT_EQ(std::to_wstring(c.result), ItemText(page.dialog, c.bar + 1));
    }

    // The left arrow key on the trackbar itself: 642 steps to 641, then 640.
    HWND bar = page.Item(kWidthBar);
    SendMessageW(bar, TBM_SETPOS, TRUE, 642);
    SetFocus(bar);
    SendMessageW(bar, WM_KEYDOWN, VK_LEFT, 0);
    SendMessageW(bar, WM_KEYUP, VK_LEFT, 0);
    EXPECT_EQ(640, page.Position(kWidthBar));
    EXPECT_EQ(L"640", ItemText(page.dialog, kWidthEdit));

    // A drag with the mouse that the trackbar puts on 641 ends on 642. The
    // trackbar is widened so that the pixels come near one per position.
    MoveWindow(bar, 0, 0, 900, 30, TRUE);
    RECT thumb = {};
    SendMessageW(bar, TBM_SETPOS, TRUE, 641);
    SendMessageW(bar, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
    const int to = (thumb.left + thumb.right) / 2;
    const int y = (thumb.top + thumb.bottom) / 2;
    bool dragged = false;
    for (int dx = -4; dx <= 4 && !dragged; ++dx) {
        SendMessageW(bar, TBM_SETPOS, TRUE, 600);
        SendMessageW(bar, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
        const int from = (thumb.left + thumb.right) / 2;
        ScrollWatch watch(page.dialog);
        SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(from, y));
        SendMessageW(bar, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(to + dx, y));
        SendMessageW(bar, WM_LBUTTONUP, 0, MAKELPARAM(to + dx, y));
        dragged = std::find(watch.raw.begin(), watch.raw.end(), 641) != watch.raw.end();
    }
    ASSERT_TRUE(dragged);
    EXPECT_EQ(642, page.Position(kWidthBar));
    EXPECT_EQ(L"642", ItemText(page.dialog, kWidthEdit));
    // Scrolling changes nothing the page would send.
    EXPECT_EQ((std::vector<int>{0, 0, 752, 480}), page.Shown());
}

TEST_F(ResolutionPage, MaximiseThenSet) {
    Attach("500D-M");
    ASSERT_FALSE(HasFatalFailure());
    ShownPage page(CLSID_QZROIPinPage, PinObject());
    ASSERT_EQ(S_OK, page.activated);
    MessageBoxCloser closer(page.Host());
    page.Click(kWindowRadio);
    page.Window(100, 200, 640, 480);
    page.Click(kSetButton);
    ASSERT_EQ((std::vector<int>{100, 200, 640, 480}), page.Shown());
    ASSERT_EQ(S_OK, page->Apply());
    ASSERT_EQ(S_FALSE, page->IsPageDirty());

    page.Click(kMaximiseButton);
    EXPECT_EQ(0, page.Position(kXBar));
    EXPECT_EQ(0, page.Position(kYBar));
    EXPECT_EQ(2592, page.Position(kWidthBar));
    EXPECT_EQ(1944, page.Position(kHeightBar));
    EXPECT_EQ(L"0", ItemText(page.dialog, kXEdit));
    EXPECT_EQ(L"0", ItemText(page.dialog, kYEdit));
    EXPECT_EQ(L"2592", ItemText(page.dialog, kWidthEdit));
    EXPECT_EQ(L"1944", ItemText(page.dialog, kHeightEdit));
    // Not yet taken.
    EXPECT_EQ((std::vector<int>{100, 200, 640, 480}), page.Shown());
    EXPECT_EQ(S_FALSE, page->IsPageDirty());
    page.Click(kSetButton);
    EXPECT_TRUE(closer.texts.empty());
    EXPECT_EQ((std::vector<int>{0, 0, 2592, 1944}), page.Shown());
    ASSERT_EQ(S_OK, page->Apply());
    ResolutionState now = {};
    ASSERT_EQ(S_OK, resolution_->GetResolution(&now));
    EXPECT_EQ(1, now.isRoi);
    EXPECT_EQ((std::vector<int>{0, 0, 2592, 1944}),
              (std::vector<int>{now.x, now.y, now.width, now.height}));
}

// ---- pages on a pin stand-in whose answers the test chooses ---------------------

class FakePin : public ICapabilityFunction,
                public ICameraDeviceFunction,
                public ICameraResolutionFunction {
  public:
    virtual ~FakePin() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_ICapabilityFunction)
            *ppv = static_cast<ICapabilityFunction*>(this);
        else if (riid == IID_ICameraDeviceFunction)
            *ppv = static_cast<ICameraDeviceFunction*>(this);
        else if (riid == IID_ICameraResolutionFunction)
            *ppv = static_cast<ICameraResolutionFunction*>(this);
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }

    // ICapabilityFunction
    STDMETHODIMP GetCapability(CameraCapability* out) override {
        if (capabilityResult == S_OK && out) *out = capability;
        return capabilityResult;
    }
    STDMETHODIMP IsMonochrome(BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP LoadDefaultParameters() override { return E_NOTIMPL; }
    STDMETHODIMP GetParameterSetIndex(int*) override { return E_NOTIMPL; }
    STDMETHODIMP LoadParameterSet(int) override { return E_NOTIMPL; }
    STDMETHODIMP SaveParameterSet(int) override { return E_NOTIMPL; }

    // ICameraDeviceFunction
    STDMETHODIMP GetModelIndex(int* index) override {
        if (modelResult == S_OK && index) *index = model;
        return modelResult;
    }
    STDMETHODIMP SetSerialNumber(const BYTE* data, int length, int*) override {
        serialWrites.emplace_back(data, data + length);
        return S_OK;
    }
    STDMETHODIMP GetSerialNumber(BYTE*, int, int*) override { return E_ACCESSDENIED; }
    STDMETHODIMP EnumerateCameras(QZCameraListCallback callback, void* context) override {
        for (size_t i = 0; i < addresses.size(); ++i)
            if (!callback(static_cast<int>(i), addresses[i], context)) break;
        return addresses.empty() ? E_ACCESSDENIED : S_OK;
    }
    STDMETHODIMP SelectCamera(BYTE address) override {
        selected.push_back(address);
        return S_OK;
    }
    STDMETHODIMP GetUsbAddress(BYTE* address) override {
        if (address) *address = openAddress;
        return S_OK;
    }

    // ICameraResolutionFunction
    STDMETHODIMP GetResolutionPresets(int* count, ResolutionPreset* out) override {
        if (presetsResult != S_OK || !count) return E_ACCESSDENIED;
        *count = static_cast<int>(presets.size());
        if (out) std::copy(presets.begin(), presets.end(), out);
        return S_OK;
    }
    STDMETHODIMP SetResolution(const ResolutionState* request) override {
        ResolutionState copy;
        std::memcpy(&copy, request, sizeof(copy));
        sent.push_back(copy);
        return S_OK;
    }
    STDMETHODIMP GetResolution(ResolutionState* out) override {
        if (resolutionResult == S_OK && out) *out = current;
        return resolutionResult;
    }

    long refs = 0;
    HRESULT capabilityResult = S_OK;
    CameraCapability capability = {};
    HRESULT modelResult = S_OK;
    int model = 1;
    std::vector<std::vector<BYTE>> serialWrites;
    std::vector<int> addresses = {1};
    std::vector<BYTE> selected;
    BYTE openAddress = 1;
    HRESULT presetsResult = S_OK;
    std::vector<ResolutionPreset> presets = {{0, 0, 752, 480, 0},
                                             {56, 0, 640, 480, 0},
                                             {0, 0, 320, 240, 1},
                                             {0, 0, 376, 240, 2},
                                             {0, 0, 188, 120, 3}};
    HRESULT resolutionResult = S_OK;
    ResolutionState current = {};
    std::vector<ResolutionState> sent;
};

class StandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        baseline_ = CUnknown::ObjectsActive();
        pin_.capability.maxWidth = 752;
        pin_.capability.minWidth = 2;
        pin_.capability.maxHeight = 480;
        pin_.capability.minHeight = 2;
    }
    void TearDown() override {
        // Every reference the pages took is given back.
        EXPECT_EQ(0, pin_.refs);
        EXPECT_EQ(baseline_, CUnknown::ObjectsActive());
        CoUninitialize();
    }
    IUnknown* Object() { return static_cast<ICapabilityFunction*>(&pin_); }

    FakePin pin_;
    LONG baseline_ = 0;
};

TEST_F(StandIn, ModelNamesAndTheListTexts) {
    struct Case {
        HRESULT result;
        int model;
        const wchar_t* shown;
    };
    const Case cases[] = {
        {S_OK, 1, L"QZU2-36D-C"},     {S_OK, 10, L"QZU3-500D-M"}, {S_OK, 0, L"Unkown"},
        {S_OK, 11, L"Unkown"},        {S_OK, -1, L"Unkown"},      {S_OK, 1000, L"Unkown"},
        {E_ACCESSDENIED, 3, L"未知"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        pin_.modelResult = c.result;
        pin_.model = c.model;
        ShownPage page(CLSID_QZDevicePinPage, Object());
        ASSERT_EQ(S_OK, page.activated);
        EXPECT_EQ(c.shown, ItemText(page.dialog, kModelField));
        EXPECT_EQ(0u, page.Close());
    }
    // Eleven cameras: the list is sorted by its text, the addresses follow.
    pin_.addresses = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    pin_.openAddress = 21;
    ShownPage page(CLSID_QZDevicePinPage, Object());
    ASSERT_EQ(S_OK, page.activated);
    auto lines = ListLines(page.Item(kCameraList));
    ASSERT_EQ(11u, lines.size());
    EXPECT_EQ(L"QZUSB-CAM # 0", lines[0]);
    EXPECT_EQ(L"QZUSB-CAM # 1", lines[1]);
    EXPECT_EQ(L"QZUSB-CAM # 10", lines[2]);
    EXPECT_EQ(L"QZUSB-CAM # 2", lines[3]);
    EXPECT_EQ(2, SendMessageW(page.Item(kCameraList), CB_GETCURSEL, 0, 0));
    page.Choose(kCameraList, 3);
    EXPECT_EQ(std::vector<BYTE>{13}, pin_.selected);
    // No serial number was read: the page is not dirty, Apply has nothing.
    EXPECT_EQ(S_FALSE, page->IsPageDirty());
    page.Close();
    EXPECT_TRUE(pin_.serialWrites.empty());
}

TEST_F(StandIn, AResolutionPageThatCannotShowThePreset) {
    struct Case {
        HRESULT presets;
        ResolutionState current;
    };
    // Index 5 is past the five presets; without a list every index is.
    const Case cases[] = {
        {S_OK, {5, 10, 100, 50, 0}},
        {S_OK, {0x105, 10, 100, 50, 0}},
        {E_ACCESSDENIED, {0, 10, 100, 50, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current.x);
        pin_.presetsResult = c.presets;
        pin_.current = c.current;
        ShownPage page(CLSID_QZROIPinPage, Object());
        ASSERT_EQ(S_OK, page.activated);
        EXPECT_TRUE(page.Checked(kWindowRadio));
        EXPECT_FALSE(IsWindowEnabled(page.Item(kPresetList)));
        EXPECT_EQ((std::vector<int>{c.current.x, 10, 100, 50}), page.Shown());
        EXPECT_EQ(0u, page.Close());
    }
    // Every binning mode has its line.
    pin_.presetsResult = S_OK;
    pin_.current = {};
    ShownPage page(CLSID_QZROIPinPage, Object());
    EXPECT_EQ((std::vector<std::wstring>{L"752 X 480", L"640 X 480", L"320 X 240 Bin",
                                         L"376 X 240 Skip", L"188 X 120 Sum"}),
              ListLines(page.Item(kPresetList)));
}

TEST_F(StandIn, BeforeTheCameraAnswersApplySendsTheFirstPreset) {
    pin_.resolutionResult = E_ACCESSDENIED;
    ShownPage page(CLSID_QZROIPinPage, Object());
    ASSERT_EQ(S_OK, page.activated);
    // Nothing checked, nothing shown.
    EXPECT_FALSE(page.Checked(kPresetRadio));
    EXPECT_FALSE(page.Checked(kWindowRadio));
    EXPECT_EQ(L"", ItemText(page.dialog, kShownX));
    MessageBoxCloser closer(page.Host());
    page.Type(kXEdit, L"100");
    page.Click(kWindowRadio);
    ASSERT_EQ(std::vector<std::wstring>{kRefusal}, closer.texts);
    ASSERT_EQ(S_OK, page->Apply());
    ASSERT_EQ(1u, pin_.sent.size());
    ResolutionState expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.width = 752;
    expected.height = 480;
    EXPECT_EQ(0, std::memcmp(&expected, &pin_.sent[0], sizeof(expected)));
}

TEST_F(StandIn, WithoutLimitsOnlyTheEmptyWindowPasses) {
    pin_.capabilityResult = E_ACCESSDENIED;
    ShownPage page(CLSID_QZROIPinPage, Object());
    ASSERT_EQ(S_OK, page.activated);
    MessageBoxCloser closer(page.Host());
    page.Click(kWindowRadio);
    EXPECT_TRUE(closer.texts.empty());
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), page.Shown());
    page.Type(kWidthEdit, L"2");
    page.Click(kSetButton);
    EXPECT_EQ(std::vector<std::wstring>{kRefusal}, closer.texts);
}

TEST_F(StandIn, ObjectsWithoutThePinsInterfacesAreRefused) {
    // The filter answers none of the device and resolution interfaces.
    class Bare : public IUnknown {
      public:
        virtual ~Bare() = default;
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            *ppv = nullptr;
            if (riid != IID_IUnknown) return E_NOINTERFACE;
            *ppv = this;
            AddRef();
            return S_OK;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
        STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
        long refs = 0;
    } bare;
    for (const CLSID* clsid : {&CLSID_QZDevicePinPage, &CLSID_QZROIPinPage}) {
        Com<IPropertyPage> page;
        ASSERT_EQ(S_OK,
                  FactoryOf(*clsid)->CreateInstance(nullptr, IID_IPropertyPage, page.OutVoid()));
        IUnknown* object = &bare;
        EXPECT_EQ(E_NOINTERFACE, page->SetObjects(1, &object));
        EXPECT_EQ(E_UNEXPECTED, page->SetObjects(0, nullptr));
        // The page's size is its dialog template's.
        PROPPAGEINFO info = {};
        ASSERT_EQ(S_OK, page->GetPageInfo(&info));
        CoTaskMemFree(info.pszTitle);
        HWND probe = CreateWindowExW(0, L"QzPageHost", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                     nullptr, g_moduleInstance, nullptr);
        RECT r = {0, 0, 186, clsid == &CLSID_QZDevicePinPage ? 216 : 238};
        HWND dialog = CreateDialogParamW(
            g_moduleInstance, MAKEINTRESOURCEW(clsid == &CLSID_QZDevicePinPage ? 105 : 106), probe,
            IgnoringDialog, 0);
        ASSERT_TRUE(dialog);
        MapDialogRect(dialog, &r);
        EXPECT_EQ(r.right, info.size.cx);
        EXPECT_EQ(r.bottom, info.size.cy);
        DestroyWindow(probe);
        EXPECT_EQ(0u, page.Detach()->Release());
    }
    EXPECT_EQ(0, bare.refs);
}

// ---- in the OLE property frame ---------------------------------------------------

// Shows a property frame on this thread and runs a step from inside its
// message loop once it is up; then presses its Cancel button.
class FrameDriver {
  public:
    using Step = std::function<void(HWND frame)>;

    static HRESULT Show(IUnknown* object, ULONG count, CLSID* pages, Step step) {
        FrameDriver driver;
        driver.step_ = std::move(step);
        current_ = &driver;
        HHOOK hook = SetWindowsHookExW(WH_CBT, Hook, nullptr, GetCurrentThreadId());
        HRESULT hr = OleCreatePropertyFrame(nullptr, 10, 10, L"QZ USB Camera", 1, &object, count,
                                            pages, 0, 0, nullptr);
        if (hook) UnhookWindowsHookEx(hook);
        current_ = nullptr;
        return driver.ran_ ? hr : E_FAIL;
    }

  private:
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
        FrameDriver* self = current_;
        if (code == HCBT_ACTIVATE && self && !self->frame_) {
            HWND window = reinterpret_cast<HWND>(wParam);
            wchar_t cls[64] = {};
            GetClassNameW(window, cls, 64);
            if (std::wcscmp(cls, L"#32770") == 0 && !GetWindow(window, GW_OWNER)) {
                self->frame_ = window;
                SetTimer(nullptr, 0, 0, Run);
            }
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    static void CALLBACK Run(HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        FrameDriver* self = current_;
        if (!self || self->ran_) return;
        self->ran_ = true;
        self->step_(self->frame_);
        PostMessageW(self->frame_, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
    }

    static FrameDriver* current_;
    Step step_;
    HWND frame_ = nullptr;
    bool ran_ = false;
};
FrameDriver* FrameDriver::current_ = nullptr;

using PinFrame = PinPageTest;

TEST_F(PinFrame, BothPagesSwitchCamerasAndShowTheirPresets) {
    Attach("500D-C,36D-M");
    ASSERT_FALSE(HasFatalFailure());
    Com<ISpecifyPropertyPages> specify =
        QueryAs<ISpecifyPropertyPages>(pin_.Get(), IID_ISpecifyPropertyPages);
    ASSERT_TRUE(specify);
    CAUUID pages = {};
    ASSERT_EQ(S_OK, specify->GetPages(&pages));
    ASSERT_EQ(2u, pages.cElems);

    struct Seen {
        std::vector<std::wstring> tabs;
        bool buttons = false, bar = true;
        std::vector<std::wstring> cameras, model, presets;
        BYTE address = 0;
    } seen;
    HRESULT hr = FrameDriver::Show(pin_.Get(), pages.cElems, pages.pElems, [&](HWND frame) {
        HWND tabs = nullptr;
        for (HWND c = GetWindow(frame, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            wchar_t cls[64] = {};
            GetClassNameW(c, cls, 64);
            if (std::wcscmp(cls, L"SysTabControl32") == 0) tabs = c;
        }
        LRESULT n = tabs ? SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0) : 0;
        for (LRESULT i = 0; i < n; ++i) {
            wchar_t text[64] = {};
            TCITEMW item = {};
            item.mask = TCIF_TEXT;
            item.pszText = text;
            item.cchTextMax = 64;
            SendMessageW(tabs, TCM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
            seen.tabs.emplace_back(text);
        }
        // The pin's pages leave the frame its own buttons and plant no bar.
        seen.buttons = IsWindowVisible(GetDlgItem(frame, IDOK)) &&
                       IsWindowVisible(GetDlgItem(frame, IDCANCEL));
        seen.bar = qztest::FindDescendant(frame, 101) != nullptr;

        HWND list = qztest::FindDescendant(frame, kCameraList);
        if (!list) return;
        seen.cameras = ListLines(list);
        SendMessageW(list, CB_SETCURSEL, 1, 0);
        SendMessageW(GetParent(list), WM_COMMAND, MAKEWPARAM(kCameraList, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(list));
        device_->GetUsbAddress(&seen.address);
        seen.model.push_back(qztest::TextOf(qztest::FindDescendant(frame, kModelField)));

        SendMessageW(frame, PSM_SETCURSEL, 1, 0);
        HWND presets = qztest::FindDescendant(frame, kPresetList);
        if (presets) seen.presets = ListLines(presets);
    });
    CoTaskMemFree(pages.pElems);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ((std::vector<std::wstring>{L"设备信息", L"分辨率设置"}), seen.tabs);
    EXPECT_TRUE(seen.buttons);
    EXPECT_FALSE(seen.bar);
    EXPECT_EQ((std::vector<std::wstring>{L"QZUSB-CAM # 0", L"QZUSB-CAM # 1"}), seen.cameras);
    EXPECT_EQ(Emulated(1).UsbAddress(), seen.address);
    EXPECT_EQ(std::vector<std::wstring>{L"QZU2-36D-M"}, seen.model);
    EXPECT_EQ((std::vector<std::wstring>{L"752 X 480", L"640 X 480", L"320 X 240 Bin"}),
              seen.presets);
}

// ---- qzcapture, with the module registered --------------------------------------

// The top-level dialog window of a process, or null.
HWND DialogOfProcess(DWORD processId) {
    struct Search {
        DWORD process;
        HWND found;
    } search = {processId, nullptr};
    EnumDesktopWindows(
        GetThreadDesktop(GetCurrentThreadId()),
        [](HWND window, LPARAM context) CALLBACK -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s->process || !IsWindowVisible(window) ||
                qztest::ClassOf(window) != L"#32770")
                return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

TEST(Qzcapture, PropsPinOpensThePinsTwoPages) {
    ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    SetEnvironmentVariableW(L"QZ_EMULATED_CAMERAS", L"500D-C,36D-M");
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    // On this program's desktop.
    wchar_t desktop[128] = {};
    GetUserObjectInformationW(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, desktop,
                              sizeof(desktop), nullptr);
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi = {};
    std::wstring line = L"\"" QZCAPTURE_PATH L"\" props --pin";
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"QZ_EMULATED_CAMERAS", L"");
    CloseHandle(writeEnd);
    ASSERT_TRUE(started);

    // The frame is another program's: looked for until its device page is
    // filled in or the program ends.
    HWND frame = nullptr;
    std::wstring model;
    LRESULT cameras = 0, presets = 0;
    for (int i = 0; i < 600; ++i) {
        if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) break;
        frame = DialogOfProcess(pi.dwProcessId);
        HWND list = frame ? qztest::FindDescendant(frame, kCameraList) : nullptr;
        cameras = list ? SendMessageW(list, CB_GETCOUNT, 0, 0) : 0;
        if (cameras > 0) {
            model = qztest::TextOf(qztest::FindDescendant(frame, kModelField));
            break;
        }
    }
    const std::wstring tree = frame ? qztest::DumpTree(frame) : L"no frame";
    if (frame) {
        SendMessageW(frame, PSM_SETCURSEL, 1, 0);
        presets = SendMessageW(qztest::FindDescendant(frame, kPresetList), CB_GETCOUNT, 0, 0);
        PostMessageW(frame, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
    }
    // Without its frame the program would wait for ever.
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
    // What it wrote, without waiting for the pipe's end, which a process
    // that it started could hold.
    std::string out;
    char buffer[4096];
    DWORD available = 0, n = 0;
    while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
           ReadFile(readEnd, buffer, available < sizeof(buffer) ? available : sizeof(buffer), &n,
                    nullptr))
        out.append(buffer, n);
    CloseHandle(readEnd);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), true));

    ASSERT_TRUE(frame) << out;
    EXPECT_EQ(L"QZU3-500D-C", model) << std::string(tree.begin(), tree.end());
    EXPECT_EQ(2, cameras);
    EXPECT_EQ(8, presets);
    EXPECT_EQ(0u, code) << out;
    EXPECT_NE(std::string::npos, out.find("the pin lists 2 page(s)")) << out;
    EXPECT_NE(std::string::npos, out.find("{F1A855B4-26C0-4797-BF2B-D0E540443541}")) << out;
    EXPECT_NE(std::string::npos, out.find("{202B9C7A-E77A-401B-B72F-E32247944C36}")) << out;
}

}  // namespace

// The tests run in a second instance of this program started on a desktop of
// its own. A process draws its windows with the display of the desktop it
// starts on, and the common controls, loaded with the program, fix that at
// once; the prefix's default desktop may have been started without a display.
int main(int argc, char** argv) {
    constexpr wchar_t kChildMark[] = L"QZ_PIN_PAGE_TESTS_CHILD";
    if (GetEnvironmentVariableW(kChildMark, nullptr, 0) == 0) {
        std::wstring name = L"qz-pin-pages-" + std::to_wstring(GetCurrentProcessId());
        HDESK desktop = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        if (!desktop) return 90;
        SetEnvironmentVariableW(kChildMark, L"1");
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        si.lpDesktop = name.data();
        PROCESS_INFORMATION pi = {};
        std::wstring line = GetCommandLineW();
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi))
            return 91;
        DWORD code = 92;
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        CloseDesktop(desktop);
        return static_cast<int>(code);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
