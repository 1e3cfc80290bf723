// The filter's three property pages and the parameter-set bar in the
// system's OLE property frame, driven with window messages as a user would,
// and the pages driven directly through IPropertyPage. Which camera is
// attached is the run's choice (QZ_EMULATED_CAMERAS).
#include <algorithm>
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
// The message the bar sends to make a filter page re-read the camera.
constexpr UINT kPageRefresh = WM_APP + 100;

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

int Position(HWND page, int id) {
    return static_cast<int>(SendDlgItemMessageW(page, id, TBM_GETPOS, 0, 0));
}
bool Checked(HWND dialog, int id) {
    return SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}
std::wstring Text(HWND dialog, int id) { return qztest::TextOf(GetDlgItem(dialog, id)); }
bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }
bool Visible(HWND dialog, int id) { return IsWindowVisible(GetDlgItem(dialog, id)) != FALSE; }

// A user moving a trackbar: the thumb goes to position, the page hears of it.
void Slide(HWND page, int id, int position, WPARAM code = TB_THUMBTRACK) {
    HWND bar = GetDlgItem(page, id);
    SendMessageW(bar, TBM_SETPOS, TRUE, position);
    SendMessageW(page, WM_HSCROLL, MAKEWPARAM(code, position), reinterpret_cast<LPARAM>(bar));
    SendMessageW(page, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(bar));
}
void Click(HWND dialog, int id) { SendDlgItemMessageW(dialog, id, BM_CLICK, 0, 0); }
// A user picking item index of a drop-down list.
void Pick(HWND page, int id, int index) {
    SendDlgItemMessageW(page, id, CB_SETCURSEL, index, 0);
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(GetDlgItem(page, id)));
}
std::vector<std::wstring> Items(HWND page, int id) {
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
std::wstring ControlState(HWND page) {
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
        if (control_) control_->Stop();
        control_.Reset();
        sinkFilter_.Reset();
        graph_.Reset();
        if (output_) output_->SetAcquisitionMode(0);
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

    // Frames flowing, for what rides on them (white balance, auto exposure).
    void RunGraph() {
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IGraphBuilder, graph_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(filter_.Get(), L"QZ USB Camera"));
        auto* sink = new qztest::TestSink();
        ASSERT_EQ(S_OK, sink->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter_.OutVoid()));
        ASSERT_EQ(S_OK, graph_->AddFilter(sinkFilter_.Get(), L"sink"));
        auto out = qztest::FindPinByDirection(filter_.Get(), PINDIR_OUTPUT);
        auto in = qztest::FindPinByDirection(sinkFilter_.Get(), PINDIR_INPUT);
        ASSERT_EQ(S_OK, graph_->ConnectDirect(out.Get(), in.Get(), nullptr));
        control_ = QueryAs<IMediaControl>(graph_.Get(), IID_IMediaControl);
        ASSERT_TRUE(control_);
        const HRESULT hr = control_->Run();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        ASSERT_TRUE(qztest::WaitFor([&] { return sink->Pin()->RecordCount() > 2; }, 30000));
    }

    // The three gain sliders of the image processing page.
    static std::vector<int> Gains(HWND page) {
        return {Position(page, IDC_RED_GAIN), Position(page, IDC_GREEN_GAIN),
                Position(page, IDC_BLUE_GAIN)};
    }
    std::vector<int> CameraGains() {
        BYTE r = 0, g = 0, b = 0;
        EXPECT_EQ(S_OK, image_->GetColorGains(&r, &g, &b));
        return {r, g, b};
    }
    USHORT CameraExposure() {
        USHORT e = 0;
        EXPECT_EQ(S_OK, exposure_->GetExposureTime(&e));
        return e;
    }
    static void Refresh(HWND page) { SendMessageW(page, kPageRefresh, 0, 0); }
    // The radio buttons A to D of the bar.
    std::vector<bool> SetButtons() {
        std::vector<bool> checked;
        for (int id = IDC_SET_A; id <= IDC_SET_D; ++id) checked.push_back(Checked(Bar(), id));
        return checked;
    }

    Com<IBaseFilter> filter_;
    Com<IImageProcessFunction> image_;
    Com<IExposureFunction> exposure_;
    Com<IOutputModeFunction> output_;
    Com<ICapabilityFunction> capability_;
    bool camera_ = false;
    bool mono_ = true;
    CameraCapability caps_ = {};
    qztest::PropertyFrame frame_;
    Com<IGraphBuilder> graph_;
    Com<IBaseFilter> sinkFilter_;
    Com<IMediaControl> control_;
};

// Without the timer's help a read-back that must not happen can only be
// waited out: a little over two periods of the pages' one-second timer.
void WaitOutReadBack() { Sleep(2300); }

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

// ---- with a camera: the image processing page --------------------------------------

using CameraPages = FilterPages;

TEST_F(CameraPages, ImagePageShowsTheCameraAndKeepsColourControlsForColourCameras) {
    ASSERT_TRUE(camera_);
    HWND page = Open();
    ASSERT_TRUE(page);
    for (int id : {IDC_WHITE_BALANCE, IDC_RED_GAIN, IDC_GREEN_GAIN, IDC_BLUE_GAIN,
                   IDC_SATURATION_ON, IDC_GREY_OUTPUT})
        EXPECT_EQ(!mono_, Enabled(page, id)) << id;
    // Labels stay enabled; gamma, flips, negative and the frame rate work on both.
    for (int id : {IDC_RED_GAIN_LABEL, IDC_GAMMA, IDC_FLIP_HORIZONTAL, IDC_FLIP_VERTICAL,
                   IDC_NEGATIVE, IDC_SPEED_LEVEL, IDC_FRAME_RATE})
        EXPECT_TRUE(Enabled(page, id)) << id;
    EXPECT_EQ(caps_.redGain.minimum,
              SendDlgItemMessageW(page, IDC_RED_GAIN, TBM_GETRANGEMIN, 0, 0));
    EXPECT_EQ(caps_.blueGain.maximum,
              SendDlgItemMessageW(page, IDC_BLUE_GAIN, TBM_GETRANGEMAX, 0, 0));
    EXPECT_EQ(static_cast<int>(caps_.gamma.maximum * 10),
              SendDlgItemMessageW(page, IDC_GAMMA, TBM_GETRANGEMAX, 0, 0));
    EXPECT_EQ(caps_.contrast.minimum,
              static_cast<SHORT>(SendDlgItemMessageW(page, IDC_CONTRAST, TBM_GETRANGEMIN, 0, 0)));
    EXPECT_EQ(1000, SendDlgItemMessageW(page, IDC_FRAME_RATE, TBM_GETRANGEMAX, 0, 0));

    if (mono_) {
        // Gains of 8, or the trackbars' lowest position above that.
        const std::vector<int> fixed = {std::max(8, int{caps_.redGain.minimum}),
                                        std::max(8, int{caps_.greenGain.minimum}),
                                        std::max(8, int{caps_.blueGain.minimum})};
        EXPECT_EQ(fixed, Gains(page));
        for (int id : {IDC_RED_GAIN_LABEL, IDC_GREEN_GAIN_LABEL, IDC_BLUE_GAIN_LABEL})
            EXPECT_EQ(L"8", Text(page, id));
        EXPECT_EQ(0, Position(page, IDC_CONTRAST));
        EXPECT_EQ(0, Position(page, IDC_SATURATION));
        EXPECT_FALSE(Checked(page, IDC_SATURATION_ON));
        EXPECT_FALSE(Enabled(page, IDC_SATURATION));
    } else {
        EXPECT_EQ(CameraGains(), Gains(page));
        SHORT contrast = 0;
        BYTE saturation = 0;
        BOOL saturationOn = FALSE;
        ASSERT_EQ(S_OK, image_->GetContrast(&contrast));
        ASSERT_EQ(S_OK, image_->GetSaturation(&saturation));
        ASSERT_EQ(S_OK, image_->IsSaturationEnabled(&saturationOn));
        EXPECT_EQ(contrast, Position(page, IDC_CONTRAST));
        EXPECT_EQ(saturation, Position(page, IDC_SATURATION));
        EXPECT_EQ(std::to_wstring(saturation), Text(page, IDC_SATURATION_LABEL));
        EXPECT_EQ(saturationOn != FALSE, Checked(page, IDC_SATURATION_ON));
        EXPECT_EQ(saturationOn != FALSE, Enabled(page, IDC_SATURATION));
    }
}

