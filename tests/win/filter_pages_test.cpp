// The filter's three property pages and the parameter-set bar in the
// system's OLE property frame, driven with window messages as a user would,
// and the pages driven directly through IPropertyPage. Which camera is
// attached is the run's choice (QZ_EMULATED_CAMERAS).
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <dshow.h>

#include "interfaces/qz_camera_interfaces.h"
#include "property_frame.h"
#include "qz_resources.h"
#include "win_test_support.h"

using qztest::Com;
using qztest::QueryAs;

namespace {

constexpr int kBar = IDD_PARAMETER_BAR;
constexpr int kApplyButton = 0x3021;

// Registers the module for the whole program, and leaves the cameras' stored
// settings as they were found once the module is gone.
class PageEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        saved_ = qztest::RegistrySnapshot::Take(HKEY_CURRENT_USER, L"Software\\QZ");
        ASSERT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), false));
    }
    void TearDown() override {
        EXPECT_EQ(0u, qztest::RunRegsvr32(qztest::ModulePath(), true));
        // The module writes the settings when it unloads: restore after that.
        CoFreeUnusedLibrariesEx(0, 0);
        EXPECT_EQ(nullptr, GetModuleHandleW(L"QZVideoSource.dll"));
        saved_.Restore();
    }

  private:
    qztest::RegistrySnapshot saved_;
};
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new PageEnvironment);

[[maybe_unused]] int Position(HWND page, int id) {
    return static_cast<int>(SendDlgItemMessageW(page, id, TBM_GETPOS, 0, 0));
}
[[maybe_unused]] bool Checked(HWND dialog, int id) {
    return SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}
[[maybe_unused]] std::wstring Text(HWND dialog, int id) {
    return qztest::TextOf(GetDlgItem(dialog, id));
}
[[maybe_unused]] bool Enabled(HWND dialog, int id) {
    return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE;
}
[[maybe_unused]] bool Visible(HWND dialog, int id) {
    return IsWindowVisible(GetDlgItem(dialog, id)) != FALSE;
}

// A user moving a trackbar: the thumb goes to position, the page hears of it.
[[maybe_unused]] void Slide(HWND page, int id, int position, WPARAM code = TB_THUMBTRACK) {
    HWND bar = GetDlgItem(page, id);
    SendMessageW(bar, TBM_SETPOS, TRUE, position);
    SendMessageW(page, WM_HSCROLL, MAKEWPARAM(code, position), reinterpret_cast<LPARAM>(bar));
    SendMessageW(page, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(bar));
}
[[maybe_unused]] void Click(HWND dialog, int id) {
    SendDlgItemMessageW(dialog, id, BM_CLICK, 0, 0);
}
// A user picking item index of a drop-down list.
[[maybe_unused]] void Pick(HWND page, int id, int index) {
    SendDlgItemMessageW(page, id, CB_SETCURSEL, index, 0);
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(GetDlgItem(page, id)));
}
[[maybe_unused]] std::vector<std::wstring> Items(HWND page, int id) {
    std::vector<std::wstring> items;
    const LRESULT n = SendDlgItemMessageW(page, id, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        wchar_t text[128] = {};
        SendDlgItemMessageW(page, id, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
        items.push_back(text);
    }
    return items;
}

// Every control state a page shows, to tell whether anything changed.
[[maybe_unused]] std::wstring ControlState(HWND page) {
    std::wstring state;
    for (HWND c : qztest::ChildrenOf(page)) {
        const std::wstring cls = qztest::ClassOf(c);
        state += std::to_wstring(GetDlgCtrlID(c)) + L":" + qztest::TextOf(c);
        if (cls == L"msctls_trackbar32")
            state += L" pos " + std::to_wstring(SendMessageW(c, TBM_GETPOS, 0, 0));
        if (cls == L"Button")
            state += L" chk " + std::to_wstring(SendMessageW(c, BM_GETCHECK, 0, 0));
        if (cls == L"ComboBox")
            state += L" sel " + std::to_wstring(SendMessageW(c, CB_GETCURSEL, 0, 0));
        state += IsWindowEnabled(c) ? L" on;" : L" off;";
    }
    return state;
}

class FilterPages : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(qztest::JoinPageDesktop());
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QZUSBCameraFilter, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBaseFilter, filter_.OutVoid()));
        image_ = QueryAs<IImageProcessFunction>(filter_.Get(), IID_IImageProcessFunction);
        exposure_ = QueryAs<IExposureFunction>(filter_.Get(), IID_IExposureFunction);
        output_ = QueryAs<IOutputModeFunction>(filter_.Get(), IID_IOutputModeFunction);
        capability_ = QueryAs<ICapabilityFunction>(filter_.Get(), IID_ICapabilityFunction);
        ASSERT_TRUE(image_ && exposure_ && output_ && capability_);
        BOOL mono = TRUE;
        camera_ = capability_->IsMonochrome(&mono) == S_OK;
        mono_ = mono != FALSE;
        if (camera_) {
            ASSERT_EQ(S_OK, capability_->GetCapability(&caps_));
        }
    }
    void TearDown() override {
        EXPECT_EQ(S_OK, frame_.Close());
        image_.Reset();
        exposure_.Reset();
        output_.Reset();
        capability_.Reset();
        // The frame and its pages let go of the filter.
        if (filter_) {
            EXPECT_EQ(0u, filter_.Detach()->Release());
        }
        CoUninitialize();
    }

    // Opens the filter's frame; the dialog of the page shown first.
    HWND Open() {
        EXPECT_TRUE(frame_.OpenFor(filter_.Get())) << qztest::DumpTree(frame_.Frame());
        return frame_.Page(IDD_IMAGE_PROCESS_PAGE);
    }
    // Shows the page at tab index and returns its dialog.
    HWND Show(int index, int dialogId) {
        EXPECT_TRUE(frame_.SelectTab(index));
        HWND page = frame_.Page(dialogId);
        EXPECT_TRUE(page && IsWindowVisible(page)) << qztest::DumpTree(frame_.Frame());
        return page;
    }
    HWND Bar() const { return frame_.Frame() ? GetDlgItem(frame_.Frame(), kBar) : nullptr; }

    Com<IBaseFilter> filter_;
    Com<IImageProcessFunction> image_;
    Com<IExposureFunction> exposure_;
    Com<IOutputModeFunction> output_;
    Com<ICapabilityFunction> capability_;
    bool camera_ = false;
    bool mono_ = true;
    CameraCapability caps_ = {};
    qztest::PropertyFrame frame_;
};

