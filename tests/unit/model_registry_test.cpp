// Discovery and the model registry over emulated cameras.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "device/discovery/model_registry.h"
#include "device/usb/usb_ids.h"
#include "store_test_support.h"

namespace {

using namespace qz::test;
using qz::emu::CameraConfig;
using qz::emu::CameraKind;

struct Listed {
    int ordinal;
    u8 address;
};

struct Lister {
    std::vector<Listed> seen;
    int stopAfter = -1;  // return 0 on this call (0-based); -1 never
};

int Collect(int ordinal, u8 address, void* context) {
    auto* lister = static_cast<Lister*>(context);
    lister->seen.push_back({ordinal, address});
    return static_cast<int>(lister->seen.size()) - 1 == lister->stopAfter ? 0 : 1;
}

std::vector<Listed> ListCameras(int* result = nullptr, int stopAfter = -1) {
    Lister lister;
    lister.stopAfter = stopAfter;
    const int r = EnumerateCameras(Collect, &lister);
    if (result != nullptr) *result = r;
    return lister.seen;
}

int ModelIndex(IDevice* device) {
    int index = -1;
    EXPECT_EQ(device->GetModelIndex(&index), 0);
    return index;
}

class ModelRegistryTest : public CameraTest {};

TEST_F(ModelRegistryTest, OneMonochrome500DIsListedAndOpened) {
    UseCameras("500D-M");
    int result = 1;
    const auto listed = ListCameras(&result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].ordinal, 0);
    EXPECT_EQ(listed[0].address, Camera(0)->UsbAddress());

    IDevice* device = Open(0, kOpenByPosition);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->IsMonochrome(), 1);
    EXPECT_EQ(ModelIndex(device), 10);
    EXPECT_EQ(device->GetUsbAddress(), Camera(0)->UsbAddress());
    ASSERT_NE(device->GetModelEntry(), nullptr);
    EXPECT_EQ(device->GetModelEntry()->productId, kProductId500D);
    EXPECT_EQ(device->GetModelEntry()->vendorId, kCameraVendorId);
}

TEST_F(ModelRegistryTest, UnregisteredProductIsNeitherListedNorCounted) {
    UseCameras("pid:1234,36D-C");
    const auto listed = ListCameras();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].ordinal, 0);
    EXPECT_EQ(listed[0].address, Camera(1)->UsbAddress());

    IDevice* device = Open(0, kOpenByPosition);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetUsbAddress(), Camera(1)->UsbAddress());
    EXPECT_EQ(ModelIndex(device), 1);
    EXPECT_EQ(Open(1, kOpenByPosition), nullptr);
    // By address the unregistered camera is not opened either.
    EXPECT_EQ(Open(Camera(0)->UsbAddress(), kOpenByAddress), nullptr);
}

TEST_F(ModelRegistryTest, TwoCamerasInDriverOrder) {
    UseCameras("500D-C,36D-M");
    const auto listed = ListCameras();
    ASSERT_EQ(listed.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(listed[i].ordinal, i);
        EXPECT_EQ(listed[i].address, Camera(i)->UsbAddress());
    }
    struct Case {
        u8 key;
        int modelIndex;
        int mono;
    };
    for (const Case& c : {Case{0, 9, 0}, Case{1, 2, 1}}) {
        IDevice* device = Open(c.key, kOpenByPosition);
        ASSERT_NE(device, nullptr) << int(c.key);
        EXPECT_EQ(ModelIndex(device), c.modelIndex);
        EXPECT_EQ(device->IsMonochrome(), c.mono);
        EXPECT_EQ(device->GetUsbAddress(), Camera(c.key)->UsbAddress());
        Close(device);
    }
    EXPECT_EQ(Open(2, kOpenByPosition), nullptr);
}

TEST_F(ModelRegistryTest, ByAddress) {
    UseCameras("500D-C,36D-C,500D-M");
    struct Case {
        size_t position;
        int modelIndex;
    };
    for (const Case& c : {Case{0, 9}, Case{1, 1}, Case{2, 10}}) {
        IDevice* device = Open(Camera(c.position)->UsbAddress(), kOpenByAddress);
        ASSERT_NE(device, nullptr) << c.position;
        EXPECT_EQ(device->GetUsbAddress(), Camera(c.position)->UsbAddress());
        EXPECT_EQ(ModelIndex(device), c.modelIndex);
        Close(device);
    }
    EXPECT_EQ(Open(0, kOpenByAddress), nullptr);  // no camera has address 0
    EXPECT_EQ(Open(200, kOpenByAddress), nullptr);
}