TEST_F(CameraPages, GammaSliderSwitchesGammaProcessingAndShowsTheCameraGamma) {
    ASSERT_TRUE(camera_);
    HWND page = Open();
    ASSERT_TRUE(page);
    struct Case {
        int position;
        float gamma;
        BOOL enabled;
        const wchar_t* label;
    };
    for (const Case& c : {Case{11, 1.1f, TRUE, L"1.1"}, Case{10, 1.0f, FALSE, L"1.0"},
                          Case{25, 2.5f, TRUE, L"2.5"}, Case{9, 0.9f, TRUE, L"0.9"}}) {
        Slide(page, IDC_GAMMA, c.position);
        float gamma = 0;
        BOOL on = !c.enabled;
        ASSERT_EQ(S_OK, image_->GetGamma(&gamma));
        ASSERT_EQ(S_OK, image_->IsGammaEnabled(&on));
        EXPECT_NEAR(c.gamma, gamma, 1e-5) << c.position;
        EXPECT_EQ(c.enabled, on) << c.position;
        EXPECT_EQ(c.label, Text(page, IDC_GAMMA_LABEL)) << c.position;
    }
    // The camera's own gamma, rounded the page's way.
    for (const Case& c : {Case{15, 1.5f, TRUE, L"1.5"}, Case{9, 0.96f, TRUE, L"1.0"},
                          Case{11, 1.1f, TRUE, L"1.1"}}) {
        ASSERT_EQ(S_OK, image_->SetGamma(c.gamma));
        Refresh(page);
        EXPECT_EQ(c.position, Position(page, IDC_GAMMA)) << c.gamma;
        EXPECT_EQ(c.label, Text(page, IDC_GAMMA_LABEL)) << c.gamma;
    }
}

TEST_F(CameraPages, ContrastSliderKeepsTheValueWhateverTheEffectWas) {
    ASSERT_TRUE(camera_);
    HWND page = Open();
    ASSERT_TRUE(page);
    for (BOOL effectBefore : {FALSE, TRUE}) {
        ASSERT_EQ(S_OK, image_->SetContrast(20));
        ASSERT_EQ(S_OK, image_->EnableContrast(effectBefore));
        Slide(page, IDC_CONTRAST, -5);
        SHORT contrast = 0;
        BOOL on = FALSE;
        ASSERT_EQ(S_OK, image_->GetContrast(&contrast));
        ASSERT_EQ(S_OK, image_->IsContrastEnabled(&on));
        EXPECT_EQ(-5, contrast) << "effect before " << effectBefore;
        EXPECT_TRUE(on) << "effect before " << effectBefore;
        EXPECT_EQ(L"-5", Text(page, IDC_CONTRAST_LABEL));
        EXPECT_EQ(-5, static_cast<SHORT>(Position(page, IDC_CONTRAST)));

        Slide(page, IDC_CONTRAST, 0);
        ASSERT_EQ(S_OK, image_->GetContrast(&contrast));
        ASSERT_EQ(S_OK, image_->IsContrastEnabled(&on));
        EXPECT_EQ(0, contrast);
        EXPECT_FALSE(on);
        EXPECT_EQ(L"0", Text(page, IDC_CONTRAST_LABEL));
    }
}

TEST_F(CameraPages, CheckBoxesSwitchTheEffects) {
    ASSERT_TRUE(camera_);
    struct Box {
        int id;
        bool colourOnly;
        HRESULT (*set)(IImageProcessFunction*, BOOL);
        HRESULT (*get)(IImageProcessFunction*, BOOL*);
    };
    const Box boxes[] = {
        {IDC_FLIP_HORIZONTAL, false,
         [](IImageProcessFunction* f, BOOL on) { return f->SetFlip(0, on); },
         [](IImageProcessFunction* f, BOOL* on) { return f->GetFlip(0, on); }},
        {IDC_FLIP_VERTICAL, false,
         [](IImageProcessFunction* f, BOOL on) { return f->SetFlip(1, on); },
         [](IImageProcessFunction* f, BOOL* on) { return f->GetFlip(1, on); }},
        {IDC_NEGATIVE, false, [](IImageProcessFunction* f, BOOL on) { return f->SetNegative(on); },
         [](IImageProcessFunction* f, BOOL* on) { return f->GetNegative(on); }},
        {IDC_GREY_OUTPUT, true,
         [](IImageProcessFunction* f, BOOL on) { return f->SetGreyOutput(on); },
         [](IImageProcessFunction* f, BOOL* on) { return f->GetGreyOutput(on); }},
        {IDC_SATURATION_ON, true,
         [](IImageProcessFunction* f, BOOL on) { return f->EnableSaturation(on); },
         [](IImageProcessFunction* f, BOOL* on) { return f->IsSaturationEnabled(on); }},
    };
    for (const Box& b : boxes) {
        if (!b.colourOnly || !mono_) {
            ASSERT_EQ(S_OK, b.set(image_.Get(), FALSE)) << b.id;
        }
    }
    HWND page = Open();
    ASSERT_TRUE(page);
    for (const Box& b : boxes) {
        if (b.colourOnly && mono_) continue;
        for (bool expected : {true, false}) {
            Click(page, b.id);
            BOOL on = !expected;
            ASSERT_EQ(S_OK, b.get(image_.Get(), &on)) << b.id;
            EXPECT_EQ(expected, on != FALSE) << b.id;
            EXPECT_EQ(expected, Checked(page, b.id)) << b.id;
        }
    }
    if (!mono_) {
        // The saturation slider is usable only while saturation is on.
        Click(page, IDC_SATURATION_ON);
        EXPECT_TRUE(Enabled(page, IDC_SATURATION));
        Slide(page, IDC_SATURATION, 77);
        BYTE saturation = 0;
        ASSERT_EQ(S_OK, image_->GetSaturation(&saturation));
        EXPECT_EQ(77, saturation);
        EXPECT_EQ(L"77", Text(page, IDC_SATURATION_LABEL));
        Click(page, IDC_SATURATION_ON);
        EXPECT_FALSE(Enabled(page, IDC_SATURATION));
    }
}

