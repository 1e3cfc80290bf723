// The product's WinUSB backend, from the device path on, against emulated
// cameras behind the stand-in winusb.dll: opening and the descriptors, the
// protocol's control requests, streaming and commanded frames with the
// family loops, and the transport's faults (unanswered and stalled control
// transfers, bulk time-outs, aborts, a halted image endpoint, unplugging).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/channel/camera_channel.h"
#include "device/usb2_device.h"
#include "device/usb3_device.h"
#include "device/usb/usb_device.h"
#include "emulated_devices.h"

using namespace std::chrono_literals;
using qz::emu::EmulatedCamera;
using qzstandin::CreateStandInBackend;
using qzstandin::EmulatedDevice;
using qzstandin::EmulatedRack;
using qzstandin::StandIn;

namespace {

constexpr auto kLimit = 20s;  // bound of every wait for something that must happen

// Waits until `done` holds; false when `limit` passed first.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits for something that must happen.
bool Eventually(const std::function<bool()>& done) { return WaitFor(done, kLimit); }

void ExpectNoHandles(EmulatedDevice& device) {
    const QzStandInHandles h = device.Handles();
    EXPECT_EQ(0u, h.interfaces) << "WinUSB handles left open";
    EXPECT_EQ(0u, h.files) << "device handles left open";
}

// A list of interfaces given by the test.
class FixedSource final : public IWinUsbInterfaceSource {
  public:
    explicit FixedSource(std::vector<WinUsbInterface> list) : list_(std::move(list)) {}
    u32 Count() override { return static_cast<u32>(list_.size()); }
    u32 Describe(u32 n, WinUsbInterface* out) override {
        if (n >= list_.size()) return kUsbErrorNoMoreItems;
        *out = list_[n];
        return kUsbOk;
    }

