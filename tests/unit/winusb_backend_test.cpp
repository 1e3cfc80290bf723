// The WinUSB backend on a machine without the camera driver: enumeration
// finds nothing and every operation fails cleanly.
#ifdef _WIN32
#include "device/usb/winusb/winusb_backend.h"

#include <gtest/gtest.h>

#include "device/usb/usb_device.h"

namespace {

TEST(WinUsbBackendTest, NoDriverInstanceCountsZero) {
    auto backend = CreateWinUsbBackend();
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->DeviceCount(), 0);
    EXPECT_NE(backend->Open(0), kUsbOk);
    EXPECT_FALSE(backend->IsOpen());
    UsbReadContext c = 123;
    u8 buf[16];
    EXPECT_NE(backend->BeginRead(buf, sizeof buf, &c), kUsbErrorIoPending);
    EXPECT_EQ(c, kNoUsbRead);
    EXPECT_NE(backend->ResetPort(), kUsbOk);
}

TEST(WinUsbBackendTest, WithoutAnInterfaceSourceThereIsNoDevice) {
    auto backend = CreateWinUsbBackend(nullptr);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->DeviceCount(), 0);
    EXPECT_EQ(backend->Open(0), kUsbErrorNoMoreItems);
    EXPECT_FALSE(backend->IsOpen());
}

TEST(WinUsbBackendTest, UsbDeviceOverWinUsbStaysClosed) {
    CUsbDevice device(CreateWinUsbBackend());
    EXPECT_EQ(device.DeviceCount(), 0);
    EXPECT_FALSE(device.Open(0));
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(device.DeviceHandle(), nullptr);
    u8 reply[10];
    EXPECT_FALSE(device.VendorRequest(UsbDirection::In, 0xB6, 0, 9, reply, 10));
    EXPECT_FALSE(device.Reset());
    EXPECT_FALSE(device.SetBulkTransferSize(524288));
    EXPECT_EQ(device.BeginBulkRead(reply, 10), kNoUsbRead);
    EXPECT_TRUE(device.BulkStartFailed());
    EXPECT_STREQ(device.DriverName(), "");
}

}  // namespace
#endif