// Colour cameras only.
using ColourPages = FilterPages;

// The thumb stands where the trackbar's position is from the first paint,
// also when the range changed under a position the trackbar kept (contrast 0
// in the default range 0..100, then in -127..127).
TEST_F(ColourPages, ContrastThumbStandsAtItsPositionOnFirstOpen) {
    for (SHORT contrast : {SHORT{0}, SHORT{-5}}) {
        ASSERT_EQ(S_OK, image_->EnableContrast(contrast != 0));
        ASSERT_EQ(S_OK, image_->SetContrast(contrast));
        HWND page = Open();
        ASSERT_TRUE(page);
        HWND bar = GetDlgItem(page, IDC_CONTRAST);
        const int position = static_cast<int>(static_cast<SHORT>(Position(page, IDC_CONTRAST)));
        EXPECT_EQ(contrast, position);
        const auto low = static_cast<int>(SendMessageW(bar, TBM_GETRANGEMIN, 0, 0));
        const auto high = static_cast<int>(SendMessageW(bar, TBM_GETRANGEMAX, 0, 0));
        ASSERT_LT(low, high);
        RECT channel = {}, thumb = {};
        SendMessageW(bar, TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(&channel));
        SendMessageW(bar, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
        const int thumbWidth = thumb.right - thumb.left;
        ASSERT_GT(thumbWidth, 0);
        // The thumb's centre runs along the channel less half a thumb at each end.
        const double travel = channel.right - channel.left - thumbWidth;
        const double expected =
            channel.left + thumbWidth / 2.0 + travel * (position - low) / (high - low);
        const double centre = (thumb.left + thumb.right) / 2.0;
        EXPECT_NEAR(expected, centre, thumbWidth / 2.0 + 1)
            << "contrast " << contrast << ": channel " << channel.left << ".." << channel.right
            << ", thumb " << thumb.left << ".." << thumb.right;
        EXPECT_EQ(S_OK, frame_.Close());
    }
}

TEST_F(ColourPages, GainSlidersSendAllThreeGains) {
    ASSERT_TRUE(camera_ && !mono_);
    ASSERT_EQ(S_OK, image_->SetColorGains(caps_.redGain.minimum, caps_.greenGain.minimum,
                                          caps_.blueGain.minimum));
    HWND page = Open();
    ASSERT_TRUE(page);
    const int red = caps_.redGain.minimum + 7, blue = caps_.blueGain.maximum - 2;
    Slide(page, IDC_RED_GAIN, red);
    Slide(page, IDC_BLUE_GAIN, blue);
    EXPECT_EQ((std::vector<int>{red, caps_.greenGain.minimum, blue}), CameraGains());
    EXPECT_EQ(std::to_wstring(red), Text(page, IDC_RED_GAIN_LABEL));
    EXPECT_EQ(std::to_wstring(blue), Text(page, IDC_BLUE_GAIN_LABEL));
}

TEST_F(CameraPages, SpeedLevelAndRelativeFrameRate) {
    ASSERT_TRUE(camera_);
    ASSERT_EQ(S_OK, image_->SetSpeedLevel(1));
    HWND page = Open();
    ASSERT_TRUE(page);
    EXPECT_EQ((std::vector<std::wstring>{L"High", L"Low"}), Items(page, IDC_SPEED_LEVEL));
    EXPECT_EQ(0, SendDlgItemMessageW(page, IDC_SPEED_LEVEL, CB_GETCURSEL, 0, 0));
    int level = 0;
    Pick(page, IDC_SPEED_LEVEL, 1);
    ASSERT_EQ(S_OK, image_->GetSpeedLevel(&level));
    EXPECT_EQ(2, level);
    Pick(page, IDC_SPEED_LEVEL, 0);
    ASSERT_EQ(S_OK, image_->GetSpeedLevel(&level));
    EXPECT_EQ(1, level);

    for (auto [position, value] : {std::pair{1000, 1.0f}, {0, 0.0f}, {500, 0.5f}}) {
        Slide(page, IDC_FRAME_RATE, position);
        float rate = -1;
        ASSERT_EQ(S_OK, image_->GetFrameRate(&rate));
        EXPECT_NEAR(value, rate, 0.002) << position;
        Refresh(page);
        EXPECT_NEAR(position, Position(page, IDC_FRAME_RATE), 1) << position;
    }
}

TEST_F(ColourPages, WhiteBalanceMovesTheGainSlidersWhileThePageIsShown) {
    ASSERT_TRUE(camera_ && !mono_);
    // Far from balanced, so that the balance has to move the gains.
    ASSERT_EQ(S_OK, image_->SetColorGains(caps_.redGain.maximum, caps_.greenGain.minimum,
                                          caps_.blueGain.minimum));
    RunGraph();
    HWND page = Open();
    ASSERT_TRUE(page);
    const std::vector<int> before = Gains(page);
    Click(page, IDC_WHITE_BALANCE);
    // The sliders follow the camera on their own, with no refresh.
    EXPECT_TRUE(qztest::WaitFor(
        [&] {
            const std::vector<int> shown = Gains(page);
            return shown != before && shown == CameraGains();
        },
        20000))
        << "the sliders stayed at " << before[0] << "," << before[1] << "," << before[2];

    // Hidden, the page stops reading the gains back.
    Show(1, IDD_EXPOSURE_PAGE);
    EXPECT_FALSE(IsWindowVisible(page));
    if (control_) control_->Stop();
    const std::vector<int> hidden = Gains(page);
    std::vector<int> other = {caps_.redGain.minimum + 1, caps_.greenGain.minimum + 2,
                              caps_.blueGain.minimum + 3};
    if (other == hidden) other[0] += 1;
    ASSERT_EQ(S_OK, image_->SetColorGains(static_cast<BYTE>(other[0]), static_cast<BYTE>(other[1]),
                                          static_cast<BYTE>(other[2])));
    WaitOutReadBack();
    EXPECT_EQ(hidden, Gains(page));
    // Shown again, it follows again.
    Show(0, IDD_IMAGE_PROCESS_PAGE);
    EXPECT_TRUE(qztest::WaitFor([&] { return Gains(page) == other; }, 10000));
}

// ---- the exposure page ------------------------------------------------------------------

TEST_F(CameraPages, ExposurePageSendsTimeTargetAndMonoGain) {
    ASSERT_TRUE(camera_);
    ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(FALSE));
    ASSERT_TRUE(Open());
    HWND page = Show(1, IDD_EXPOSURE_PAGE);
    ASSERT_TRUE(page);
    const int lo = caps_.exposureTime.minimum, hi = caps_.exposureTime.maximum;
    EXPECT_EQ(lo, SendDlgItemMessageW(page, IDC_EXPOSURE_TIME, TBM_GETRANGEMIN, 0, 0));
    EXPECT_EQ(hi, SendDlgItemMessageW(page, IDC_EXPOSURE_TIME, TBM_GETRANGEMAX, 0, 0));
    // The 5-megapixel model goes beyond 32767: unsigned 16-bit values both ways.
    for (int t : {hi, lo, hi - 1234, (lo + hi) / 2}) {
        Slide(page, IDC_EXPOSURE_TIME, t);
        EXPECT_EQ(t, CameraExposure());
        EXPECT_EQ(std::to_wstring(t), Text(page, IDC_EXPOSURE_TIME_LABEL));
    }
    for (int t : {hi - 7, lo + 7}) {
        ASSERT_EQ(S_OK, exposure_->SetExposureTime(static_cast<USHORT>(t)));
        Refresh(page);
        EXPECT_EQ(t, Position(page, IDC_EXPOSURE_TIME));
        EXPECT_EQ(std::to_wstring(t), Text(page, IDC_EXPOSURE_TIME_LABEL));
    }

    const int target = caps_.aeTarget.minimum + 11;
    Slide(page, IDC_AE_TARGET, target);
    BYTE value = 0;
    ASSERT_EQ(S_OK, exposure_->GetAutoExposureTarget(&value));
    EXPECT_EQ(target, value);
    EXPECT_EQ(std::to_wstring(target), Text(page, IDC_AE_TARGET_LABEL));

    // Only a monochrome camera has a gain of its own here.
    EXPECT_EQ(mono_, Enabled(page, IDC_MONO_GAIN));
    EXPECT_EQ(mono_, Enabled(page, IDC_MONO_GAIN_LABEL));
    if (mono_) {
        const int gain = caps_.monoGain.minimum + 3;
        Slide(page, IDC_MONO_GAIN, gain);
        ASSERT_EQ(S_OK, exposure_->GetMonoGain(&value));
        EXPECT_EQ(gain, value);
        EXPECT_EQ(std::to_wstring(gain), Text(page, IDC_MONO_GAIN_LABEL));
    } else {
        // Gain 0, as far to the left as the trackbar's range lets the thumb go.
        EXPECT_EQ(caps_.monoGain.minimum, Position(page, IDC_MONO_GAIN));
        EXPECT_EQ(L"0", Text(page, IDC_MONO_GAIN_LABEL));
    }
}