  private:
    std::vector<WinUsbInterface> list_;
};

// ------------------------------------------------------------ open, descriptors

TEST(WinUsbOpen, EachCameraKindWithItsDescriptor) {
    EmulatedRack rack("500D-C,500D-M,36D-C,36D-M,500D-C@usb2,pid:0123");
    ASSERT_TRUE(rack.Attached());
    auto backend = CreateStandInBackend();
    ASSERT_EQ(6, backend->DeviceCount());
    for (u8 i = 0; i < 6; ++i) {
        EmulatedCamera& cam = rack.devices[i]->Camera();
        SCOPED_TRACE(cam.DriverName());
        ASSERT_EQ(kUsbOk, backend->Open(i));
        ASSERT_TRUE(backend->IsOpen());
        const UsbDeviceIdentity& id = backend->Identity();
        EXPECT_EQ(cam.VendorId(), id.vendorId);
        EXPECT_EQ(cam.ProductId(), id.productId);
        EXPECT_EQ(cam.UsbRelease(), id.usbRelease);
        EXPECT_EQ(cam.UsbAddress(), id.usbAddress);
        EXPECT_STREQ(cam.DriverName(), id.driverName);
        EXPECT_EQ(cam.BulkMaxPacketSize(), backend->BulkMaxPacketSize());
        const QzStandInHandles h = rack.devices[i]->Handles();
        EXPECT_EQ(1u, h.interfaces);
        EXPECT_EQ(1u, h.files);
    }
    // Opening another instance closed the one before.
    for (u8 i = 0; i < 5; ++i) ExpectNoHandles(*rack.devices[i]);
    EXPECT_EQ(kUsbErrorNoMoreItems, backend->Open(6));
    EXPECT_FALSE(backend->IsOpen());
    EXPECT_EQ(0, backend->Identity().vendorId);
    ExpectNoHandles(*rack.devices[5]);
}

struct LayoutCase {
    const char* name;
    std::vector<StandInEndpoint> endpoints;
    u16 packet;  // what the backend reports; 0: no image endpoint found
};

TEST(WinUsbOpen, FindsTheImageEndpointAmongTheInterfacesEndpoints) {
    const LayoutCase cases[] = {
        {"image endpoint first", {{2, 0x81, 512, true}}, 512},
        {"after an interrupt and a bulk OUT endpoint",
         {{3, 0x81, 16, false}, {2, 0x02, 64, false}, {2, 0x86, 512, true}},
         512},
        {"no bulk IN endpoint", {{2, 0x02, 64, false}}, 0},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedRack rack("36D-C");
        ASSERT_TRUE(rack.Attached());
        rack.devices[0]->SetEndpoints(c.endpoints);
        CUsbDevice device(CreateStandInBackend());
        ASSERT_TRUE(device.Open(0));
        EXPECT_EQ(c.packet, device.BulkMaxPacketSize());
        u8 on = 1;
        ASSERT_TRUE(device.VendorRequest(UsbDirection::Out, 0xB9, 0, 0, &on, 1));
        std::vector<u8> buffer(131072);
        const UsbReadContext read = device.BeginBulkRead(buffer.data(), 131072);
        if (c.packet == 0) {
            EXPECT_EQ(kNoUsbRead, read);
            EXPECT_EQ(kUsbErrorGenFailure, device.BulkLastError());
            EXPECT_FALSE(device.SetBulkTransferSize(524288));
            EXPECT_FALSE(device.Reset());
        } else {
            ASSERT_NE(kNoUsbRead, read);
            ASSERT_TRUE(device.WaitBulkRead(read, 5000));
            u32 got = 0;
            ASSERT_TRUE(device.FinishBulkRead(read, &got));
            EXPECT_EQ(131072u, got);
            EXPECT_TRUE(device.SetBulkTransferSize(524288));
            // Larger than the driver's maximum: the driver splits the transfers.
            EXPECT_TRUE(device.SetBulkTransferSize(64u << 20));
            EXPECT_TRUE(device.Reset());
        }
        device.Close();
        ExpectNoHandles(*rack.devices[0]);
    }
}

TEST(WinUsbOpen, FailsCleanlyAndLeavesNoHandleOpen) {
    EmulatedRack rack("500D-M");
    ASSERT_TRUE(rack.Attached());
    QzStandInInterface listed[1];
    ASSERT_EQ(1u, StandIn().list(listed, 1));

    // The device answers a short device descriptor.
    rack.devices[0]->SetDescriptorLength(8);
    {
        auto backend = CreateStandInBackend();
        EXPECT_NE(kUsbOk, backend->Open(0));
        EXPECT_FALSE(backend->IsOpen());
    }
    ExpectNoHandles(*rack.devices[0]);
    rack.devices[0]->SetDescriptorLength(18);

    // A path that is gone, and one that is no device of the driver's.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring file = std::wstring(temp) + L"qz-winusb-not-a-device.bin";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
    auto backend = CreateWinUsbBackend(std::make_unique<FixedSource>(std::vector<WinUsbInterface>{
        {L"\\\\.\\pipe\\qz-winusb-no-such-device", "QZ-500D-M", 1}, {file, "QZ-500D-M", 2}}));
    ASSERT_EQ(2, backend->DeviceCount());
    EXPECT_EQ(static_cast<u32>(ERROR_FILE_NOT_FOUND), backend->Open(0));
    EXPECT_NE(kUsbOk, backend->Open(1));
    EXPECT_FALSE(backend->IsOpen());
    // The file was closed again: it can be deleted.
    EXPECT_TRUE(DeleteFileW(file.c_str()));

    // The camera is taken away between listing and opening.
    auto stale = CreateWinUsbBackend(std::make_unique<FixedSource>(
        std::vector<WinUsbInterface>{{listed[0].path, listed[0].name, listed[0].address}}));
    rack.devices[0]->Unplug();
    EXPECT_EQ(0, CreateStandInBackend()->DeviceCount());
    EXPECT_NE(kUsbOk, stale->Open(0));
    rack.devices[0]->Replug();
    EXPECT_EQ(kUsbOk, stale->Open(0));
    stale->Close();
    ExpectNoHandles(*rack.devices[0]);
}

// ------------------------------------------------------------ control requests

struct RequestCase {
    const char* camera;
    UsbDirection direction;
    u8 request;
    u16 value, index;
    std::vector<u8> out;  // OUT payload
    u16 inLength;         // IN: bytes asked for
};

// Every request of the camera protocol goes through the driver unchanged:
// the camera gets the setup packet and the payload, the host gets its reply.
TEST(WinUsbControl, EveryProtocolRequestReachesTheCamera) {
    const RequestCase cases[] = {
        {"500D-C", UsbDirection::Out, 0xA4, 0, 0, {}, 0},
        {"500D-C", UsbDirection::Out, 0xA5, 0, 0, {0x34, 0x12}, 0},
        {"500D-C", UsbDirection::Out, 0xA6, 0, 1, {}, 0},
        {"500D-C", UsbDirection::Out, 0xB0, 0, 0, {21, 16, 22}, 0},
        {"36D-M", UsbDirection::Out, 0xB0, 0, 2, {9, 0}, 0},
        {"500D-C", UsbDirection::Out, 0xB2, 0, 0, {}, 0},
        {"500D-C", UsbDirection::Out, 0xB8, 0, 0, {}, 0},
        {"500D-C", UsbDirection::Out, 0xB1, 0, 0, {}, 0},
        {"500D-C", UsbDirection::Out, 0xB3, 0, 0, {}, 0},
        {"500D-C", UsbDirection::Out, 0xB4, 0, 3, {}, 0},
        {"500D-C", UsbDirection::Out, 0xB5, 0, 2, {}, 0},
        {"500D-C", UsbDirection::Out, 0xB7, 1234, 9, {}, 0},
        {"500D-C", UsbDirection::In, 0xB6, 0, 9, {}, 10},
        {"500D-C", UsbDirection::Out, 0xB9, 0, 0, {1}, 0},
        {"500D-C", UsbDirection::Out, 0xBD, 0, 0, {0, 8, 0, 119, 0, 16, 2, 237}, 0},
        {"500D-C", UsbDirection::Out, 0xBE, 0, 0, {'Q', 0, 'Z', 0}, 0},
        {"500D-C", UsbDirection::In, 0xBF, 0, 32, {}, 16},
        {"36D-M", UsbDirection::In, 0xBF, 0, 0, {}, 64},
    };
    for (const char* camera : {"500D-C", "36D-M"}) {
        EmulatedRack rack(camera);
        ASSERT_TRUE(rack.Attached());
        EmulatedCamera& cam = rack.devices[0]->Camera();
        CUsbDevice device(CreateStandInBackend());
        ASSERT_TRUE(device.Open(0));
        for (const RequestCase& c : cases) {
            if (std::strcmp(c.camera, camera) != 0) continue;
            SCOPED_TRACE(testing::Message() << camera << " request " << std::hex << int(c.request)
                                            << " index " << c.index);
            const bool in = c.direction == UsbDirection::In;
            std::vector<u8> buffer = in ? std::vector<u8>(c.inLength, 0xEE) : c.out;
            const u16 length = static_cast<u16>(buffer.size());
            cam.ClearRequestLog();
            u32 moved = 0;
            ASSERT_TRUE(device.VendorRequest(c.direction, c.request, c.value, c.index,
                                             length ? buffer.data() : nullptr, length, &moved));
            EXPECT_EQ(length, moved);
            const auto log = cam.RequestLog();
            ASSERT_EQ(1u, log.size());
            const auto& r = log[0];
            EXPECT_EQ(in ? 0xC0 : 0x40, r.requestType);
            EXPECT_EQ(c.request, r.request);
            EXPECT_EQ(c.value, r.value);
            EXPECT_EQ(c.index, r.index);
            EXPECT_EQ(length, r.length);
            EXPECT_TRUE(r.accepted);
            // OUT: what the camera got; IN: what it sent is what the host has.
            EXPECT_EQ(buffer, r.Payload());
        }
        // The replies are the camera's state, not just any bytes.
        u8 exposure[10] = {};
        ASSERT_TRUE(device.VendorRequest(UsbDirection::In, 0xB6, 0, 9, exposure, 10));
        const u16 e = cam.State().image.exposure;
        EXPECT_EQ(e >> 8, exposure[0]);
        EXPECT_EQ(e & 0xFF, exposure[1]);
        u8 memory[64] = {};
        ASSERT_TRUE(device.VendorRequest(UsbDirection::In, 0xBF, 0, 0, memory, 64));
        const auto m = cam.Memory();
        EXPECT_EQ(0, std::memcmp(memory, m.data(), 64));
        device.Close();
        ExpectNoHandles(*rack.devices[0]);
    }
}

TEST(WinUsbControl, StalledRequestFailsAndTheNextOneWorks) {
    EmulatedRack rack("36D-C");
    ASSERT_TRUE(rack.Attached());
    EmulatedCamera& cam = rack.devices[0]->Camera();
    CUsbDevice device(CreateStandInBackend());
    ASSERT_TRUE(device.Open(0));
    u8 on = 1;
    cam.FailControlRequests(1);
    EXPECT_FALSE(device.VendorRequest(UsbDirection::Out, 0xB9, 0, 0, &on, 1));
    EXPECT_EQ(kUsbErrorGenFailure, device.LastError());
    EXPECT_FALSE(cam.State().enabled);
    // A request the firmware does not know is stalled as well.
    EXPECT_FALSE(device.VendorRequest(UsbDirection::Out, 0xC7, 0, 0, nullptr, 0));
    EXPECT_EQ(kUsbErrorGenFailure, device.LastError());
    EXPECT_TRUE(device.VendorRequest(UsbDirection::Out, 0xB9, 0, 0, &on, 1));
    EXPECT_EQ(kUsbOk, device.LastError());
    EXPECT_TRUE(cam.State().enabled);
}

struct HangCase {
    const char* name;
    u32 uncancellableMs;  // 0: the driver honours the cancellation
    u32 error;
};

// The camera does not answer: after the transfer's time-out it is cancelled,
// given its grace, cancelled again and awaited, so the caller's buffer is
// free when the call returns.
TEST(WinUsbControl, UnansweredTransferIsCancelledAndAwaited) {
    const HangCase cases[] = {
        {"cancellation honoured", 0, kUsbErrorOperationAborted},
        {"cancellation ignored until the driver's time-out", 300, kUsbErrorSemTimeout},
    };
    for (const HangCase& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedRack rack("500D-C");
        ASSERT_TRUE(rack.Attached());
        EmulatedDevice& dev = *rack.devices[0];
        StandIn().uncancellableControls(dev.Number(), c.uncancellableMs);
        CUsbDevice device(CreateStandInBackend());
        ASSERT_TRUE(device.Open(0));
        device.SetControlTimeout(100);
        const u16 before = dev.Camera().State().image.exposure;
        dev.Camera().HangControlRequests(1);
        u8 reply[10];
        EXPECT_FALSE(device.VendorRequest(UsbDirection::In, 0xB6, 0, 9, reply, 10));
        EXPECT_EQ(c.error, device.LastError());
        EXPECT_EQ(0, dev.Counts().controls.load()) << "returned while the transfer ran";
        EXPECT_EQ(1u, dev.Camera().CountRequests(0xB6));
        // The control pipe works again.
        EXPECT_TRUE(device.VendorRequest(UsbDirection::Out, 0xB7, before + 1, 9, nullptr, 0));
        EXPECT_EQ(before + 1, dev.Camera().State().image.exposure);
        device.Close();
        ExpectNoHandles(dev);
    }
}

TEST(WinUsbControl, CloseEndsATransferStillRunning) {
    EmulatedRack rack("36D-M");
    ASSERT_TRUE(rack.Attached());
    EmulatedDevice& dev = *rack.devices[0];
    auto backend = CreateStandInBackend();
    ASSERT_EQ(kUsbOk, backend->Open(0));
    dev.Camera().HangControlRequests(1);
    UsbSetupPacket setup;
    setup.requestType =
        MakeUsbRequestType(UsbDirection::Out, UsbRequestType::Vendor, UsbTarget::Device);
    setup.request = 0xA4;
    ASSERT_EQ(kUsbErrorIoPending, backend->BeginControl(setup, nullptr));
    EXPECT_EQ(UsbWaitResult::TimedOut, backend->WaitControl(20));
    EXPECT_EQ(kUsbErrorBusy, backend->BeginControl(setup, nullptr));
    backend->Close();
    EXPECT_FALSE(backend->IsOpen());
    EXPECT_EQ(0, dev.Counts().controls.load());
    ExpectNoHandles(dev);
    u32 moved = 0;
    EXPECT_EQ(kUsbErrorInvalidHandle, backend->FinishControl(&moved));
}

// ------------------------------------------------------------------- image reads

// Enabled (streaming) or not, over a USB device on the backend.
class WinUsbReads : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rack_.Attached());
        ASSERT_TRUE(device_.Open(0));
    }
    void TearDown() override {
        device_.Close();
        ExpectNoHandles(Dev());
        EXPECT_EQ(0, Dev().Counts().reads.load());
    }
    EmulatedDevice& Dev() { return *rack_.devices[0]; }
    bool Enable(u8 on) { return device_.VendorRequest(UsbDirection::Out, 0xB9, 0, 0, &on, 1); }
    std::vector<UsbReadContext> Start(int count, std::vector<std::vector<u8>>* buffers) {
        std::vector<UsbReadContext> reads;
        buffers->assign(static_cast<size_t>(count), std::vector<u8>(131072));
        for (auto& b : *buffers) {
            reads.push_back(device_.BeginBulkRead(b.data(), static_cast<u32>(b.size())));
            EXPECT_NE(kNoUsbRead, reads.back());
            EXPECT_EQ(kUsbErrorIoPending, device_.BulkLastError());
        }
        return reads;
    }

    EmulatedRack rack_{"36D-C"};
    CUsbDevice device_{CreateStandInBackend()};
};

