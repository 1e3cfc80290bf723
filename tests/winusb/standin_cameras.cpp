// The cameras of the module under test: those of QZ_EMULATED_CAMERAS (one
// 500D-C when unset) on a bus of their own, plugged into the stand-in
// winusb.dll before the first test. The program's own emulated cameras (its
// default backend, which the frame oracle opens) are other cameras of the
// same kinds, so both sides see the same image.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <vector>

#include "emulated_devices.h"
#include "win_test_support.h"

namespace {

class StandInCameras : public ::testing::Environment {
  public:
    void SetUp() override {
        // Loaded by path before anything asks for it by name: the module's
        // import of winusb.dll then finds this one.
        winusb_ = LoadLibraryW(qztest::BesidePath(L"winusb.dll").c_str());
        ASSERT_NE(nullptr, winusb_);
        ASSERT_TRUE(qzstandin::StandIn().Complete()) << "winusb.dll is not the stand-in";
        bus_.ConfigureFromEnvironment();
        for (size_t i = 0; i < bus_.Size(); ++i) {
            devices_.push_back(std::make_unique<qzstandin::EmulatedDevice>(bus_, i));
            ASSERT_NE(0u, devices_.back()->Number());
        }
    }
    void TearDown() override {
        for (const auto& d : devices_) {
            // The frames the graphs got came from this camera, over WinUSB.
            EXPECT_GT(d->Camera().FramesCompleted(), 0u) << "the module never streamed";
            const QzStandInHandles h = d->Handles();
            EXPECT_EQ(0u, h.interfaces) << "the module left a WinUSB handle open";
            EXPECT_EQ(0u, h.files) << "the module left a device handle open";
        }
        devices_.clear();
    }

  private:
    HMODULE winusb_ = nullptr;
    qz::emu::EmulatedBus bus_;
    std::vector<std::unique_ptr<qzstandin::EmulatedDevice>> devices_;
};

const auto* g_cameras = ::testing::AddGlobalTestEnvironment(new StandInCameras);

}  // namespace
