// Cameras told apart by model and serial text, and opened by that identity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/discovery/camera_identity.h"
#include "device/discovery/model_names.h"
#include "device/discovery/open_cameras.h"
#include "device/usb/usb_backend.h"
#include "emulator/emulated_camera.h"
#include "store_test_support.h"

namespace {

using namespace qz::test;

std::u16string Serial(const CameraIdentity& id) { return std::u16string(id.serial); }

CameraIdentity Wanted(int modelIndex, const char16_t* serial, int instance) {
    CameraIdentity id;
    id.modelIndex = modelIndex;
    id.instance = instance;
    for (int c = 0; serial[c] != 0 && c < kSerialTextLength; ++c) id.serial[c] = serial[c];
    return id;
}

// Requests that read the user data, and resets, seen by one camera.
size_t Reads(size_t position) { return WireOf(*Camera(position), {0xBF}, true).size(); }

class CameraIdentityTest : public CameraTest {};

TEST_F(CameraIdentityTest, ListsModelSerialAndInstanceOfEachSupportedCamera) {
    UseCameras("500D-C#QZA0001,pid:1234,36D-M");
    std::vector<CameraIdentity> ids;
    int unopened = -1;
    EXPECT_EQ(ListCameraIdentities(&ids, &unopened), 0);
    EXPECT_EQ(unopened, 0);  // the foreign device opened; it is just not a camera
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].instance, 0);
    EXPECT_EQ(ids[0].modelIndex, 9);
    EXPECT_EQ(Serial(ids[0]), u"QZA0001");
    EXPECT_EQ(ids[1].instance, 2);
    EXPECT_EQ(ids[1].modelIndex, 2);
    EXPECT_EQ(Serial(ids[1]), u"QZEMU0003");
    EXPECT_EQ(ids[1].usbAddress, Camera(2)->UsbAddress());

    UseCameras("");
    EXPECT_EQ(ListCameraIdentities(&ids, nullptr), -1100);
    EXPECT_TRUE(ids.empty());
}

TEST_F(CameraIdentityTest, AnUnpluggedInstanceIsCountedAsUnopenedAndNeverReset) {
    UseCameras("36D-C#S1,36D-C#S2");
    Camera(0)->Unplug();
    std::vector<CameraIdentity> ids;
    int unopened = 0;
    EXPECT_EQ(ListCameraIdentities(&ids, &unopened), 0);
    // An unplugged camera is not counted by the driver at all.
    EXPECT_EQ(unopened, 0);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(Serial(ids[0]), u"S2");
    EXPECT_EQ(WireOf(*Camera(0), {}, true).size(), 0u);
}

struct OpenCase {
    const char* what;
    const char* cameras;
    int modelIndex;
    const char16_t* serial;
    int hint;
    int foundAt;        // -1: not found
    size_t otherReads;  // user-data reads of the camera not wanted
};

class OpenByIdentityTest : public CameraTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenByIdentityTest, OpensTheCameraOfThatModelAndSerial) {
    const OpenCase& c = GetParam();
    UseCameras(c.cameras);
    CameraIdentity found;
    IDevice* camera = OpenCameraByIdentity(Wanted(c.modelIndex, c.serial, c.hint), &found);
    if (c.foundAt < 0) {
        EXPECT_EQ(camera, nullptr);
    } else {
        ASSERT_NE(camera, nullptr);
        EXPECT_EQ(found.instance, c.foundAt);
        EXPECT_EQ(Serial(found), std::u16string(c.serial));
        EXPECT_EQ(camera->GetUsbAddress(), Camera(static_cast<size_t>(c.foundAt))->UsbAddress());
        camera->Release();
    }
    const size_t other = c.foundAt == 0 ? 1 : 0;
    EXPECT_EQ(Reads(other), c.otherReads);
}

const OpenCase kOpenCases[] = {
    {"where it was found: the other camera is not touched", "500D-C#A,36D-M#B", 2, u"B", 1, 1, 0},
    {"moved to another port: found after a look at the other", "36D-M#B,500D-C#A", 2, u"B", 1, 0,
     1},
    {"same serial on another model is not it", "500D-C#B,36D-M#A", 2, u"B", 0, -1, 1},
    {"absent", "500D-C#A,36D-M#C", 2, u"B", 1, -1, 1},
    {"hint beyond the attached instances", "500D-C#A,36D-M#B", 9, u"A", 7, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpenByIdentityTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Which model's camera another program has: the instances it holds refuse
// to open here. Model indexes: 1, 2 the 36D; 9, 10 the 500D.
TEST_F(CameraIdentityTest, AModelsCameraThatRefusesToOpenIsHeldElsewhere) {
    UseCameras("500D-C#A,36D-M#B,36D-C#C");
    EXPECT_EQ(HeldInstanceOfModel(9), 0);
    EXPECT_EQ(HeldInstanceOfModel(2), 0);
    // Another program opens the first 36D.
    std::unique_ptr<IUsbBackend> elsewhere = qz::emu::DefaultBus().CreateBackend();
    ASSERT_EQ(elsewhere->Open(1), kUsbOk);
    EXPECT_EQ(HeldInstanceOfModel(2), 0x0036);
    EXPECT_EQ(HeldInstanceOfModel(1), 0x0036);  // colour and mono share the product id
    EXPECT_EQ(HeldInstanceOfModel(10), 0);
    EXPECT_EQ(HeldInstanceOfModel(0), 0);   // no model
    EXPECT_EQ(HeldInstanceOfModel(42), 0);  // no such index
    // A camera this process has open is not held elsewhere.
    elsewhere->Close();
    IDevice* here = ShareCameraByIdentity(Wanted(2, u"B", 1));
    ASSERT_NE(here, nullptr);
    EXPECT_EQ(HeldInstanceOfModel(2), 0);
    UnshareCamera(here);
}

}  // namespace