TEST_F(WinUsbReads, AbortEndsEveryPendingRead) {
    std::vector<std::vector<u8>> buffers;
    const auto reads = Start(8, &buffers);
    EXPECT_EQ(8, Dev().Counts().reads.load());
    EXPECT_FALSE(device_.WaitBulkRead(reads[0], 20));
    EXPECT_EQ(kUsbErrorWaitTimeout, device_.BulkLastError());
    device_.AbortBulk();
    EXPECT_EQ(kUsbOk, device_.BulkLastError());
    for (UsbReadContext r : reads) {
        EXPECT_TRUE(device_.WaitBulkRead(r, 0));
        u32 got = 1;
        EXPECT_FALSE(device_.FinishBulkRead(r, &got));
        EXPECT_EQ(kUsbErrorOperationAborted, device_.BulkLastError());
        EXPECT_EQ(0u, got);
    }
    // Finished reads are gone.
    u32 got = 0;
    EXPECT_FALSE(device_.FinishBulkRead(reads[0], &got));
    EXPECT_EQ(kUsbErrorInvalidHandle, device_.BulkLastError());
    EXPECT_FALSE(device_.WaitBulkRead(reads[0], 0));
    EXPECT_FALSE(device_.WaitBulkRead(0xFFFFFFFFu, 0));
    EXPECT_FALSE(device_.FinishBulkRead(0xFFFFFFFFu, &got));
}

