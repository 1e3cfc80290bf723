// The process's open cameras, shared by its filter instances, and the device
// path each camera is named by.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "device/discovery/model_registry.h"
#include "device/discovery/open_cameras.h"
#include "store_test_support.h"

namespace {

using namespace qz::test;

class OpenCamerasTest : public CameraTest {
  protected:
    void TearDown() override {
        EXPECT_EQ(OpenCameraShares(), 0) << "a share was left";
        CameraTest::TearDown();
    }
};

TEST_F(OpenCamerasTest, EveryWayOfOpeningACameraSharesTheOneDeviceObject) {
    UseCameras("500D-C#QZA1,36D-M#QZB2");
    IDevice* byPosition = ShareCamera(1, kOpenByPosition);
    ASSERT_NE(byPosition, nullptr);
    const u8 address = byPosition->GetUsbAddress();
    CameraIdentity wanted;
    wanted.modelIndex = 2;
    wanted.serial[0] = u'Q', wanted.serial[1] = u'Z', wanted.serial[2] = u'B',
    wanted.serial[3] = u'2';
    IDevice* byAddress = ShareCamera(address, kOpenByAddress);
    IDevice* byIdentity = ShareCameraByIdentity(wanted);
    EXPECT_EQ(byAddress, byPosition);
    EXPECT_EQ(byIdentity, byPosition);
    EXPECT_EQ(OpenCameraShares(), 3);
    // Initialised once: the stored parameters were applied by the first.
    EXPECT_EQ(WireOf(*Camera(1), {0xB9}).size(), 1u);
    // The other camera is a device object of its own.
    IDevice* other = ShareCamera(0, kOpenByPosition);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, byPosition);
    // Listing sees the cameras open here, with their identities.
    std::vector<CameraIdentity> ids;
    int unopened = -1;
    EXPECT_EQ(ListCameraIdentities(&ids, &unopened), 0);
    EXPECT_EQ(unopened, 0);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(std::u16string(ids[0].serial), u"QZA1");
    EXPECT_EQ(std::u16string(ids[1].serial), u"QZB2");
    EXPECT_EQ(ids[1].instance, 1);
    UnshareCamera(other);
    UnshareCamera(byIdentity);
    UnshareCamera(byAddress);
    // Still open for the last sharer: the driver refuses a second handle.
    EXPECT_EQ(OpenCameraDevice(1, kOpenByPosition), nullptr);
    UnshareCamera(byPosition);
    // Closed with the last share: it opens again.
    IDevice* again = OpenCameraDevice(1, kOpenByPosition);
    ASSERT_NE(again, nullptr);
    again->Release();
}

TEST_F(OpenCamerasTest, OneOwnerAtATimeStreamsACamera) {
    UseCameras("36D-C");
    IDevice* a = ShareCamera(0, kOpenByPosition);
    IDevice* b = ShareCamera(0, kOpenByPosition);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a, b);
    int first = 0, second = 0;
    EXPECT_FALSE(CameraStreamedElsewhere(a, &first));
    EXPECT_TRUE(ClaimCameraStream(a, &first));
    EXPECT_TRUE(ClaimCameraStream(a, &first));  // again by the same owner
    EXPECT_FALSE(ClaimCameraStream(b, &second));
    EXPECT_TRUE(CameraStreamedElsewhere(b, &second));
    EXPECT_FALSE(CameraStreamedElsewhere(a, &first));
    EXPECT_EQ(ClaimCameraStream(nullptr, &first), false);
    EndCameraStream(b, &second);  // not its claim: nothing
    EXPECT_TRUE(CameraStreamedElsewhere(b, &second));
    EndCameraStream(a, &first);
    EXPECT_TRUE(ClaimCameraStream(b, &second));
    EndCameraStream(b, &second);
    UnshareCamera(a);
    UnshareCamera(b);
    UnshareCamera(nullptr);
}

TEST_F(OpenCamerasTest, ConcurrentSharersEndWithOneOpenAndNoneLeft) {
    UseCameras("36D-M");
    constexpr int kThreads = 6;
    std::vector<IDevice*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                IDevice* d = ShareCamera(0, kOpenByPosition);
                if (round < 4) {
                    UnshareCamera(d);
                } else {
                    got[t] = d;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (IDevice* d : got) {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d, got[0]);
    }
    EXPECT_EQ(OpenCameraShares(), kThreads);
    for (IDevice* d : got) UnshareCamera(d);
}

TEST(CameraDevicePath, NamesTheCameraByItsIdentifiersAndSerialText) {
    const struct {
        u16 productId;
        const char16_t* serial;
        int instance;
        const char16_t* path;
    } cases[] = {
        {0x500C, u"QZEMU0001", 3,
         u"\\\\?\\usb#vid_515a&pid_500c#qzemu0001#{034c71af-50e8-46f6-a1b0-d205794026dc}"},
        {0x0036, u"SN 42/x#", 0,
         u"\\\\?\\usb#vid_515a&pid_0036#sn_42_x_#{034c71af-50e8-46f6-a1b0-d205794026dc}"},
        {0x0036, u"", 2, u"\\\\?\\usb#vid_515a&pid_0036#&2#{034c71af-50e8-46f6-a1b0-d205794026dc}"},
        {0x0036, u"", -1,
         u"\\\\?\\usb#vid_515a&pid_0036#&0#{034c71af-50e8-46f6-a1b0-d205794026dc}"},
    };
    for (const auto& c : cases) {
        CameraIdentity id;
        id.vendorId = 0x515A;
        id.productId = c.productId;
        id.instance = c.instance;
        for (int k = 0; c.serial[k] != 0; ++k) id.serial[k] = c.serial[k];
        EXPECT_EQ(CameraDevicePath(id), std::u16string(c.path));
    }
}

}  // namespace