TEST_F(ModelRegistryTest, AddressUnpluggedAfterListingOpensNothing) {
    UseCameras("500D-C,36D-C,500D-M");
    const auto listed = ListCameras();
    ASSERT_EQ(listed.size(), 3u);
    Camera(1)->Unplug();
    EXPECT_EQ(Open(listed[1].address, kOpenByAddress), nullptr);
    // The others still open, and the ordinals close the gap.
    IDevice* device = Open(listed[2].address, kOpenByAddress);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(ModelIndex(device), 10);
    Close(device);
    device = Open(1, kOpenByPosition);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetUsbAddress(), listed[2].address);
}

TEST_F(ModelRegistryTest, AddressNotFoundTouchesNoCamera) {
    UseCameras("500D-C,36D-C");
    Camera(0)->ClearRequestLog();
    Camera(1)->ClearRequestLog();
    EXPECT_EQ(Open(50, kOpenByAddress), nullptr);
    // The address is looked for in what the driver tells of each instance:
    // no camera is opened, reset or sent anything (another host may be
    // streaming from it).
    EXPECT_EQ(Camera(0)->CountResets(), 0u);
    EXPECT_EQ(Camera(1)->CountResets(), 0u);
    EXPECT_EQ(Wire(*Camera(0)), std::vector<std::string>{});
    EXPECT_EQ(Wire(*Camera(1)), std::vector<std::string>{});
}

TEST_F(ModelRegistryTest, ACameraInUseOpensForNoSecondDevice) {
    UseCameras("500D-C,36D-M");
    IDevice* first = OpenInitialized(0);
    ASSERT_NE(first, nullptr);
    const u8 address = first->GetUsbAddress();
    // Neither by position nor by address; the other camera still opens,
    // and its position counts the one in use.
    EXPECT_EQ(Open(0, kOpenByPosition), nullptr);
    EXPECT_EQ(Open(address, kOpenByAddress), nullptr);
    IDevice* second = Open(1, kOpenByPosition);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->GetUsbAddress(), address);
    Close(second);
    Close(first);
    IDevice* again = Open(address, kOpenByAddress);
    ASSERT_NE(again, nullptr);
    Close(again);
}

TEST_F(ModelRegistryTest, ListingWhileACameraIsInUse) {
    UseCameras("500D-C,36D-M");
    IDevice* device = OpenInitialized(1);
    ASSERT_NE(device, nullptr);
    const auto listed = ListCameras();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].address, device->GetUsbAddress());
    // The camera in use still answers.
    EXPECT_EQ(device->SetExposureTime(777), 0);
    u16 exposure = 0;
    device->GetExposureTime(&exposure);
    EXPECT_EQ(exposure, 777);
}

TEST_F(ModelRegistryTest, OtherModesOpenNothing) {
    UseCameras("500D-C");
    for (int mode : {2, -1, 255}) EXPECT_EQ(Open(0, mode), nullptr) << mode;
}

TEST_F(ModelRegistryTest, MonochromeRuleOnTheDriverName) {
    struct Case {
        const char* name;
        int mono;
    };
    const Case cases[] = {{"m", 0},         {"M", 0},         {"xm", 1},   {"xM", 1},
                          {"QZ-500D-m", 1}, {"QZ-500D-C", 0}, {"mono", 0}, {"Mx", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraConfig config;
        config.kind = CameraKind::k500DColor;
        config.driverName = c.name;
        UseCameras({config});
        IDevice* device = Open(0, kOpenByPosition);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->IsMonochrome(), c.mono);
        EXPECT_EQ(ModelIndex(device), c.mono ? 10 : 9);
        Close(device);
        // The channel's own open sets it too.
        CCameraChannel channel;
        ASSERT_TRUE(channel.OpenDevice(0, kOpenByPosition));
        EXPECT_EQ(channel.isMonochrome, c.mono);
    }
}

TEST_F(ModelRegistryTest, CallbackReturningZeroStopsTheList) {
    UseCameras("500D-C,36D-C,36D-M");
    int result = 1;
    const auto listed = ListCameras(&result, 0);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].ordinal, 0);
    // Stopping on the second call lists two.
    EXPECT_EQ(ListCameras(&result, 1).size(), 2u);
}