TEST_F(WinUsbReads, FinishingARunningReadCancelsTheQueue) {
    std::vector<std::vector<u8>> buffers;
    const auto reads = Start(3, &buffers);
    u32 got = 0;
    EXPECT_FALSE(device_.FinishBulkRead(reads[1], &got));
    EXPECT_EQ(kUsbErrorOperationAborted, device_.BulkLastError());
    for (UsbReadContext r : {reads[0], reads[2]}) {
        EXPECT_FALSE(device_.FinishBulkRead(r, &got));
        EXPECT_EQ(kUsbErrorOperationAborted, device_.BulkLastError());
    }
    // Streaming afterwards: reads of one frame end with its short packet.
    ASSERT_TRUE(Enable(1));
    const auto more = Start(3, &buffers);
    const u32 expected[] = {131072, 131072, 752 * 480 - 2 * 131072};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(device_.WaitBulkRead(more[i], 5000));
        ASSERT_TRUE(device_.FinishBulkRead(more[i], &got));
        EXPECT_EQ(expected[i], got);
    }
    const auto frame = Dev().Camera().ExpectedFrame();
    EXPECT_EQ(0, std::memcmp(buffers[0].data(), frame.data(), 131072));
}

TEST_F(WinUsbReads, CloseWaitsForThePendingReads) {
    std::vector<std::vector<u8>> buffers;
    const auto reads = Start(5, &buffers);
    device_.Close();
    EXPECT_FALSE(device_.IsOpen());
    ExpectNoHandles(Dev());
    EXPECT_EQ(0, Dev().Counts().reads.load());
    u32 got = 0;
    EXPECT_FALSE(device_.FinishBulkRead(reads[0], &got));
    // Open again, the reads start afresh.
    ASSERT_TRUE(device_.Open(0));
    EXPECT_EQ(5u, Start(5, &buffers).size());
}

