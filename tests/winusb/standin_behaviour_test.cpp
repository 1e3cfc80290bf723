// The stand-in winusb.dll itself, called as a program calls WinUSB: it is
// the one this process loaded, and it ends transfers as the documented
// functions do. The transport tests rely on both.
#include <gtest/gtest.h>

#include <windows.h>
#include <winusb.h>

#include <string>

#include "emulated_devices.h"

using qzstandin::EmulatedRack;
using qzstandin::StandIn;

namespace {

std::wstring DirectoryOf(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::wstring ModuleFile(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

TEST(StandIn, IsTheWinUsbThisProgramLoaded) {
    HMODULE winusb = GetModuleHandleW(L"winusb.dll");
    ASSERT_NE(winusb, nullptr);
    EXPECT_EQ(DirectoryOf(ModuleFile(winusb)), DirectoryOf(ModuleFile(nullptr)));
    EXPECT_TRUE(StandIn().Complete());
}

// One camera opened with CreateFile and WinUsb_Initialize, as a program does.
class StandInWinUsb : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rack_.Attached());
        QzStandInInterface list[4];
        ASSERT_EQ(1u, StandIn().list(list, 4));
        file_ = CreateFileW(list[0].path, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(file_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(WinUsb_Initialize(file_, &usb_));
        ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        if (usb_) {
            EXPECT_TRUE(WinUsb_Free(usb_));
        }
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        CloseHandle(ov_.hEvent);
        const QzStandInHandles h = rack_.devices[0]->Handles();
        EXPECT_EQ(0u, h.interfaces);
        EXPECT_EQ(0u, h.files);
    }

    BOOL Vendor(UCHAR request, USHORT value, USHORT index, PUCHAR data, USHORT length,
                LPOVERLAPPED ov) {
        WINUSB_SETUP_PACKET setup = {0x40, request, value, index, length};
        ULONG moved = 0;
        return WinUsb_ControlTransfer(usb_, setup, data, length, &moved, ov);
    }

    DWORD Finish(LPOVERLAPPED ov, DWORD* bytes) {
        DWORD n = 0;
        const BOOL ok = WinUsb_GetOverlappedResult(usb_, ov, &n, TRUE);
        if (bytes) *bytes = n;
        return ok ? 0 : GetLastError();
    }

    EmulatedRack rack_{"36D-C"};
    HANDLE file_ = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb_ = nullptr;
    OVERLAPPED ov_{};
};

TEST_F(StandInWinUsb, ReadsEndWithTheShortPacketOrWhenCancelled) {
    // Disabled, the camera sends nothing: the read stays pending.
    u8* buffer = new u8[1 << 20];
    EXPECT_FALSE(WinUsb_ReadPipe(usb_, 0x81, buffer, 1 << 20, nullptr, &ov_));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    DWORD n = 0;
    EXPECT_FALSE(WinUsb_GetOverlappedResult(usb_, &ov_, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov_));
    // The abort has completed the read when it returns.
    EXPECT_TRUE(WinUsb_AbortPipe(usb_, 0x81));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov_.hEvent, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), Finish(&ov_, &n));

    // Enabled (a synchronous control transfer), it streams a 752 x 480 frame:
    // the frame's short packet ends a read asking for more.
    UCHAR on = 1;
    ASSERT_TRUE(Vendor(0xB9, 0, 0, &on, 1, nullptr));
    EXPECT_FALSE(WinUsb_ReadPipe(usb_, 0x81, buffer, 1 << 20, nullptr, &ov_));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(0u, Finish(&ov_, &n));
    EXPECT_EQ(752u * 480u, n);
    delete[] buffer;
}

TEST_F(StandInWinUsb, ControlTransfersEndAsTheDriverEndsThem) {
    auto& cam = rack_.devices[0]->Camera();
    UCHAR byte = 1;
    // A request the camera refuses: the stall arrives through the OVERLAPPED.
    EXPECT_FALSE(Vendor(0xC7, 0, 0, nullptr, 0, &ov_));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), Finish(&ov_, nullptr));
    // An answered one completes at once.
    EXPECT_TRUE(Vendor(0xB9, 0, 0, &byte, 1, &ov_));
    EXPECT_EQ(0u, Finish(&ov_, nullptr));

    // Unanswered: cancelled by CancelIoEx on the device handle.
    cam.HangControlRequests(1);
    EXPECT_FALSE(Vendor(0xA4, 0, 0, nullptr, 0, &ov_));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(ov_.hEvent, 20));
    EXPECT_TRUE(CancelIoEx(file_, &ov_));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), Finish(&ov_, nullptr));

    // Unanswered: ended by the control pipe's transfer time-out (5 s unless set).
    ULONG timeout = 0;
    ULONG size = sizeof timeout;
    ASSERT_TRUE(WinUsb_GetPipePolicy(usb_, 0, PIPE_TRANSFER_TIMEOUT, &size, &timeout));
    EXPECT_EQ(5000u, timeout);
    timeout = 100;
    ASSERT_TRUE(WinUsb_SetPipePolicy(usb_, 0, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout));
    cam.HangControlRequests(1);
    EXPECT_FALSE(Vendor(0xA4, 0, 0, nullptr, 0, &ov_));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), Finish(&ov_, nullptr));

    // Unanswered when the camera goes: the device is not connected any more,
    // and stays so for this handle after it is back.
    timeout = 0;
    ASSERT_TRUE(WinUsb_SetPipePolicy(usb_, 0, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout));
    cam.HangControlRequests(1);
    EXPECT_FALSE(Vendor(0xA4, 0, 0, nullptr, 0, &ov_));
    rack_.devices[0]->Unplug();
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), Finish(&ov_, nullptr));
    rack_.devices[0]->Replug();
    EXPECT_FALSE(Vendor(0xB9, 0, 0, &byte, 1, &ov_));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
}

TEST_F(StandInWinUsb, RefusesWhatTheDriverRefuses) {
    WINUSB_PIPE_INFORMATION pipe = {};
    ASSERT_TRUE(WinUsb_QueryPipe(usb_, 0, 0, &pipe));
    EXPECT_EQ(UsbdPipeTypeBulk, pipe.PipeType);
    EXPECT_EQ(0x81, pipe.PipeId);
    EXPECT_FALSE(WinUsb_QueryPipe(usb_, 0, 1, &pipe));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());

    ULONG maximum = 0;
    ULONG size = sizeof maximum;
    EXPECT_TRUE(WinUsb_GetPipePolicy(usb_, 0x81, MAXIMUM_TRANSFER_SIZE, &size, &maximum));
    EXPECT_GT(maximum, 0u);
    EXPECT_FALSE(WinUsb_SetPipePolicy(usb_, 0x81, MAXIMUM_TRANSFER_SIZE, sizeof maximum, &maximum));

    u8 descriptor[18];
    ULONG got = 0;
    EXPECT_FALSE(WinUsb_GetDescriptor(usb_, 0x02, 0, 0, descriptor, sizeof descriptor, &got));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());

    u8 buffer[64];
    EXPECT_FALSE(WinUsb_ReadPipe(usb_, 0x82, buffer, sizeof buffer, nullptr, &ov_));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    int notAHandle = 0;
    EXPECT_FALSE(WinUsb_AbortPipe(&notAHandle, 0x81));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(WinUsb_Free(&notAHandle));
}

}  // namespace