TEST_F(CameraPages, AutoExposureReadBackRunsWhileOnAndShownOrRefreshed) {
    ASSERT_TRUE(camera_);
    ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(FALSE));
    ASSERT_TRUE(Open());
    HWND page = Show(1, IDD_EXPOSURE_PAGE);
    ASSERT_TRUE(page);
    EXPECT_FALSE(Checked(page, IDC_AUTO_EXPOSURE));
    EXPECT_TRUE(Enabled(page, IDC_EXPOSURE_TIME));
    const int lo = caps_.exposureTime.minimum;
    auto shows = [&](int t) {
        return qztest::WaitFor([&] { return Position(page, IDC_EXPOSURE_TIME) == t; }, 10000);
    };

    Click(page, IDC_AUTO_EXPOSURE);
    BOOL on = FALSE;
    ASSERT_EQ(S_OK, exposure_->IsAutoExposureEnabled(&on));
    EXPECT_TRUE(on);
    EXPECT_FALSE(Enabled(page, IDC_EXPOSURE_TIME));
    EXPECT_TRUE(Enabled(page, IDC_EXPOSURE_TIME_LABEL));
    ASSERT_EQ(S_OK, exposure_->SetExposureTime(static_cast<USHORT>(lo + 101)));
    EXPECT_TRUE(shows(lo + 101));
    EXPECT_EQ(std::to_wstring(lo + 101), Text(page, IDC_EXPOSURE_TIME_LABEL));

    // Another tab: this page stops reading back.
    Show(0, IDD_IMAGE_PROCESS_PAGE);
    ASSERT_EQ(S_OK, exposure_->SetExposureTime(static_cast<USHORT>(lo + 202)));
    WaitOutReadBack();
    EXPECT_EQ(lo + 101, Position(page, IDC_EXPOSURE_TIME));
    // A refresh finds automatic exposure on and starts it again, hidden or not.
    Refresh(page);
    EXPECT_EQ(lo + 202, Position(page, IDC_EXPOSURE_TIME));
    ASSERT_EQ(S_OK, exposure_->SetExposureTime(static_cast<USHORT>(lo + 303)));
    EXPECT_TRUE(shows(lo + 303));

    // Unticked: the slider is the user's again and the read-back stops.
    Show(1, IDD_EXPOSURE_PAGE);
    Click(page, IDC_AUTO_EXPOSURE);
    ASSERT_EQ(S_OK, exposure_->IsAutoExposureEnabled(&on));
    EXPECT_FALSE(on);
    EXPECT_TRUE(Enabled(page, IDC_EXPOSURE_TIME));
    ASSERT_EQ(S_OK, exposure_->SetExposureTime(static_cast<USHORT>(lo + 404)));
    WaitOutReadBack();
    EXPECT_EQ(lo + 303, Position(page, IDC_EXPOSURE_TIME));
}

TEST_F(CameraPages, AutoExposureWithFramesMovesTheSlider) {
    ASSERT_TRUE(camera_);
    // Far too long for the emulated scene, so the regulation has to act.
    ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(FALSE));
    const USHORT start = static_cast<USHORT>(caps_.exposureTime.maximum / 4);
    ASSERT_EQ(S_OK, exposure_->SetExposureTime(start));
    RunGraph();
    ASSERT_TRUE(Open());
    HWND page = Show(1, IDD_EXPOSURE_PAGE);
    ASSERT_TRUE(page);
    Click(page, IDC_AUTO_EXPOSURE);
    EXPECT_TRUE(qztest::WaitFor(
        [&] {
            const int shown = Position(page, IDC_EXPOSURE_TIME);
            return shown != start && shown == CameraExposure();
        },
        20000))
        << "exposure stayed at " << Position(page, IDC_EXPOSURE_TIME);
    Click(page, IDC_AUTO_EXPOSURE);
}

// ---- the output mode page -----------------------------------------------------------------