TEST_F(WinUsbReads, UnplugFailsPendingReadsAndReplugOpensAgain) {
    std::vector<std::vector<u8>> buffers;
    const auto reads = Start(4, &buffers);
    Dev().Unplug();
    for (UsbReadContext r : reads) {
        ASSERT_TRUE(device_.WaitBulkRead(r, 5000));
        u32 got = 0;
        EXPECT_FALSE(device_.FinishBulkRead(r, &got));
        EXPECT_EQ(kUsbErrorDeviceNotConnected, device_.BulkLastError());
    }
    u8 buffer[512];
    EXPECT_EQ(kNoUsbRead, device_.BeginBulkRead(buffer, sizeof buffer));
    EXPECT_EQ(kUsbErrorDeviceNotConnected, device_.BulkLastError());
    EXPECT_FALSE(Enable(1));
    EXPECT_EQ(kUsbErrorDeviceNotConnected, device_.LastError());
    EXPECT_FALSE(device_.Reset());
    device_.Close();
    ExpectNoHandles(Dev());
    EXPECT_EQ(0, device_.DeviceCount());
    EXPECT_FALSE(device_.Open(0));

    // Back: the old handle stays dead, a new one reaches the camera.
    Dev().Replug();
    EXPECT_EQ(1, device_.DeviceCount());
    ASSERT_TRUE(device_.Open(0));
    ASSERT_TRUE(Enable(1));
    const UsbReadContext r = device_.BeginBulkRead(buffers[0].data(), 131072);
    ASSERT_TRUE(device_.WaitBulkRead(r, 5000));
    u32 got = 0;
    EXPECT_TRUE(device_.FinishBulkRead(r, &got));
    EXPECT_EQ(131072u, got);
}