TEST_F(ModelRegistryTest, NoDeviceInstanceAtAll) {
    UseCameras("");
    int result = 0;
    EXPECT_TRUE(ListCameras(&result).empty());
    EXPECT_EQ(result, -1100);
    EXPECT_EQ(Open(0, kOpenByPosition), nullptr);
    EXPECT_EQ(Open(1, kOpenByAddress), nullptr);
}

TEST_F(ModelRegistryTest, OnlyUnregisteredInstancesListNothingButSucceed) {
    UseCameras("pid:1234,pid:0037");
    int result = 1;
    EXPECT_TRUE(ListCameras(&result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(EnumerateCameras(nullptr, nullptr), 0);  // no callback: nothing to call, no crash
}

TEST_F(ModelRegistryTest, ChannelOpenDevice) {
    UseCameras("36D-C,500D-M");
    CCameraChannel channel;
    EXPECT_TRUE(channel.OpenDevice(1, kOpenByPosition));
    EXPECT_EQ(channel.isMonochrome, 1);
    EXPECT_FALSE(channel.OpenDevice(2, kOpenByPosition));
    EXPECT_TRUE(channel.OpenDevice(Camera(0)->UsbAddress(), kOpenByAddress));
    EXPECT_EQ(channel.isMonochrome, 0);
    EXPECT_EQ(channel.UsbAddress(), Camera(0)->UsbAddress());
    EXPECT_FALSE(channel.OpenDevice(99, kOpenByAddress));
    EXPECT_FALSE(channel.OpenDevice(0, 2));
}

TEST(ModelRegistryList, EntriesAndSentinel) {
    const ModelEntry* sentinel = SentinelModelEntry();
    ASSERT_NE(sentinel, nullptr);
    EXPECT_EQ(sentinel->productId, 0xFFFF);
    EXPECT_EQ(sentinel->vendorId, 0xFFFF);
    EXPECT_EQ(sentinel->factory, nullptr);

    std::set<u16> products;
    bool sawSentinel = false;
    int entries = 0;
    for (const ModelEntry* e = ModelListHead(); e != nullptr && entries < 16;
         e = e->next, ++entries) {
        if (e == sentinel) {
            sawSentinel = true;
            continue;
        }
        EXPECT_EQ(e->vendorId, kCameraVendorId);
        EXPECT_NE(e->factory, nullptr);
        products.insert(e->productId);
    }
    EXPECT_TRUE(sawSentinel);
    EXPECT_EQ(entries, 3);
    EXPECT_EQ(products, (std::set<u16>{kProductId500D, kProductId36D}));

    struct Case {
        u16 vendor, product;
        bool found;
    };
    const Case cases[] = {{kCameraVendorId, kProductId500D, true},
                          {kCameraVendorId, kProductId36D, true},
                          {0xFFFF, 0xFFFF, false},
                          {kCameraVendorId, 0x1234, false},
                          {static_cast<u16>(kCameraVendorId + 1), kProductId500D, false}};
    for (const Case& c : cases) {
        const ModelEntry* entry = FindModelEntry(c.vendor, c.product);
        EXPECT_EQ(entry != nullptr, c.found) << std::hex << c.vendor << ":" << c.product;
        if (entry != nullptr) {
            EXPECT_EQ(entry->productId, c.product);
        }
    }
}

TEST(ModelDisplayNames, ElevenNamesInSixteenUnitFields) {
    EXPECT_EQ(std::u16string(kModelDisplayNames[0]), u"Unkown");
    std::set<std::u16string> names;
    for (int i = 0; i < kModelNameCount; ++i) {
        SCOPED_TRACE(i);
        const std::u16string name(kModelDisplayNames[i]);
        EXPECT_LE(name.size(), 15u);
        EXPECT_FALSE(name.empty());
        if (i > 0) {
            EXPECT_EQ(name.substr(0, 2), u"QZ");
        }
        EXPECT_EQ(ModelDisplayName(i), kModelDisplayNames[i]);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 11u);
    for (int bad : {-1, 11, 1000}) EXPECT_EQ(ModelDisplayName(bad), kModelDisplayNames[0]) << bad;
}

}  // namespace