// ---- the frame and the bar, with or without a camera ------------------------------

TEST_F(FilterPages, BarTakesThePlaceOfTheFrameButtons) {
    ASSERT_TRUE(Open());
    HWND frame = frame_.Frame();
    EXPECT_EQ(L"相机设置", qztest::TextOf(frame));
    for (int id : {IDOK, IDCANCEL, kApplyButton}) {
        HWND button = GetDlgItem(frame, id);
        ASSERT_TRUE(button) << id;
        EXPECT_FALSE(IsWindowVisible(button)) << id;
    }
    HWND bar = Bar();
    ASSERT_TRUE(bar) << qztest::DumpTree(frame);
    HWND tabs = frame_.Tabs();
    ASSERT_TRUE(tabs);
    RECT barRect = {}, tabRect = {}, client = {};
    GetWindowRect(bar, &barRect);
    GetWindowRect(tabs, &tabRect);
    GetClientRect(frame, &client);
    MapWindowPoints(nullptr, frame, reinterpret_cast<POINT*>(&barRect), 2);
    MapWindowPoints(nullptr, frame, reinterpret_cast<POINT*>(&tabRect), 2);
    // Flush with the bottom, just below the tab control, aligned with it.
    EXPECT_EQ(client.bottom, barRect.bottom);
    EXPECT_EQ(tabRect.bottom, barRect.top);
    EXPECT_EQ(tabRect.left, barRect.left);
    // The bar keeps its template size: 208 x 36 dialog units.
    RECT units = {0, 0, 208, 36};
    MapDialogRect(bar, &units);
    EXPECT_EQ(units.right, barRect.right - barRect.left);
    EXPECT_EQ(units.bottom, barRect.bottom - barRect.top);

    // Other pages find the bar and leave the frame alone.
    RECT before = {};
    GetWindowRect(frame, &before);
    Show(1, IDD_EXPOSURE_PAGE);
    Show(2, IDD_OUTPUT_MODE_PAGE);
    Show(0, IDD_IMAGE_PROCESS_PAGE);
    int bars = 0;
    for (HWND child : qztest::ChildrenOf(frame))
        if (GetDlgCtrlID(child) == kBar) ++bars;
    EXPECT_EQ(1, bars);
    RECT after = {};
    GetWindowRect(frame, &after);
    EXPECT_TRUE(EqualRect(&before, &after));
    EXPECT_TRUE(IsWindowVisible(bar));
}

}  // namespace