// ------------------------------------------------------------------- streaming

// A model-less camera of a family, with its sensor geometry.
template <class Family>
class FamilyDevice final : public Family {
  public:
    FamilyDevice(CCameraChannel* channel, u32 width, u32 height)
        : Family(channel), width_(width), height_(height) {}
    int GetCapability(CameraCapability*) override { return kResultNotSupported; }
    int GetResolutionPresets(ResolutionPreset*) override { return 0; }
    const ModelEntry* GetModelEntry() override { return nullptr; }
    int ApplyStoredParameters() override { return 0; }
    int GetSensorGeometry(u32 g[kSensorGeometryFields]) override {
        const u32 values[kSensorGeometryFields] = {height_, 2, height_, width_, 2, width_, 1};
        std::memcpy(g, values, sizeof values);
        return 1;
    }

  private:
    u32 width_, height_;
};

// One camera behind the stand-in, a device of its family over the product's
// WinUSB backend, its acquisition thread and a consumer that compares every
// raw frame with the camera's image.
class StreamRig {
  public:
    explicit StreamRig(EmulatedDevice& dev) : dev_(dev), cam_(dev.Camera()) {
        channel_ = new CCameraChannel(CreateStandInBackend());
        opened = channel_->Open(0);
        channel_->UpdateMonochrome();
        const auto& t = cam_.Traits();
        if (t.usb3Family)
            device_ = new FamilyDevice<CUSB3Device>(channel_, t.sensorWidth, t.sensorHeight);
        else
            device_ = new FamilyDevice<CUSB2Device>(channel_, t.sensorWidth, t.sensorHeight);
        EXPECT_EQ(0, channel_->SetAcquisitionMode(0));
    }
    ~StreamRig() {
        Stop();
        device_->Release();  // closes the channel
    }
    void Window(i32 x, i32 y, i32 w, i32 h) {
        ASSERT_EQ(0, channel_->SelectWindow(CameraWindow{x, y, w, h}, true, false));
        device_->SetOutputGeometry(x, y, w, h, 0);
        device_->UpdateTransferTimeout();
    }
    void Triggered(int framesPerTrigger) {
        ASSERT_EQ(0, channel_->SetAcquisitionMode(1));
        ASSERT_EQ(0, device_->SetFramesPerTrigger(framesPerTrigger));
    }
    void Start() {
        device_->BeginAcquisition();
        expected_ = cam_.ExpectedFrame();
        acquisition_ = std::thread([this] { device_->RunAcquisition(); });
        consumer_ = std::thread([this] {
            FrameBuffer raw = device_->frameQueue.NewBuffer();
            while (device_->IsStopRequested() == 0) {
                if (!device_->frameQueue.Take(raw) || device_->IsStopRequested() != 0) break;
                if (std::memcmp(raw.get(), expected_.data(), expected_.size()) == 0)
                    ++good;
                else
                    ++bad;
            }
        });
    }
    void Stop() {
        device_->StopAcquisition();
        if (acquisition_.joinable()) acquisition_.join();
        if (consumer_.joinable()) consumer_.join();
    }
    bool GoodFrames(int more) {
        const int target = good + more;
        return Eventually([&] { return good >= target; });
    }
    CDeviceBase& Device() { return *device_; }