TEST_F(CameraPages, OutputModeOffersContinuousOnlyAndKeepsTheTriggerControlsHidden) {
    ASSERT_TRUE(camera_);
    ASSERT_TRUE(Open());
    HWND page = Show(2, IDD_OUTPUT_MODE_PAGE);
    ASSERT_TRUE(page);
    EXPECT_EQ((std::vector<std::wstring>{L"连续采集"}), Items(page, IDC_ACQUISITION_MODE));
    EXPECT_EQ(0, SendDlgItemMessageW(page, IDC_ACQUISITION_MODE, CB_GETCURSEL, 0, 0));
    Pick(page, IDC_ACQUISITION_MODE, 0);
    int mode = -1;
    ASSERT_EQ(S_OK, output_->GetAcquisitionMode(&mode));
    EXPECT_EQ(0, mode);
    EXPECT_FALSE(Enabled(page, IDC_TRIGGER_ONCE));
    EXPECT_FALSE(Enabled(page, IDC_FRAMES_PER_TRIGGER));

    // A camera in triggered mode: nothing of the list is selected.
    ASSERT_EQ(S_OK, output_->SetAcquisitionMode(1));
    Refresh(page);
    EXPECT_EQ(CB_ERR, SendDlgItemMessageW(page, IDC_ACQUISITION_MODE, CB_GETCURSEL, 0, 0));
    for (int id : {IDC_TRIGGER_ONCE, IDC_FRAMES_PER_TRIGGER, IDC_FRAMES_PER_TRIGGER_SPIN})
        EXPECT_FALSE(Visible(page, id)) << id;
    ASSERT_EQ(S_OK, output_->SetAcquisitionMode(0));

    // The hidden frame count follows the camera and is sent back to it.
    int lo = -1, hi = -1;
    SendDlgItemMessageW(page, IDC_FRAMES_PER_TRIGGER_SPIN, UDM_GETRANGE32,
                        reinterpret_cast<WPARAM>(&lo), reinterpret_cast<LPARAM>(&hi));
    EXPECT_EQ(static_cast<int>(caps_.framesPerTrigger.minimum), lo);
    EXPECT_EQ(static_cast<int>(caps_.framesPerTrigger.maximum), hi);
    ASSERT_EQ(S_OK, output_->SetFramesPerTrigger(5));
    Refresh(page);
    EXPECT_EQ(L"5", Text(page, IDC_FRAMES_PER_TRIGGER));
    EXPECT_EQ(5, SendDlgItemMessageW(page, IDC_FRAMES_PER_TRIGGER_SPIN, UDM_GETPOS32, 0, 0));
    // A count above the range is cut to its top when the edit loses the focus.
    SetDlgItemTextW(page, IDC_FRAMES_PER_TRIGGER, std::to_wstring(hi + 45).c_str());
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDC_FRAMES_PER_TRIGGER, EN_KILLFOCUS),
                 reinterpret_cast<LPARAM>(GetDlgItem(page, IDC_FRAMES_PER_TRIGGER)));
    EXPECT_EQ(std::to_wstring(hi), Text(page, IDC_FRAMES_PER_TRIGGER));
    int count = -1;
    ASSERT_EQ(S_OK, output_->GetFramesPerTrigger(&count));
    EXPECT_EQ(hi, count);
    ASSERT_EQ(S_OK, output_->SetFramesPerTrigger(0));
}

// ---- the keyboard ---------------------------------------------------------------------------

// The window that has the keyboard focus on the window's thread.
HWND FocusOn(HWND window) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
    return info.hwndFocus;
}

// A key pressed on the focused control: the frame's message loop takes it
// through its dialog navigation. Waits until the focus moved or, for keys
// that need not move it, until the key was handled.
HWND Press(HWND frame, WPARAM key) {
    HWND before = FocusOn(frame);
    PostMessageW(before, WM_KEYDOWN, key, 1);
    PostMessageW(before, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
    qztest::WaitFor([&] { return FocusOn(frame) != before; }, 2000);
    return FocusOn(frame);
}

TEST_F(FilterPages, TabReachesTheBarAndTheArrowsMoveBetweenTheSets) {
    HWND page = Open();
    ASSERT_TRUE(page);
    HWND frame = frame_.Frame();
    HWND bar = Bar();
    ASSERT_TRUE(bar);
    // The page's first control that takes the focus, as a click would give it.
    HWND first = GetNextDlgTabItem(page, nullptr, FALSE);
    ASSERT_TRUE(first);
    SendMessageW(frame, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(first), TRUE);
    ASSERT_TRUE(qztest::WaitFor([&] { return FocusOn(frame) == first; }, 2000));

    std::vector<int> reached;  // bar controls, in the order Tab reaches them
    HWND radio = nullptr;
    for (int i = 0; i < 60 && reached.size() < 3; ++i) {
        HWND now = Press(frame, VK_TAB);
        if (!now || GetParent(now) != bar) continue;
        const int id = GetDlgCtrlID(now);
        if (std::find(reached.begin(), reached.end(), id) != reached.end()) break;
        reached.push_back(id);
        if (id >= IDC_SET_A && id <= IDC_SET_D) radio = now;
    }
    ASSERT_EQ(3u, reached.size()) << qztest::DumpTree(frame);
    ASSERT_TRUE(radio) << "the sets are not reached";
    EXPECT_NE(reached.end(), std::find(reached.begin(), reached.end(), IDC_SET_SAVE));
    EXPECT_NE(reached.end(), std::find(reached.begin(), reached.end(), IDC_SET_DEFAULTS));
    // Tab goes on from the bar to the page again.
    for (int i = 0; i < 3 && GetParent(FocusOn(frame)) == bar; ++i) Press(frame, VK_TAB);
    EXPECT_NE(bar, GetParent(FocusOn(frame)));

    // The arrows move between A and D and check the set they land on, as a
    // click does; they stay among the four.
    SendMessageW(frame, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(bar, IDC_SET_B)), TRUE);
    ASSERT_TRUE(qztest::WaitFor([&] { return FocusOn(frame) == GetDlgItem(bar, IDC_SET_B); }, 2000));
    struct Step {
        WPARAM key;
        int lands;
    };
    for (const Step& step : {Step{VK_RIGHT, IDC_SET_C}, Step{VK_DOWN, IDC_SET_D},
                             Step{VK_RIGHT, IDC_SET_A}, Step{VK_LEFT, IDC_SET_D},
                             Step{VK_UP, IDC_SET_C}}) {
        HWND now = Press(frame, step.key);
        EXPECT_EQ(step.lands, GetDlgCtrlID(now)) << "key " << step.key;
        EXPECT_TRUE(qztest::WaitFor([&] { return Checked(bar, step.lands); }, 2000))
            << "key " << step.key;
        for (int id = IDC_SET_A; id <= IDC_SET_D; ++id) {
            if (id != step.lands) {
                EXPECT_FALSE(Checked(bar, id)) << id;
            }
        }
        if (camera_) {
            int index = -1;
            EXPECT_TRUE(qztest::WaitFor([&] {
                return capability_->GetParameterSetIndex(&index) == S_OK &&
                       index == step.lands - IDC_SET_A;
            }, 2000)) << "the set was not loaded: " << index;
        }
    }
}

// ---- the parameter-set bar ------------------------------------------------------------------

