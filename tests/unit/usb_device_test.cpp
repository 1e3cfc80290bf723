// The USB device class over the emulated cameras: identity, names, addresses,
// camera memory, control requests and the faults seen through the class.
#include "device/usb/usb_device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "device/usb/usb_ids.h"
#include "emulator/emulated_camera.h"

using qz::emu::CameraConfig;
using qz::emu::CameraKind;
using qz::emu::EmulatedBus;

namespace {

class UsbDeviceTest : public ::testing::Test {
  protected:
    void Use(const char* list) { ASSERT_TRUE(bus_.Configure(list)); }
    std::unique_ptr<CUsbDevice> NewDevice() {
        return std::make_unique<CUsbDevice>(bus_.CreateBackend());
    }
    bool In(CUsbDevice& d, u8 code, u16 value, u16 index, u8* buf, u16 len) {
        return d.VendorRequest(UsbDirection::In, code, value, index, buf, len);
    }
    bool Out(CUsbDevice& d, u8 code, u16 value, u16 index, const std::vector<u8>& data) {
        std::vector<u8> copy = data;
        return d.VendorRequest(UsbDirection::Out, code, value, index,
                               copy.empty() ? nullptr : copy.data(), static_cast<u16>(copy.size()));
    }
    EmulatedBus bus_;
};

struct IdentityCase {
    const char* list;
    u16 product;
    u16 release;
    const char* name;
};

TEST_F(UsbDeviceTest, EachKindReportsItsDescriptorNameAndAddress) {
    const IdentityCase cases[] = {
        {"500D-C", 0x500C, 0x0300, "QZ-500D-C"},      {"500D-M", 0x500C, 0x0300, "QZ-500D-M"},
        {"500D-C@usb2", 0x500C, 0x0210, "QZ-500D-C"}, {"36D-C", 0x0036, 0x0200, "QZ-36D-C"},
        {"36D-M", 0x0036, 0x0200, "QZ-36D-M"},        {"pid:1234", 0x1234, 0x0200, "QZ-UNKNOWN"},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.list);
        // Put the camera third on the bus so its address is 3.
        std::string list = "36D-C,36D-M,";
        list += c.list;
        Use(list.c_str());
        auto d = NewDevice();
        EXPECT_EQ(d->DeviceCount(), 3);
        ASSERT_TRUE(d->Open(2));
        EXPECT_TRUE(d->IsOpen());
        EXPECT_NE(d->DeviceHandle(), nullptr);
        EXPECT_EQ(d->VendorId(), kCameraVendorId);
        EXPECT_EQ(d->ProductId(), c.product);
        EXPECT_EQ(d->UsbRelease(), c.release);
        EXPECT_STREQ(d->DriverName(), c.name);
        EXPECT_EQ(d->UsbAddress(), 3);
    }
}

TEST_F(UsbDeviceTest, OpenClosesThePreviousInstanceAndCloseForgetsIdentity) {
    Use("500D-C,36D-M");
    auto d = NewDevice();
    ASSERT_TRUE(d->Open(0));
    EXPECT_EQ(d->ProductId(), 0x500C);
    ASSERT_TRUE(d->Open(1));
    EXPECT_EQ(d->ProductId(), 0x0036);
    EXPECT_EQ(d->UsbAddress(), 2);
    EXPECT_FALSE(d->Open(2));
    EXPECT_FALSE(d->IsOpen());
    EXPECT_EQ(d->DeviceHandle(), nullptr);
    EXPECT_EQ(d->ProductId(), 0);
    EXPECT_STREQ(d->DriverName(), "");
    ASSERT_TRUE(d->Open(0));
    d->Close();
    EXPECT_FALSE(d->IsOpen());
    EXPECT_EQ(d->VendorId(), 0);
    EXPECT_FALSE(Out(*d, 0xA4, 0, 0, {}));
}

TEST_F(UsbDeviceTest, EmptyListHasNoInstance) {
    Use("");
    auto d = NewDevice();
    EXPECT_EQ(d->DeviceCount(), 0);
    EXPECT_FALSE(d->Open(0));
    EXPECT_NE(d->LastError(), kUsbOk);
}