    bool opened = false;
    std::atomic<int> good{0}, bad{0};

  private:
    EmulatedDevice& dev_;
    EmulatedCamera& cam_;
    CCameraChannel* channel_ = nullptr;  // owned by the device
    CDeviceBase* device_ = nullptr;
    std::vector<u8> expected_;
    std::thread acquisition_, consumer_;
};

struct StreamCase {
    const char* camera;
    i32 width, height;
    u32 fps;
};

TEST(WinUsbStreaming, ContinuousFramesEqualTheCamerasImageWith32ReadsInFlight) {
    const StreamCase cases[] = {{"36D-C", 752, 480, 30},
                                {"36D-M", 640, 480, 30},
                                {"500D-C", 640, 480, 30},
                                {"500D-M", 2592, 1944, 5}};
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.camera);
        // At the camera's own rate the reads wait for its frames, so all the
        // reads the loop keeps running are pending at the device between frames.
        EmulatedRack rack(c.camera, c.fps);
        ASSERT_TRUE(rack.Attached());
        EmulatedDevice& dev = *rack.devices[0];
        {
            StreamRig rig(dev);
            ASSERT_TRUE(rig.opened);
            rig.Window(0, 0, c.width, c.height);
            rig.Start();
            EXPECT_TRUE(rig.GoodFrames(3));
            // On a loaded machine the loop may take a few frames to have every
            // read running at once between two frames; it never runs more.
            EXPECT_TRUE(Eventually([&] { return dev.Counts().maxReads.load() >= 32; }));
            rig.Stop();
            EXPECT_EQ(0, rig.bad.load());
            EXPECT_EQ(32, dev.Counts().maxReads.load());
            EXPECT_EQ(0, dev.Counts().reads.load()) << "reads left after the drain";
        }
        ExpectNoHandles(dev);
    }
}