TEST_F(CameraPages, BarChecksTheCurrentSet) {
    ASSERT_TRUE(camera_);
    struct Case {
        int load;  // 0..3, or -1 for the defaults
        std::vector<bool> checked;
    };
    for (const Case& c :
         {Case{2, {false, false, true, false}}, Case{-1, {false, false, false, false}},
          Case{0, {true, false, false, false}}}) {
        ASSERT_EQ(S_OK, c.load < 0 ? capability_->LoadDefaultParameters()
                                   : capability_->LoadParameterSet(c.load));
        ASSERT_TRUE(Open());
        EXPECT_EQ(c.checked, SetButtons()) << c.load;
        EXPECT_EQ(S_OK, frame_.Close());
    }
}

TEST_F(CameraPages, LoadingASetRefreshesEveryOpenFilterPage) {
    ASSERT_TRUE(camera_);
    const int lo = caps_.exposureTime.minimum;
    const auto target = static_cast<BYTE>(caps_.aeTarget.minimum + 30);
    ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(FALSE));
    ASSERT_EQ(S_OK, image_->SetGamma(1.5f));
    ASSERT_EQ(S_OK, image_->EnableGamma(TRUE));
    ASSERT_EQ(S_OK, image_->SetNegative(TRUE));
    ASSERT_EQ(S_OK, exposure_->SetExposureTime(static_cast<USHORT>(lo + 55)));
    ASSERT_EQ(S_OK, exposure_->SetAutoExposureTarget(target));
    ASSERT_EQ(S_OK, capability_->SaveParameterSet(1));
    // The camera somewhere else.
    ASSERT_EQ(S_OK, image_->SetGamma(2.0f));
    ASSERT_EQ(S_OK, image_->SetNegative(FALSE));
    ASSERT_EQ(S_OK, exposure_->SetExposureTime(static_cast<USHORT>(lo + 66)));
    ASSERT_EQ(S_OK, exposure_->SetAutoExposureTarget(static_cast<BYTE>(target + 20)));
    ASSERT_EQ(S_OK, capability_->LoadParameterSet(0));

    ASSERT_TRUE(Open());
    HWND imagePage = frame_.Page(IDD_IMAGE_PROCESS_PAGE);
    HWND exposurePage = Show(1, IDD_EXPOSURE_PAGE);
    HWND outputPage = Show(2, IDD_OUTPUT_MODE_PAGE);
    ASSERT_TRUE(imagePage && exposurePage && outputPage);
    // Not part of a set: the output page shows what it reads again.
    ASSERT_EQ(S_OK, output_->SetFramesPerTrigger(9));

    Click(Bar(), IDC_SET_B);
    EXPECT_EQ((std::vector<bool>{false, true, false, false}), SetButtons());
    int index = -1;
    ASSERT_EQ(S_OK, capability_->GetParameterSetIndex(&index));
    EXPECT_EQ(1, index);
    EXPECT_EQ(15, Position(imagePage, IDC_GAMMA));
    EXPECT_TRUE(Checked(imagePage, IDC_NEGATIVE));
    EXPECT_EQ(lo + 55, Position(exposurePage, IDC_EXPOSURE_TIME));
    EXPECT_EQ(target, Position(exposurePage, IDC_AE_TARGET));
    EXPECT_EQ(L"9", Text(outputPage, IDC_FRAMES_PER_TRIGGER));

    // The checked set again loads it again.
    ASSERT_EQ(S_OK, image_->SetGamma(2.0f));
    Click(Bar(), IDC_SET_B);
    float gamma = 0;
    ASSERT_EQ(S_OK, image_->GetGamma(&gamma));
    EXPECT_FLOAT_EQ(1.5f, gamma);
    EXPECT_EQ(15, Position(imagePage, IDC_GAMMA));
    ASSERT_EQ(S_OK, output_->SetFramesPerTrigger(0));
}

TEST_F(CameraPages, RefreshFromTheBarStartsTheExposureReadBackOfAHiddenPage) {
    ASSERT_TRUE(camera_);
    const int lo = caps_.exposureTime.minimum;
    ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(TRUE));
    ASSERT_EQ(S_OK, capability_->SaveParameterSet(2));
    ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(FALSE));
    ASSERT_TRUE(Open());
    HWND page = Show(1, IDD_EXPOSURE_PAGE);
    ASSERT_TRUE(page);
    EXPECT_FALSE(Checked(page, IDC_AUTO_EXPOSURE));
    Show(0, IDD_IMAGE_PROCESS_PAGE);
    Click(Bar(), IDC_SET_C);
    EXPECT_TRUE(Checked(page, IDC_AUTO_EXPOSURE));
    EXPECT_FALSE(Enabled(page, IDC_EXPOSURE_TIME));
    ASSERT_EQ(S_OK, exposure_->SetExposureTime(static_cast<USHORT>(lo + 77)));
    EXPECT_TRUE(qztest::WaitFor([&] { return Position(page, IDC_EXPOSURE_TIME) == lo + 77; }));
    ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(FALSE));
}

TEST_F(CameraPages, SaveGoesToTheCheckedSetOnlyAndChangesNoControl) {
    ASSERT_TRUE(camera_);
    const int lo = caps_.exposureTime.minimum;
    ASSERT_EQ(S_OK, exposure_->EnableAutoExposure(FALSE));
    ASSERT_TRUE(Open());
    std::vector<HWND> pages = {frame_.Page(IDD_IMAGE_PROCESS_PAGE), Show(1, IDD_EXPOSURE_PAGE),
                               Show(2, IDD_OUTPUT_MODE_PAGE)};
    HWND bar = Bar();
    ASSERT_TRUE(bar);
    // D checked as a user sees it, without loading it.
    CheckRadioButton(bar, IDC_SET_A, IDC_SET_D, IDC_SET_D);
    ASSERT_EQ(S_OK, exposure_->SetExposureTime(static_cast<USHORT>(lo + 88)));
    std::vector<std::wstring> before;
    for (HWND p : pages) before.push_back(ControlState(p));
    Click(bar, IDC_SET_SAVE);
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(before[i], ControlState(pages[i])) << i;

    // None checked: the save is refused and no set changes.
    for (int id = IDC_SET_A; id <= IDC_SET_D; ++id)
        SendDlgItemMessageW(bar, id, BM_SETCHECK, BST_UNCHECKED, 0);
    ASSERT_EQ(S_OK, exposure_->SetExposureTime(static_cast<USHORT>(lo + 99)));
    Click(bar, IDC_SET_SAVE);
    for (int set = 0; set < 4; ++set) {
        ASSERT_EQ(S_OK, capability_->LoadParameterSet(set));
        if (set == 3) {
            EXPECT_EQ(lo + 88, CameraExposure());
        } else {
            EXPECT_NE(lo + 99, CameraExposure()) << set;
        }
    }
}