TEST_F(UsbDeviceTest, NullBackendNeverOpens) {
    CUsbDevice d(nullptr);
    EXPECT_EQ(d.DeviceCount(), 0);
    EXPECT_FALSE(d.Open(0));
    EXPECT_FALSE(d.Reset());
    EXPECT_EQ(d.BeginBulkRead(nullptr, 0), kNoUsbRead);
}

struct MemoryCase {
    const char* list;
    u32 position;
    u16 defects[4][2];
};

TEST_F(UsbDeviceTest, CameraMemoryHoldsUserDataAndDefectTable) {
    const MemoryCase cases[] = {
        {"500D-C", 0, {{10, 10}, {101, 20}, {2000, 1500}, {971, 733}}},
        {"36D-C,500D-M", 1, {{10, 10}, {101, 20}, {2000, 1500}, {971, 733}}},
        {"36D-C", 0, {{10, 10}, {101, 20}, {700, 400}, {57, 1}}},
        {"500D-C,36D-C,36D-M", 2, {{10, 10}, {101, 20}, {700, 400}, {57, 1}}},
    };
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.list);
        Use(c.list);
        auto d = NewDevice();
        ASSERT_TRUE(d->Open(static_cast<u8>(c.position)));
        u8 user[32];
        ASSERT_TRUE(In(*d, 0xBF, 0, 0, user, 32));
        char expected[32] = {};
        char text[10];
        std::snprintf(text, sizeof text, "QZEMU%04u", c.position + 1);
        for (size_t i = 0; i < 9; ++i) expected[2 * i] = text[i];
        EXPECT_EQ(std::memcmp(user, expected, 32), 0);
        u8 table[64];
        ASSERT_TRUE(In(*d, 0xBF, 0, 32, table, 64));
        for (int e = 0; e < 4; ++e) {
            EXPECT_EQ(table[4 * e] | table[4 * e + 1] << 8, c.defects[e][0]);
            EXPECT_EQ(table[4 * e + 2] | table[4 * e + 3] << 8, c.defects[e][1]);
        }
        for (int i = 16; i < 20; ++i) EXPECT_EQ(table[i], 0xFF);
    }
}

TEST_F(UsbDeviceTest, BadArgumentsFailWithoutTouchingTheDevice) {
    Use("36D-C");
    auto d = NewDevice();
    ASSERT_TRUE(d->Open(0));
    EXPECT_FALSE(d->VendorRequest(UsbDirection::In, 0xBF, 0, 0, nullptr, 32));
    EXPECT_EQ(d->LastError(), kUsbErrorInvalidParameter);
    EXPECT_TRUE(bus_.Camera(0)->RequestLog().empty());
    EXPECT_EQ(d->BeginBulkRead(nullptr, 512), kNoUsbRead);
    u8 buf[512];
    EXPECT_EQ(d->BeginBulkRead(buf, 0), kNoUsbRead);
    EXPECT_EQ(d->BulkLastError(), kUsbErrorInvalidParameter);
    u32 n = 7;
    EXPECT_FALSE(d->FinishBulkRead(0x12345, &n));  // never started
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(d->WaitBulkRead(kNoUsbRead, 0));
    EXPECT_FALSE(d->FinishBulkRead(kNoUsbRead, nullptr));
}

TEST_F(UsbDeviceTest, DefaultBackendReachesTheProcessWideCameras) {
    qz::emu::EmulatedBus& bus = qz::emu::DefaultBus();
    ASSERT_TRUE(bus.Configure("36D-M,500D-C@usb2"));
    {
        CUsbDevice d;
        EXPECT_EQ(d.DeviceCount(), 2);
        ASSERT_TRUE(d.Open(1));
        EXPECT_STREQ(d.DriverName(), "QZ-500D-C");
        EXPECT_EQ(d.UsbRelease(), 0x0210);
        EXPECT_EQ(d.BulkMaxPacketSize(), 512);
    }
    bus.ConfigureFromEnvironment();  // as the other tests expect it
}

}  // namespace