// Each commanded frame has all its reads running before the camera is told to
// send it: a full 5-megapixel frame 308 chunks, a 752 x 480 one three reads.
TEST(WinUsbStreaming, CommandedFramesStartAllTheirReadsBeforeTheCommand) {
    const struct {
        const char* camera;
        i32 width, height;
        int reads;
    } cases[] = {{"500D-C", 2592, 1944, 308}, {"36D-M", 752, 480, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera);
        EmulatedRack rack(c.camera);
        ASSERT_TRUE(rack.Attached());
        EmulatedDevice& dev = *rack.devices[0];
        StreamRig rig(dev);
        ASSERT_TRUE(rig.opened);
        rig.Window(0, 0, c.width, c.height);
        rig.Triggered(2);
        // The frame queue keeps only the newest frame, and the loop reads a
        // trigger's frames back to back: the camera takes the command for
        // the next frame once the consumer has the one before, so that a
        // consumer a loaded machine holds up sees every frame.
        int commands = 0;  // on the acquisition thread only
        dev.SetBeforeControl([&](const UsbSetupPacket& setup) {
            if (setup.request != 0xB8) return;
            const int before = commands++;
            WaitFor([&] { return rig.good + rig.bad >= before; }, kLimit);
        });
        rig.Start();
        // A trigger sent before the loop waits for one is kept for it.
        EXPECT_EQ(0, rig.Device().SoftwareTrigger());
        EXPECT_TRUE(Eventually([&] { return rig.good >= 2; }));
        rig.Stop();
        dev.SetBeforeControl(nullptr);
        EXPECT_EQ(0, rig.bad.load());
        EXPECT_EQ(2, rig.good.load()) << "frames of the one trigger";
        EXPECT_EQ(c.reads, dev.Counts().maxReads.load());
        // Each frame was commanded on its own.
        EXPECT_EQ(static_cast<size_t>(rig.good.load()), dev.Camera().CountRequests(0xB8));
    }
}

// A fault while streaming: the loop recovers through the device reset (the
// image pipe's abort, flush and reset) and the frames are whole again.
struct FaultCase {
    const char* name;
    std::function<void(EmulatedDevice&)> inject;
    bool recovery;  // failed reads and a device reset follow; else a frame is dropped
};

TEST(WinUsbStreaming, RecoversFromTransportFaults) {
    const FaultCase cases[] = {
        {"a read times out", [](EmulatedDevice& d) { d.Camera().SetBulkTimeouts(1); }, true},
        {"the image endpoint halts",
         [](EmulatedDevice& d) { StandIn().haltImageEndpoint(d.Number()); }, true},
        {"stray data", [](EmulatedDevice& d) { d.Camera().InjectStrayRead(50000); }, false},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedRack rack("36D-C", 30);
        ASSERT_TRUE(rack.Attached());
        EmulatedDevice& dev = *rack.devices[0];
        StreamRig rig(dev);
        ASSERT_TRUE(rig.opened);
        rig.Window(0, 0, 752, 480);
        rig.Start();
        ASSERT_TRUE(rig.GoodFrames(3));
        const size_t resets = dev.Camera().CountResets();
        const int failed = dev.Counts().failedReads;
        const u64 sent = dev.Camera().FramesCompleted();
        c.inject(dev);
        if (c.recovery) {
            EXPECT_TRUE(Eventually([&] { return dev.Camera().CountResets() > resets; }))
                << "no device reset";
            EXPECT_GT(dev.Counts().failedReads.load(), failed);
        } else {
            EXPECT_TRUE(Eventually([&] { return dev.Camera().FramesCompleted() > sent + 3; }));
        }
        EXPECT_TRUE(rig.GoodFrames(3));
        rig.Stop();
        EXPECT_EQ(0, rig.bad.load());
    }
}

TEST(WinUsbStreaming, UnplugWhileStreamingThenReplugAndOpenAgain) {
    for (const char* camera : {"36D-C", "500D-C"}) {
        SCOPED_TRACE(camera);
        EmulatedRack rack(camera, 30);
        ASSERT_TRUE(rack.Attached());
        EmulatedDevice& dev = *rack.devices[0];
        {
            StreamRig rig(dev);
            ASSERT_TRUE(rig.opened);
            rig.Window(0, 0, 640, 480);
            rig.Start();
            ASSERT_TRUE(rig.GoodFrames(3));
            const int failed = dev.Counts().failedReads;
            dev.Unplug();
            EXPECT_TRUE(Eventually([&] { return dev.Counts().failedReads > failed; }));
            rig.Stop();  // both threads end although every read fails
        }
        ExpectNoHandles(dev);
        EXPECT_EQ(0, CreateStandInBackend()->DeviceCount());
        dev.Replug();
        StreamRig again(dev);
        ASSERT_TRUE(again.opened);
        again.Window(0, 0, 640, 480);
        again.Start();
        EXPECT_TRUE(again.GoodFrames(3));
        again.Stop();
        EXPECT_EQ(0, again.bad.load());
    }
}

}  // namespace