TEST_F(CameraPages, DefaultsRefreshThePagesAndKeepTheRadioButtons) {
    ASSERT_TRUE(camera_);
    ASSERT_EQ(S_OK, capability_->LoadParameterSet(1));
    HWND page = Open();
    ASSERT_TRUE(page);
    ASSERT_EQ(S_OK, image_->SetGamma(2.3f));
    Refresh(page);
    ASSERT_EQ(23, Position(page, IDC_GAMMA));
    const std::vector<bool> buttons = SetButtons();
    EXPECT_EQ((std::vector<bool>{false, true, false, false}), buttons);
    Click(Bar(), IDC_SET_DEFAULTS);
    float gamma = 0;
    ASSERT_EQ(S_OK, image_->GetGamma(&gamma));
    EXPECT_NE(2.3f, gamma);
    EXPECT_EQ(static_cast<int>(std::trunc((gamma + 0.01) * 10.0)), Position(page, IDC_GAMMA));
    EXPECT_EQ(buttons, SetButtons());
}

// ---- without a camera ------------------------------------------------------------------------

using NoCameraPages = FilterPages;

TEST_F(NoCameraPages, PagesOpenAndAFailingLoadChangesNoControl) {
    ASSERT_FALSE(camera_);
    HWND imagePage = Open();
    ASSERT_TRUE(imagePage);
    ASSERT_TRUE(Bar());
    EXPECT_EQ(L"相机设置", qztest::TextOf(frame_.Frame()));
    // No frame rate to read: the trackbar stands at 0.
    EXPECT_EQ(0, Position(imagePage, IDC_FRAME_RATE));
    std::vector<HWND> pages = {imagePage, Show(1, IDD_EXPOSURE_PAGE),
                               Show(2, IDD_OUTPUT_MODE_PAGE)};
    std::vector<std::wstring> before;
    for (HWND p : pages) before.push_back(ControlState(p));
    Click(Bar(), IDC_SET_B);
    Click(Bar(), IDC_SET_DEFAULTS);
    Click(Bar(), IDC_SET_SAVE);
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(before[i], ControlState(pages[i])) << i;
}

// ---- the pages as objects, outside a frame ---------------------------------------------------

// A page site that answers what a page may ask.
class TestSite : public IPropertyPageSite {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
            *ppv = static_cast<IPropertyPageSite*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&refs));
    }
    STDMETHODIMP_(ULONG) Release() override {
        return static_cast<ULONG>(InterlockedDecrement(&refs));
    }
    STDMETHODIMP OnStatusChange(DWORD flags) override {
        statusChanges |= flags;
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
    STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }
    LONG refs = 0;
    DWORD statusChanges = 0;
};

// An object that answers one of the filter's interfaces and nothing else.
class OnlyOne : public IUnknown {
  public:
    OnlyOne(IUnknown* inner, REFIID iid) : inner_(inner), iid_(iid) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = this;
            return S_OK;
        }
        if (riid == iid_) return inner_->QueryInterface(riid, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

  private:
    IUnknown* inner_;
    IID iid_;
};

struct PageKind {
    CLSID clsid;
    IID filterInterface;
    const wchar_t* title;
    int dialogId;
};
const PageKind kPages[] = {
    {{0xc3dccbe7, 0x85ae, 0x47e5, {0xb0, 0xc8, 0x82, 0x92, 0x2b, 0x15, 0x78, 0x41}},
     IID_IImageProcessFunction,
     L"图像处理",
     IDD_IMAGE_PROCESS_PAGE},
    {{0x9e23c4da, 0xc740, 0x4ae3, {0xa4, 0x0e, 0xae, 0x56, 0x9e, 0x7c, 0x34, 0x92}},
     IID_IExposureFunction,
     L"曝光设置",
     IDD_EXPOSURE_PAGE},
    {{0x483786e4, 0xd492, 0x4bb1, {0x9f, 0xdd, 0xe3, 0x19, 0x41, 0xa9, 0xd9, 0xb1}},
     IID_IOutputModeFunction,
     L"输出模式",
     IDD_OUTPUT_MODE_PAGE},
};

