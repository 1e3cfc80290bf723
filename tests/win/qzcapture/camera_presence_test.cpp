// What qzcapture tells a user whose filter finds no camera, for each way the
// cameras can be plugged in, over a device list of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera_presence.h"

namespace {

class FakeDeviceList final : public IUsbDeviceList {
  public:
    explicit FakeDeviceList(std::vector<QzUsbDevice> devices) : devices_(std::move(devices)) {}
    std::vector<QzUsbDevice> QzDevices() override { return devices_; }

  private:
    std::vector<QzUsbDevice> devices_;
};

const wchar_t kInf[] = L"C:\\Program Files\\QZ\\QZVideoSource\\driver\\qzcamera.inf";
const wchar_t kPnputil[] =
    L"pnputil /add-driver \"C:\\Program Files\\QZ\\QZVideoSource\\driver\\qzcamera.inf\" /install";

struct Case {
    const char* what;
    std::vector<QzUsbDevice> devices;
    int exitCode;
    std::vector<std::wstring> says;
    std::vector<std::wstring> saysNot;
};

TEST(NoCameraDiagnosis, TellsTheCausesApart) {
    const QzUsbDevice unbound5mp{L"USB\\VID_515A&PID_500C", false, false};
    const QzUsbDevice winusbOnly36{L"USB\\VID_515A&PID_0036", true, false};
    const QzUsbDevice bound5mp{L"USB\\VID_515A&PID_500C", true, true};
    const Case cases[] = {
        {"nothing plugged in",
         {},
         kExitNotPluggedIn,
         {L"no camera attached", L"no QZ camera is plugged in"},
         {L"pnputil"}},
        {"not bound",
         {unbound5mp},
         kExitNotBound,
         {L"no camera attached", L"USB\\VID_515A&PID_500C", L"not bound to the WinUSB driver",
          kPnputil},
         {}},
        {"WinUSB without the interface",
         {winusbOnly36},
         kExitNotBound,
         {L"USB\\VID_515A&PID_0036", L"has not the device interface", kPnputil},
         {L"not bound"}},
        // One camera in use, another one not bound: what the user can fix first.
        {"one unbound among bound ones",
         {bound5mp, winusbOnly36},
         kExitNotBound,
         {L"USB\\VID_515A&PID_0036", kPnputil},
         {L"in use"}},
        {"bound but not opened",
         {bound5mp},
         kExitInUse,
         {L"no camera attached", L"USB\\VID_515A&PID_500C", L"in use by another program"},
         {L"pnputil"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDeviceList list(c.devices);
        const NoCameraDiagnosis d = DiagnoseNoCamera(list, kInf);
        EXPECT_EQ(c.exitCode, d.exitCode);
        for (const std::wstring& text : c.says)
            EXPECT_NE(std::wstring::npos, d.message.find(text)) << d.message.c_str();
        for (const std::wstring& text : c.saysNot)
            EXPECT_EQ(std::wstring::npos, d.message.find(text)) << d.message.c_str();
    }
}

}  // namespace