// The filter's reference count, told by one more reference.
ULONG Refs(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

class PageObjects : public FilterPages {};

TEST_F(PageObjects, EachPageWorksThroughIPropertyPageAndLetsGoOfTheFilter) {
    // A host window of its own without a tab control: the page goes in, the
    // window keeps its caption and its buttons, and no bar is planted.
    HWND host = CreateWindowExW(0, L"Static", L"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 600,
                                600, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(host);
    HWND area = CreateWindowExW(WS_EX_CONTROLPARENT, L"Static", L"", WS_CHILD | WS_VISIBLE, 10, 10,
                                400, 480, host, nullptr, nullptr, nullptr);
    HWND ok = CreateWindowExW(0, L"Button", L"OK", WS_CHILD | WS_VISIBLE, 10, 500, 80, 24, host,
                              reinterpret_cast<HMENU>(IDOK), nullptr, nullptr);
    ASSERT_TRUE(area && ok);
    const ULONG filterRefs = Refs(filter_.Get());
    for (const PageKind& kind : kPages) {
        SCOPED_TRACE(kind.dialogId);
        Com<IPropertyPage> page;
        ASSERT_EQ(S_OK, CoCreateInstance(kind.clsid, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IPropertyPage, page.OutVoid()));
        PROPPAGEINFO info = {};
        ASSERT_EQ(S_OK, page->GetPageInfo(&info));
        EXPECT_STREQ(kind.title, info.pszTitle);
        EXPECT_GT(info.size.cx, 0);
        EXPECT_GT(info.size.cy, 0);
        CoTaskMemFree(info.pszTitle);

        TestSite site;
        ASSERT_EQ(S_OK, page->SetPageSite(&site));
        IUnknown* objects[] = {filter_.Get()};
        ASSERT_EQ(S_OK, page->SetObjects(1, objects));
        EXPECT_GT(Refs(filter_.Get()), filterRefs);
        RECT rect = {0, 0, 400, 480};
        ASSERT_EQ(S_OK, page->Activate(area, &rect, FALSE));
        ASSERT_EQ(S_OK, page->Show(SW_SHOW));
        HWND dialog = GetDlgItem(area, kind.dialogId);
        ASSERT_TRUE(dialog) << qztest::DumpTree(host);
        EXPECT_TRUE(IsWindowVisible(dialog));
        EXPECT_EQ(nullptr, GetDlgItem(host, kBar));
        EXPECT_TRUE(IsWindowVisible(ok));
        EXPECT_EQ(L"host", qztest::TextOf(host));

        // A change goes to the camera at once; the page never becomes dirty.
        if (kind.dialogId == IDD_IMAGE_PROCESS_PAGE) Click(dialog, IDC_NEGATIVE);
        if (kind.dialogId == IDD_EXPOSURE_PAGE) Slide(dialog, IDC_AE_TARGET, 100);
        if (kind.dialogId == IDD_OUTPUT_MODE_PAGE) Pick(dialog, IDC_ACQUISITION_MODE, 0);
        EXPECT_EQ(S_FALSE, page->IsPageDirty());
        EXPECT_EQ(S_OK, page->Apply());
        EXPECT_EQ(0u, site.statusChanges);
        if (kind.dialogId == IDD_IMAGE_PROCESS_PAGE) Click(dialog, IDC_NEGATIVE);

        EXPECT_EQ(S_OK, page->Show(SW_HIDE));
        EXPECT_EQ(S_OK, page->Deactivate());
        EXPECT_EQ(nullptr, GetDlgItem(area, kind.dialogId));
        EXPECT_EQ(S_OK, page->SetObjects(0, nullptr));
        EXPECT_EQ(filterRefs, Refs(filter_.Get()));
        EXPECT_EQ(E_UNEXPECTED, page->SetObjects(0, nullptr));
        EXPECT_EQ(S_OK, page->SetPageSite(nullptr));
        EXPECT_EQ(0, site.refs);
        EXPECT_EQ(0u, page.Detach()->Release());
    }
    DestroyWindow(host);
}

TEST_F(PageObjects, AnObjectWithoutThePagesInterfacesIsRefusedAndNotHeld) {
    auto pin = qztest::FindPinByDirection(filter_.Get(), PINDIR_OUTPUT);
    ASSERT_TRUE(pin);
    const ULONG filterRefs = Refs(filter_.Get());
    for (const PageKind& kind : kPages) {
        SCOPED_TRACE(kind.dialogId);
        Com<IPropertyPage> page;
        ASSERT_EQ(S_OK, CoCreateInstance(kind.clsid, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IPropertyPage, page.OutVoid()));
        // The pin has the capability interface but not the filter's.
        IUnknown* pinObject[] = {pin.Get()};
        EXPECT_EQ(E_NOINTERFACE, page->SetObjects(1, pinObject));
        // The filter's interface but no capability interface.
        OnlyOne only(filter_.Get(), kind.filterInterface);
        IUnknown* partial[] = {&only};
        EXPECT_EQ(E_NOINTERFACE, page->SetObjects(1, partial));
        EXPECT_EQ(filterRefs, Refs(filter_.Get()));
        RECT rect = {0, 0, 100, 100};
        EXPECT_EQ(E_UNEXPECTED, page->Activate(GetDesktopWindow(), &rect, FALSE));
        EXPECT_EQ(E_POINTER, page->SetObjects(1, nullptr));
        EXPECT_EQ(0u, page.Detach()->Release());
    }
}

TEST(ModuleUnload, AllowedOnceEveryFrameAndPageIsGone) {
    ASSERT_TRUE(qztest::JoinPageDesktop());
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    Com<IBaseFilter> filter;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QZUSBCameraFilter, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IBaseFilter, filter.OutVoid()));
    HMODULE module = GetModuleHandleW(L"QZVideoSource.dll");
    ASSERT_TRUE(module);
    auto canUnloadNow = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_TRUE(canUnloadNow);
    {
        qztest::PropertyFrame frame;
        ASSERT_TRUE(frame.OpenFor(filter.Get()));
        ASSERT_TRUE(frame.SelectTab(1));
        EXPECT_EQ(S_FALSE, canUnloadNow());
        EXPECT_EQ(S_OK, frame.Close());
    }
    EXPECT_EQ(S_FALSE, canUnloadNow());  // the filter still lives
    EXPECT_EQ(0u, filter.Detach()->Release());
    EXPECT_EQ(S_OK, canUnloadNow());
    CoUninitialize();
}

// ---- the module's resources -------------------------------------------------------------------

TEST(ModuleResources, ChineseStringsDialogsAndVersion) {
    const std::wstring path = qztest::ModulePath();
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_TRUE(module) << GetLastError();
    const std::pair<int, const wchar_t*> strings[] = {
        {107, L"图像处理"},   {108, L"曝光设置"}, {109, L"输出模式"}, {110, L"设备信息"},
        {111, L"分辨率设置"}, {112, L"相机设置"}, {113, L"连续采集"}, {114, L"软件触发"},
        {115, L"硬件触发"},   {116, L"QZ"},       {117, L"未知"},     {118, L"无设备"}};
    for (auto [id, text] : strings) {
        wchar_t loaded[64] = {};
        EXPECT_GT(LoadStringW(module, id, loaded, 64), 0) << id;
        EXPECT_STREQ(text, loaded) << id;
    }
    const WORD chinese = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
    EXPECT_TRUE(FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(107 / 16 + 1), chinese));
    for (int dialog = IDD_PARAMETER_BAR; dialog <= IDD_OUTPUT_MODE_PAGE; ++dialog)
        EXPECT_TRUE(FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(dialog), chinese))
            << dialog;
    FreeLibrary(module);

    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);
    EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
    EXPECT_NE(0u, fixed->dwFileVersionMS);
    for (auto [name, text] : {std::pair{L"ProductName", L"QZVideoSource"},
                              {L"OriginalFilename", L"QZVideoSource.dll"}}) {
        wchar_t* value = nullptr;
        const std::wstring query = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
        ASSERT_TRUE(
            VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << name;
        EXPECT_STREQ(text, value);
    }
    wchar_t* description = nullptr;
    EXPECT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\080404b0\\FileDescription",
                               reinterpret_cast<void**>(&description), &length) &&
                length > 1);
}

// ---- a host program: qzcapture props ---------------------------------------------------------

struct FoundFrame {
    HWND hwnd = nullptr;
};
BOOL CALLBACK TakeSettingsFrame(HWND hwnd, LPARAM param) {
    if (IsWindowVisible(hwnd) && qztest::TextOf(hwnd) == L"相机设置") {
        reinterpret_cast<FoundFrame*>(param)->hwnd = hwnd;
        return FALSE;
    }
    return TRUE;
}

TEST(QzcaptureProps, OpensTheFilterPagesWithTheBar) {
    ASSERT_TRUE(qztest::JoinPageDesktop());
    std::wstring command = L"\"" QZCAPTURE_PATH L"\" props";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    std::wstring desktop = qztest::PageDesktopName();
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi))
        << GetLastError();
    FoundFrame found;
    EXPECT_TRUE(qztest::WaitFor(
        [&] {
            EnumDesktopWindows(qztest::PageDesktop(), TakeSettingsFrame,
                               reinterpret_cast<LPARAM>(&found));
            return found.hwnd != nullptr;
        },
        30000));
    if (found.hwnd) {
        std::vector<HWND> tabs = qztest::FindDescendants(found.hwnd, L"SysTabControl32");
        ASSERT_EQ(1u, tabs.size());
        EXPECT_EQ(3, SendMessageW(tabs[0], TCM_GETITEMCOUNT, 0, 0));
        EXPECT_TRUE(qztest::FindDescendant(found.hwnd, IDD_IMAGE_PROCESS_PAGE, L"#32770"));
        EXPECT_TRUE(GetDlgItem(found.hwnd, kBar));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(found.hwnd, IDOK)));
        PostMessageW(found.hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    DWORD code = 1;
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(0u, code);
}

}  // namespace
