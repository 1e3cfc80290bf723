// The emulated firmware seen through the USB device class: request payloads,
// stalls, state kept across resets, the image model, the bulk formats of both
// families, frame commands and the injected faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "device/usb/usb_device.h"
#include "device/usb/usb_ids.h"
#include "emulator/emulated_camera.h"

using namespace qz::emu;

namespace {

constexpr u32 kWait = 5000;  // generous bound for reads that must complete

class EmulatedCameraTest : public ::testing::Test {
  protected:
    void Use(const char* list, u32 fps = 0) {
        bus_.SetFramesPerSecond(fps);
        ASSERT_TRUE(bus_.Configure(list));
        dev_ = std::make_unique<CUsbDevice>(bus_.CreateBackend());
        ASSERT_TRUE(dev_->Open(0));
        cam_ = bus_.Camera(0);
    }
    bool Out(u8 code, u16 value = 0, u16 index = 0, std::vector<u8> data = {}) {
        return dev_->VendorRequest(UsbDirection::Out, code, value, index,
                                   data.empty() ? nullptr : data.data(),
                                   static_cast<u16>(data.size()));
    }
    bool In(u8 code, u16 index, u8* buf, u16 len) {
        return dev_->VendorRequest(UsbDirection::In, code, 0, index, buf, len);
    }
    static std::vector<u8> Window(u32 x, u32 y, u32 w, u32 h) {
        return {static_cast<u8>(y >> 8),       static_cast<u8>(y),
                static_cast<u8>((h - 1) >> 8), static_cast<u8>(h - 1),
                static_cast<u8>(x >> 8),       static_cast<u8>(x),
                static_cast<u8>((w - 1) >> 8), static_cast<u8>(w - 1)};
    }
    // Enables the camera with a window in force.
    void Stream(u32 x, u32 y, u32 w, u32 h) {
        ASSERT_TRUE(Out(0xB9, 0, 0, {1}));
        ASSERT_TRUE(Out(0xBD, 0, 0, Window(x, y, w, h)));
        ASSERT_TRUE(dev_->Reset());
    }
    // One read of `length` bytes; returns the bytes received, -1 when it failed.
    long Read(u8* buffer, u32 length, u32 timeout = kWait) {
        const UsbReadContext c = dev_->BeginBulkRead(buffer, length);
        if (c == kNoUsbRead) return -2;
        if (!dev_->WaitBulkRead(c, timeout)) dev_->AbortBulk();
        u32 n = 0;
        return dev_->FinishBulkRead(c, &n) ? static_cast<long>(n) : -1;
    }
    // Reads `count` transfers of `length` and returns their lengths.
    std::vector<long> Lengths(u32 length, int count) {
        std::vector<long> out;
        buffer_.resize(length);
        for (int i = 0; i < count; ++i) out.push_back(Read(buffer_.data(), length));
        return out;
    }

    EmulatedBus bus_;
    std::unique_ptr<CUsbDevice> dev_;
    std::shared_ptr<EmulatedCamera> cam_;
    std::vector<u8> buffer_;
};

// ------------------------------------------------------------------ payloads

TEST_F(EmulatedCameraTest, PayloadsAreDecodedAsSent) {
    Use("500D-C");
    ASSERT_TRUE(Out(0xBD, 0, 0, {0x00, 0xCC, 0x05, 0xFF, 0x01, 0x10, 0x07, 0xFF}));
    ASSERT_TRUE(Out(0xB0, 0, 0, {0x15, 0x10, 0x16}));
    ASSERT_TRUE(Out(0xA5, 0, 0, {0xF4, 0x01}));
    ASSERT_TRUE(Out(0xA6, 0, 1));
    ASSERT_TRUE(Out(0xB5, 0, 3));
    ASSERT_TRUE(Out(0xB7, 1943, 9));
    ASSERT_TRUE(Out(0xB2));
    ASSERT_TRUE(Out(0xB9, 0, 0, {1}));
    FirmwareState s = cam_->State();
    EXPECT_FALSE(s.usePreset);
    EXPECT_EQ(s.pending.x, 272u);
    EXPECT_EQ(s.pending.y, 204u);
    EXPECT_EQ(s.pending.width, 2048u);
    EXPECT_EQ(s.pending.height, 1536u);
    EXPECT_EQ(s.active.width, 2592u);  // not before the reset
    EXPECT_EQ(s.image.redGain, 21);
    EXPECT_EQ(s.image.greenGain, 16);
    EXPECT_EQ(s.image.blueGain, 22);
    EXPECT_EQ(s.frameRateValue, 500);
    EXPECT_EQ(s.pixelTypeIndex, 1);
    EXPECT_EQ(s.speedCode, 3);
    EXPECT_EQ(s.acquisitionMode, 1);
    EXPECT_TRUE(s.enabled);
    u8 reply[10];
    ASSERT_TRUE(In(0xB6, 9, reply, 10));
    EXPECT_EQ(reply[0], 0x07);
    EXPECT_EQ(reply[1], 0x97);
    ASSERT_TRUE(Out(0xB4, 0, 5));
    s = cam_->State();
    EXPECT_TRUE(s.usePreset);
    EXPECT_EQ(s.presetIndex, 5u);
    EXPECT_TRUE(s.pending.binned);
    EXPECT_EQ(s.pending.width, 1024u);
}

TEST_F(EmulatedCameraTest, MonoGainAndUserDataPayloads) {
    Use("36D-M");
    ASSERT_TRUE(Out(0xB0, 0, 2, {0x08, 0x00}));
    EXPECT_EQ(cam_->State().image.monoGain, 8);
    ASSERT_TRUE(Out(0xBE, 0, 0, {'S', 0, 'N', 0}));
    u8 back[6];
    ASSERT_TRUE(In(0xBF, 0, back, 6));
    const u8 expected[6] = {'S', 0, 'N', 0, 'E', 0};  // the rest of "QZEMU0001" stays
    EXPECT_EQ(std::memcmp(back, expected, 6), 0);
    ASSERT_TRUE(Out(0xB9, 0, 0, {0}));
    EXPECT_FALSE(cam_->State().enabled);
}

TEST_F(EmulatedCameraTest, SerialTextOfItsOwnReplacesThePositionsOnAnyPort) {
    Use("36D-C,500D-M@usb2#QZSN-42");
    u8 back[32];
    ASSERT_TRUE(In(0xBF, 0, back, 32));  // camera 0 keeps the text of its position
    EXPECT_EQ(std::memcmp(back,
                          "Q\0Z\0E\0M\0U\0"
                          "0\0"
                          "0\0"
                          "0\0"
                          "1\0",
                          18),
              0);
    ASSERT_TRUE(dev_->Open(1));
    ASSERT_TRUE(In(0xBF, 0, back, 32));
    const u8 expected[16] = {'Q', 0, 'Z', 0, 'S', 0, 'N', 0, '-', 0, '4', 0, '2', 0, 0, 0};
    EXPECT_EQ(std::memcmp(back, expected, 16), 0);
    for (int i = 16; i < 32; ++i) EXPECT_EQ(back[i], 0) << i;
}

struct StallCase {
    const char* what;
    const char* camera;
    UsbDirection dir;
    u8 code;
    u16 value, index;
    std::vector<u8> data;
};

TEST_F(EmulatedCameraTest, MalformedRequestsStall) {
    const StallCase cases[] = {
        {"unknown code", "500D-C", UsbDirection::Out, 0xA0, 0, 0, {}},
        {"window too short", "500D-C", UsbDirection::Out, 0xBD, 0, 0, {0, 0, 0, 1, 0, 0, 0}},
        {"window beyond sensor width",
         "500D-C",
         UsbDirection::Out,
         0xBD,
         0,
         0,
         {0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x0A, 0x1F}},  // x 2, width 2592
        {"window beyond 36D height",
         "36D-C",
         UsbDirection::Out,
         0xBD,
         0,
         0,
         {0x00, 0x02, 0x01, 0xDF, 0x00, 0x00, 0x00, 0x01}},  // y 2, height 480
        {"preset 8 of 500D", "500D-C", UsbDirection::Out, 0xB4, 0, 8, {}},
        {"preset 3 of 36D", "36D-C", UsbDirection::Out, 0xB4, 0, 3, {}},
        {"gains with 2 bytes", "500D-C", UsbDirection::Out, 0xB0, 0, 0, {21, 16}},
        {"colour gains to mono", "500D-M", UsbDirection::Out, 0xB0, 0, 0, {21, 16, 22}},
        {"mono gain to colour", "36D-C", UsbDirection::Out, 0xB0, 0, 2, {8, 0}},
        {"frame rate 1 byte", "36D-C", UsbDirection::Out, 0xA5, 0, 0, {1}},
        {"enable 2", "36D-C", UsbDirection::Out, 0xB9, 0, 0, {2}},
        {"enable with data of 2", "36D-C", UsbDirection::Out, 0xB9, 0, 0, {1, 0}},
        {"user data 33 bytes", "36D-C", UsbDirection::Out, 0xBE, 0, 0, std::vector<u8>(33, 1)},
        {"memory read beyond 256", "36D-C", UsbDirection::In, 0xBF, 0, 224, std::vector<u8>(64)},
        {"memory read 65", "36D-C", UsbDirection::In, 0xBF, 0, 0, std::vector<u8>(65)},
        {"register 8", "36D-C", UsbDirection::In, 0xB6, 0, 8, std::vector<u8>(10)},
        {"register reply 9 bytes", "36D-C", UsbDirection::In, 0xB6, 0, 9, std::vector<u8>(9)},
        {"exposure as IN", "36D-C", UsbDirection::In, 0xB7, 100, 9, std::vector<u8>(1)},
        {"pixel type 2", "36D-C", UsbDirection::Out, 0xA6, 0, 2, {}},
        {"speed code 4", "36D-C", UsbDirection::Out, 0xB5, 0, 4, {}},
        {"trigger with data", "36D-C", UsbDirection::Out, 0xB8, 0, 0, {1}},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.what);
        Use(c.camera);
        const FirmwareState before = cam_->State();
        std::vector<u8> data = c.data;
        EXPECT_FALSE(dev_->VendorRequest(c.dir, c.code, c.value, c.index,
                                         data.empty() ? nullptr : data.data(),
                                         static_cast<u16>(data.size())));
        EXPECT_EQ(dev_->LastError(), kUsbErrorGenFailure);
        const FirmwareState after = cam_->State();
        EXPECT_EQ(std::memcmp(&before.image, &after.image, sizeof before.image), 0);
        EXPECT_EQ(after.pending.width, before.pending.width);
        EXPECT_EQ(after.presetIndex, before.presetIndex);
        const auto log = cam_->RequestLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_FALSE(log[0].accepted);
    }
}

TEST_F(EmulatedCameraTest, StandardRequestTypeStalls) {
    Use("36D-C");
    UsbControlRequest r;
    r.type = UsbRequestType::Standard;
    r.request = 0xA4;
    EXPECT_FALSE(dev_->ControlTransfer(r, nullptr, 0));
    r.type = UsbRequestType::Vendor;
    r.target = UsbTarget::Interface;
    EXPECT_FALSE(dev_->ControlTransfer(r, nullptr, 0));
}

TEST_F(EmulatedCameraTest, ResetKeepsSettingsAndAppliesTheNewGeometry) {
    Use("500D-M");
    ASSERT_TRUE(Out(0xB0, 0, 2, {12, 0}));
    ASSERT_TRUE(Out(0xB7, 700, 9));
    ASSERT_TRUE(Out(0xB2));
    ASSERT_TRUE(Out(0xB4, 0, 6));
    ASSERT_TRUE(dev_->Reset());
    const FirmwareState s = cam_->State();
    EXPECT_EQ(s.image.monoGain, 12);
    EXPECT_EQ(s.image.exposure, 700);
    EXPECT_EQ(s.acquisitionMode, 1);
    EXPECT_EQ(s.active.width, 640u);
    EXPECT_EQ(s.active.height, 480u);
    EXPECT_TRUE(s.active.binned);
}

TEST_F(EmulatedCameraTest, RequestLogRecordsBytesDirectionAndOrder) {
    Use("500D-C");
    ASSERT_TRUE(Out(0xB7, 0x1234, 9));
    ASSERT_TRUE(Out(0xB0, 0, 0, {21, 16, 22}));
    ASSERT_TRUE(dev_->Reset());
    u8 reply[10];
    ASSERT_TRUE(In(0xB6, 9, reply, 10));
    const auto log = cam_->RequestLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].request, 0xB7);
    EXPECT_EQ(log[0].requestType, 0x40);
    EXPECT_EQ(log[0].value, 0x1234);
    EXPECT_EQ(log[0].index, 9);
    EXPECT_FALSE(log[0].in());
    EXPECT_EQ(log[1].Payload(), (std::vector<u8>{21, 16, 22}));
    EXPECT_EQ(log[2].kind, LoggedRequest::Kind::Reset);
    EXPECT_EQ(log[3].requestType, 0xC0);
    EXPECT_TRUE(log[3].in());
    EXPECT_EQ(log[3].length, 10);
    EXPECT_LE(log[0].time, log[3].time);
    EXPECT_EQ(cam_->CountRequests(0xB0), 1u);
    EXPECT_EQ(cam_->CountResets(), 1u);
    cam_->ClearRequestLog();
    EXPECT_TRUE(cam_->RequestLog().empty());
}

// --------------------------------------------------------------- image model

TEST(ImageModelTest, ValuesFollowTheModel) {
    const ImageModel c500(CameraKind::k500DColor);
    const ImageSettings def500{1943, 21, 16, 22, 8};
    // (64, 0): level 16*1+8 = 24, even row, even column: green = 24.
    EXPECT_EQ(c500.SensorPixel(64, 0, def500), 24);
    // (65, 0) red: 24*75*1943*21 / (100*1943*16) = 23.625 -> 23.
    EXPECT_EQ(c500.SensorPixel(65, 0, def500), 23);
    // (64, 1) blue: 24*50*22/1600 = 16.5 -> 16.
    EXPECT_EQ(c500.SensorPixel(64, 1, def500), 16);
    // Level 248 at block (15, 0), green, double exposure: clipped.
    const ImageSettings bright{3886, 21, 16, 22, 8};
    EXPECT_EQ(c500.SensorPixel(15 * 64, 0, bright), 255);
    EXPECT_EQ(c500.SensorPixel(16 * 64, 0, bright), 16);  // wraps to level 8, doubled
    EXPECT_EQ(c500.SensorPixel(10, 10, def500), 255);     // defect
    EXPECT_EQ(c500.SensorPixel(971, 733, def500), 255);
    const ImageModel m36(CameraKind::k36DMono);
    // Level 40 (blocks 1 + 1), E 479, M 60: 40 * 60 / 30 = 80.
    EXPECT_EQ(m36.SensorPixel(64, 64, ImageSettings{479, 0, 0, 0, 60}), 80);
    EXPECT_EQ(m36.SensorPixel(57, 1, ImageSettings{479, 0, 0, 0, 30}), 255);
    // A binned frame takes sensor pixel (x + 4*(i/2) + i%2, ...) and has no defects.
    const FrameGeometry bin{0, 0, 320, 240, true};
    const ImageSettings def36{479, 21, 16, 22, 30};
    EXPECT_EQ(m36.FramePixel(bin, 5, 0, def36), m36.SensorPixel(9, 0, def36));
    EXPECT_EQ(m36.FramePixel(bin, 32, 33, def36), m36.SensorPixel(64, 65, def36));
    const FrameGeometry defectInBin{8, 8, 8, 8, true};  // covers sensor (10, 10)
    EXPECT_NE(m36.FramePixel(defectInBin, 1, 1, def36), 255);
}

TEST(ImageModelTest, RenderMatchesThePixelRule) {
    struct Case {
        CameraKind kind;
        FrameGeometry g;
        ImageSettings s;
    };
    const Case cases[] = {
        {CameraKind::k500DColor, {960, 700, 200, 64, false}, {1943, 21, 16, 22, 8}},
        {CameraKind::k500DColor, {0, 0, 1280, 960, true}, {900, 30, 20, 40, 8}},
        {CameraKind::k500DMono, {1990, 1490, 20, 20, false}, {3000, 0, 0, 0, 20}},
        {CameraKind::k36DColor, {0, 0, 752, 480, false}, {479, 21, 16, 22, 30}},
        {CameraKind::k36DMono, {0, 0, 320, 240, true}, {100, 0, 0, 0, 64}},
    };
    for (const Case& c : cases) {
        const ImageModel model(c.kind);
        std::vector<u8> frame(c.g.FrameBytes());
        model.Render(c.g, c.s, frame.data());
        size_t mismatches = 0;
        for (u32 j = 0; j < c.g.height; ++j)
            for (u32 i = 0; i < c.g.width; ++i)
                mismatches += frame[j * c.g.width + i] != model.FramePixel(c.g, i, j, c.s);
        EXPECT_EQ(mismatches, 0u);
    }
}

// ---------------------------------------------------------------- bulk format

struct SequenceCase {
    const char* camera;
    u32 x, y, w, h;
    u32 readLength;
    std::vector<long> lengths;  // one frame
};

TEST_F(EmulatedCameraTest, FramesArriveInTheFamilysTransfers) {
    std::vector<long> fiveMp = {16380};
    fiveMp.insert(fiveMp.end(), 306, 16368);
    fiveMp.push_back(13872);
    const SequenceCase cases[] = {
        {"36D-C", 0, 0, 752, 480, 131072, {131072, 131072, 98816}},
        {"36D-M", 0, 0, 1024 / 2, 480, 131072, {131072, 114688}},  // 512x480: short last read
        {"500D-C", 0, 0, 2592, 1944, 16384, fiveMp},
        {"500D-C", 0, 0, 640, 480, 16384, std::vector<long>{16380}},  // first chunk only checked
        {"500D-M", 100, 100, 506, 2, 16384, {1025}},
        {"500D-C", 0, 0, 2174, 8, 16384, {16380, 1025}},
        {"500D-C@usb2", 0, 0, 2174, 8, 16384, {16380, 1025}},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.camera << " " << c.w << "x" << c.h);
        Use(c.camera);
        Stream(c.x, c.y, c.w, c.h);
        // Two frames in a row, so the boundary between them is right too.
        std::vector<long> expected = c.lengths;
        expected.insert(expected.end(), c.lengths.begin(), c.lengths.end());
        if (c.w == 640) expected = {16380};
        EXPECT_EQ(Lengths(c.readLength, static_cast<int>(expected.size())), expected);
    }
}

// Assembles one frame from USB 3.0 chunks and checks the bytes that are not image data.
TEST_F(EmulatedCameraTest, ChunksCarryTheImageBytesInOrder) {
    struct Case {
        u32 w, h;
        bool pad;
    };
    for (const Case& c : {Case{640, 480, false}, Case{506, 2, true}, Case{2174, 8, true}}) {
        SCOPED_TRACE(c.w);
        Use("500D-C");
        Stream(0, 0, c.w, c.h);
        const std::vector<u8> expected = cam_->ExpectedFrame();
        const u32 F = c.w * c.h;
        std::vector<u8> frame;
        std::vector<u8> chunk(16384);
        while (frame.size() < F) {
            const long n = Read(chunk.data(), 16384);
            ASSERT_GT(n, 0);
            long image = n;
            if (frame.empty()) image -= 12;
            const bool last = frame.size() + static_cast<size_t>(image) >= F;
            if (last && c.pad) {
                EXPECT_EQ(chunk[n - 1], 0);
                image -= 1;
            }
            if (frame.empty()) {
                EXPECT_EQ(chunk[image], 'Q');  // the trailing non-image bytes
                EXPECT_EQ(chunk[image + 1], 'Z');
            }
            frame.insert(frame.end(), chunk.begin(), chunk.begin() + image);
        }
        EXPECT_EQ(frame, expected);
    }
}

TEST_F(EmulatedCameraTest, Usb2FrameBytesMatchTheImageModelAndTheDefects) {
    Use("36D-C");
    Stream(0, 0, 752, 480);
    std::vector<u8> frame(360960);
    ASSERT_EQ(Read(frame.data(), 131072), 131072);
    ASSERT_EQ(Read(frame.data() + 131072, 131072), 131072);
    ASSERT_EQ(Read(frame.data() + 262144, 131072), 98816);
    const ImageModel model(CameraKind::k36DColor);
    const ImageSettings s{479, 21, 16, 22, 30};
    EXPECT_EQ(frame, cam_->ExpectedFrame());
    EXPECT_EQ(frame[10 * 752 + 10], 255);
    EXPECT_EQ(frame[400 * 752 + 700], 255);
    EXPECT_EQ(frame[5 * 752 + 200], model.SensorPixel(200, 5, s));
}

TEST_F(EmulatedCameraTest, NewGeometryStartsAfterTheReset) {
    Use("36D-C");
    Stream(0, 0, 752, 480);
    ASSERT_TRUE(Out(0xB4, 0, 2));  // 320 x 240 binned
    EXPECT_EQ(Lengths(131072, 3), (std::vector<long>{131072, 131072, 98816}));
    ASSERT_TRUE(dev_->Reset());
    EXPECT_EQ(Lengths(131072, 2), (std::vector<long>{76800, 76800}));
}

TEST_F(EmulatedCameraTest, ResetAndFrameRestartDropThePartialFrame) {
    Use("36D-C");
    Stream(0, 0, 752, 480);
    EXPECT_EQ(Lengths(131072, 1), (std::vector<long>{131072}));
    ASSERT_TRUE(dev_->Reset());
    EXPECT_EQ(Lengths(131072, 4), (std::vector<long>{131072, 131072, 98816, 131072}));
    ASSERT_TRUE(Out(0xA4));
    EXPECT_EQ(Lengths(131072, 3), (std::vector<long>{131072, 131072, 98816}));
    EXPECT_EQ(cam_->FramesCompleted(), 2u);
}

TEST_F(EmulatedCameraTest, FrameRateRegisterAndSpeedLevelSetTheFramePeriod) {
    // 100 frames per second for the emulator: 10 ms up to the model's
    // power-on register (190 here), ten times that at 1000, linear between;
    // the "Low" speed level (code 1) doubles it, code 2 quadruples it.
    const struct {
        u16 reg;
        u16 speedCode;
        double periodMs;
    } cases[] = {
        {190, 0, 10.0}, {94, 3, 10.0},  {1000, 0, 100.0},
        {595, 0, 55.0}, {190, 1, 20.0}, {190, 2, 40.0},
    };
    Use("36D-C", 100);
    Stream(0, 0, 64, 8);  // one 512-byte read per frame
    buffer_.resize(131072);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "register " << c.reg << ", speed code " << c.speedCode);
        ASSERT_TRUE(Out(0xA5, 0, 0, {static_cast<u8>(c.reg), static_cast<u8>(c.reg >> 8)}));
        ASSERT_TRUE(Out(0xB5, 0, c.speedCode));
        // The frame under way when the settings changed, and one more to
        // settle on the new period.
        ASSERT_EQ(Read(buffer_.data(), 131072), 512);
        ASSERT_EQ(Read(buffer_.data(), 131072), 512);
        constexpr int kFrames = 6;
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < kFrames; ++k) ASSERT_EQ(Read(buffer_.data(), 131072), 512);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count() /
            kFrames;
        EXPECT_NEAR(ms, c.periodMs, c.periodMs * 0.25);
    }
}

TEST_F(EmulatedCameraTest, DisabledCameraSendsNothing) {
    Use("36D-C");
    std::vector<u8> buf(131072);
    EXPECT_EQ(Read(buf.data(), 131072, 30), -1);
    EXPECT_EQ(dev_->BulkLastError(), kUsbErrorOperationAborted);
    ASSERT_TRUE(Out(0xB9, 0, 0, {1}));
    EXPECT_EQ(Read(buf.data(), 131072), 131072);
}

TEST_F(EmulatedCameraTest, TriggeredModeSendsOneFramePerTrigger) {
    Use("500D-C");
    Stream(0, 0, 506, 2);
    ASSERT_TRUE(Out(0xB2));
    std::vector<u8> buf(16384);
    const UsbReadContext c = dev_->BeginBulkRead(buf.data(), 16384);
    EXPECT_FALSE(dev_->WaitBulkRead(c, 30));  // nothing without a trigger
    ASSERT_TRUE(Out(0xB8));
    ASSERT_TRUE(Out(0xB8));
    ASSERT_TRUE(dev_->WaitBulkRead(c, kWait));
    u32 n = 0;
    ASSERT_TRUE(dev_->FinishBulkRead(c, &n));
    EXPECT_EQ(n, 1025u);
    EXPECT_EQ(Read(buf.data(), 16384), 1025);    // the second trigger's frame
    EXPECT_EQ(Read(buf.data(), 16384, 30), -1);  // and no more
    EXPECT_EQ(cam_->FramesStarted(), 2u);
}

TEST_F(EmulatedCameraTest, FrameCommandInContinuousModeStartsAFrameAtOnce) {
    Use("500D-C", 1);  // one frame a second: a read would wait for the next one
    Stream(0, 0, 2174, 8);
    std::vector<u8> buf(16384);
    ASSERT_EQ(Read(buf.data(), 16384), 16380);  // the first frame starts at once
    ASSERT_TRUE(Out(0xB3));
    EXPECT_EQ(Read(buf.data(), 16384), 16380);  // a new frame, not the rest of the old one
    EXPECT_EQ(Read(buf.data(), 16384), 1025);
}

TEST_F(EmulatedCameraTest, ReadsCompleteInOrderUpToTheLimit) {
    Use("36D-C");
    Stream(0, 0, 752, 480);  // 360960 bytes: 705 reads of 512
    constexpr int kReads = kUsbMaxPendingReads;
    std::vector<u8> bufs(static_cast<size_t>(kReads + 1) * 512);
    std::vector<UsbReadContext> ctx;
    for (int i = 0; i < kReads; ++i) {
        ctx.push_back(dev_->BeginBulkRead(bufs.data() + i * 512, 512));
        ASSERT_NE(ctx.back(), kNoUsbRead);
        EXPECT_EQ(dev_->BulkLastError(), kUsbErrorIoPending);
        EXPECT_FALSE(dev_->BulkStartFailed());
    }
    EXPECT_EQ(dev_->BeginBulkRead(bufs.data() + kReads * 512, 512), kNoUsbRead);
    EXPECT_TRUE(dev_->BulkStartFailed());
    EXPECT_EQ(dev_->BulkLastError(), kUsbErrorBusy);
    // Waiting for the last one completes every read before it, in order.
    ASSERT_TRUE(dev_->WaitBulkRead(ctx.back(), kWait));
    std::vector<u8> stream;
    for (int i = 0; i < kReads; ++i) {
        u32 n = 0;
        ASSERT_TRUE(dev_->FinishBulkRead(ctx[i], &n));
        ASSERT_EQ(n, 512u);
        stream.insert(stream.end(), bufs.begin() + i * 512, bufs.begin() + i * 512 + 512);
    }
    const std::vector<u8> frame = cam_->ExpectedFrame();
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), stream.begin()));
    EXPECT_TRUE(
        std::equal(stream.begin() + 360960, stream.end(), frame.begin()));  // the next frame
    u32 n = 0;
    EXPECT_FALSE(dev_->FinishBulkRead(ctx[0], &n));  // already finished
}

TEST_F(EmulatedCameraTest, TransferSizeIsRoundedToWholePackets) {
    struct Case {
        const char* camera;
        u16 packet;
        u32 asked, set;
    };
    for (const Case& c :
         {Case{"500D-C", 1024, 524288, 524288}, Case{"500D-C", 1024, 524289, 525312},
          Case{"500D-C@usb2", 512, 1000, 1024}, Case{"36D-C", 512, 1, 512}}) {
        Use(c.camera);
        EXPECT_EQ(dev_->BulkMaxPacketSize(), c.packet);
        ASSERT_TRUE(dev_->SetBulkTransferSize(c.asked));
        EXPECT_EQ(dev_->BulkTransferSize(), c.set);
        EXPECT_EQ(cam_->BulkTransferSize(), c.set);
    }
}

// -------------------------------------------------------------------- faults

TEST_F(EmulatedCameraTest, InjectedControlFailures) {
    Use("36D-C");
    cam_->FailControlRequests(2);
    EXPECT_FALSE(Out(0xB7, 100, 9));
    EXPECT_FALSE(Out(0xA4));
    EXPECT_TRUE(Out(0xA4));
    EXPECT_EQ(cam_->State().image.exposure, 479);  // a failed request changes nothing
    cam_->FailControlRequests(1, 0xB7);
    EXPECT_TRUE(Out(0xA4));
    EXPECT_FALSE(Out(0xB7, 100, 9));
    EXPECT_TRUE(Out(0xB7, 100, 9));
    EXPECT_EQ(cam_->State().image.exposure, 100);
}

TEST_F(EmulatedCameraTest, ShortRepliesCompleteWithTheBytesSent) {
    Use("36D-C");
    u8 reply[10];
    u32 moved = 99;
    cam_->ShortenControlReplies(1, 0, 0xB6);
    std::memset(reply, 0xAA, sizeof reply);
    EXPECT_TRUE(Out(0xA4));  // OUT requests are not shortened
    EXPECT_TRUE(dev_->VendorRequest(UsbDirection::In, 0xB6, 0, 9, reply, 10, &moved));
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(reply[0], 0xAA);  // nothing arrived over the host's bytes
    // Two replies cut to 5 bytes, then the whole reply again.
    cam_->ShortenControlReplies(2, 5);
    for (int i = 0; i < 2; ++i) {
        std::memset(reply, 0xAA, sizeof reply);
        EXPECT_TRUE(dev_->VendorRequest(UsbDirection::In, 0xB6, 0, 9, reply, 10, &moved));
        EXPECT_EQ(moved, 5u);
        EXPECT_EQ(reply[0], 479 >> 8);
        EXPECT_EQ(reply[1], 479 & 0xFF);
        EXPECT_EQ(reply[5], 0xAA);
    }
    EXPECT_TRUE(dev_->VendorRequest(UsbDirection::In, 0xB6, 0, 9, reply, 10, &moved));
    EXPECT_EQ(moved, 10u);
    EXPECT_EQ(reply[5], 0);
}

TEST_F(EmulatedCameraTest, HangingControlRequestIsAbortedAfterTheTimeOut) {
    Use("36D-C");
    dev_->SetControlTimeout(20);
    cam_->HangControlRequests(1);
    EXPECT_FALSE(Out(0xB7, 100, 9));
    EXPECT_EQ(dev_->LastError(), kUsbErrorOperationAborted);
    EXPECT_EQ(cam_->State().image.exposure, 479);
    EXPECT_TRUE(Out(0xB7, 100, 9));
}

TEST_F(EmulatedCameraTest, BulkTimeoutsLastForTheirCountOrUntilCleared) {
    Use("36D-C");
    Stream(0, 0, 752, 480);
    std::vector<u8> buf(131072);
    cam_->SetBulkTimeouts(2);
    EXPECT_EQ(Read(buf.data(), 131072, 20), -1);
    EXPECT_EQ(Read(buf.data(), 131072, 20), -1);
    EXPECT_EQ(Read(buf.data(), 131072), 131072);
    cam_->SetBulkTimeouts(EmulatedCamera::kForever);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Read(buf.data(), 131072, 10), -1);
    cam_->ClearBulkTimeouts();
    EXPECT_GT(Read(buf.data(), 131072), 0);
}

TEST_F(EmulatedCameraTest, StrayAndDroppedReads) {
    Use("36D-C");
    Stream(0, 0, 752, 480);
    EXPECT_EQ(Lengths(131072, 1), (std::vector<long>{131072}));
    cam_->InjectStrayRead(50000);
    EXPECT_EQ(Lengths(131072, 3), (std::vector<long>{50000, 131072, 98816}));
    cam_->DropNextRead();  // the first share of the next frame is lost
    EXPECT_EQ(Lengths(131072, 2), (std::vector<long>{131072, 98816}));
    Use("500D-C");
    Stream(0, 0, 2174, 8);
    cam_->DropNextRead();  // chunk 0 is lost
    EXPECT_EQ(Lengths(16384, 3), (std::vector<long>{1025, 16380, 1025}));
}

TEST_F(EmulatedCameraTest, UnplugAndReplug) {
    Use("36D-C,500D-M");
    Stream(0, 0, 752, 480);
    std::vector<u8> buf(131072);
    const UsbReadContext pending = dev_->BeginBulkRead(buf.data(), 131072);
    cam_->Unplug();
    EXPECT_TRUE(dev_->WaitBulkRead(pending, kWait));
    u32 n = 0;
    EXPECT_FALSE(dev_->FinishBulkRead(pending, &n));
    EXPECT_EQ(dev_->BulkLastError(), kUsbErrorDeviceNotConnected);
    EXPECT_FALSE(Out(0xA4));
    EXPECT_FALSE(dev_->Reset());
    EXPECT_EQ(dev_->LastError(), kUsbErrorDeviceNotConnected);
    EXPECT_EQ(dev_->BeginBulkRead(buf.data(), 131072), kNoUsbRead);
    EXPECT_TRUE(dev_->BulkStartFailed());
    CUsbDevice other(bus_.CreateBackend());
    EXPECT_EQ(other.DeviceCount(), 1);
    ASSERT_TRUE(other.Open(0));
    EXPECT_EQ(other.UsbAddress(), 2);  // the remaining camera keeps its address
    EXPECT_FALSE(other.Open(1));
    cam_->Replug();
    EXPECT_EQ(other.DeviceCount(), 2);
    EXPECT_TRUE(Out(0xA4));
    EXPECT_EQ(Read(buf.data(), 131072), 131072);
}

TEST_F(EmulatedCameraTest, ScheduledUnplugAfterItsFramesAndReplugWhenDue) {
    Use("36D-C");
    Stream(0, 0, 752, 480);  // frames of 131072 + 131072 + 98816 bytes
    cam_->ScheduleUnplug(2, 200);
    EXPECT_EQ(Lengths(131072, 6),
              (std::vector<long>{131072, 131072, 98816, 131072, 131072, 98816}));
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_FALSE(cam_->IsPlugged());
    EXPECT_EQ(Read(buffer_.data(), 131072), -2);
    // Back once a host reaches for it after the time.
    const auto limit = gone + std::chrono::milliseconds(kWait);
    while (!dev_->Reset() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(std::chrono::steady_clock::now() - gone, std::chrono::milliseconds(200));
    EXPECT_TRUE(cam_->IsPlugged());
    ASSERT_TRUE(Out(0xA4));
    EXPECT_EQ(Lengths(131072, 3), (std::vector<long>{131072, 131072, 98816}));
    // No step left: it stays.
    EXPECT_EQ(Lengths(131072, 3), (std::vector<long>{131072, 131072, 98816}));
    EXPECT_TRUE(cam_->IsPlugged());
}

TEST_F(EmulatedCameraTest, ACameraOpensForOneHostAtATime) {
    Use("500D-C,36D-M");  // camera 0 open in dev_
    CUsbDevice other(bus_.CreateBackend());
    EXPECT_FALSE(other.Open(0));
    EXPECT_EQ(other.LastError(), kUsbErrorAccessDenied);
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(other.DeviceCount(), 2);  // still counted
    ASSERT_TRUE(other.Open(1));
    // A host reopens its own camera; moving to one in use closes its own.
    EXPECT_TRUE(dev_->Open(0));
    EXPECT_FALSE(dev_->Open(1));
    EXPECT_EQ(dev_->LastError(), kUsbErrorAccessDenied);
    {
        CUsbDevice third(bus_.CreateBackend());
        EXPECT_TRUE(third.Open(0));
    }  // closed as it goes
    other.Close();
    ASSERT_TRUE(dev_->Open(1));
    // Unplugged and back, the camera is still the first host's.
    const auto held = bus_.Camera(1);
    held->Unplug();
    held->Replug();
    EXPECT_FALSE(other.Open(1));
    EXPECT_EQ(other.LastError(), kUsbErrorAccessDenied);
    dev_.reset();
    EXPECT_TRUE(other.Open(1));
}

// -------------------------------------------------------------- configuration

TEST(CameraListTest, ParsesKindsProductIdsAndPorts) {
    std::vector<CameraConfig> out;
    ASSERT_TRUE(ParseCameraList("500D-C, 500d-m@usb2,36D-C,36D-M,pid:1a2B", &out));
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].kind, CameraKind::k500DColor);
    EXPECT_FALSE(out[0].usb2Port);
    EXPECT_EQ(out[1].kind, CameraKind::k500DMono);
    EXPECT_TRUE(out[1].usb2Port);
    EXPECT_EQ(out[2].kind, CameraKind::k36DColor);
    EXPECT_EQ(out[3].kind, CameraKind::k36DMono);
    EXPECT_EQ(out[4].kind, CameraKind::kUnregistered);
    EXPECT_EQ(out[4].productId, 0x1A2B);
    ASSERT_TRUE(ParseCameraList("", &out));
    EXPECT_TRUE(out.empty());
    // A serial text of its own comes last, after the port.
    ASSERT_TRUE(ParseCameraList("36D-M#AB12, 500D-C@usb2 # 7", &out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, CameraKind::k36DMono);
    EXPECT_EQ(out[0].serial, "AB12");
    EXPECT_TRUE(out[1].usb2Port);
    EXPECT_EQ(out[1].serial, "7");
    EXPECT_FALSE(ParseCameraList("36D-M#,36D-C#0123456789ABCDEF,36D-C#a b", &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(ParseCameraList("36D-C,700D-C,pid:12345,pid:xyz,36D-C@usb3", &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, CameraKind::k36DColor);
}

TEST(CameraListTest, UnplugStepsText) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::pair<u64, u32>> steps;
    };
    const Case cases[] = {
        {"60:1000", true, {{60, 1000}}},
        {" 5 : 0 , 30:250", true, {{5, 0}, {30, 250}}},
        {"", true, {}},
        {"60", false, {}},
        {"x:10", false, {}},
        {"10:-1", false, {}},
        {"10:3600001", false, {}},
        {"10:100,", true, {{10, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<UnplugStep> out;
        EXPECT_EQ(c.ok, ParseUnplugSteps(c.text, &out));
        ASSERT_EQ(c.steps.size(), out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(c.steps[i].first, out[i].afterFrames);
            EXPECT_EQ(c.steps[i].second, out[i].forMs);
        }
    }
}

TEST(CameraListTest, FramesPerSecondText) {
    EXPECT_EQ(ParseFramesPerSecond(nullptr), 30u);
    EXPECT_EQ(ParseFramesPerSecond("0"), 0u);
    EXPECT_EQ(ParseFramesPerSecond("60"), 60u);
    EXPECT_EQ(ParseFramesPerSecond("fast"), 30u);
    EXPECT_EQ(ParseFramesPerSecond(""), 30u);
    EXPECT_EQ(ParseFramesPerSecond("-5"), 30u);
}

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

TEST(CameraListTest, BusTakesTheEnvironment) {
    SetEnv("QZ_EMULATED_CAMERAS", "36D-M,pid:0042");
    SetEnv("QZ_EMULATED_FPS", "0");
    EmulatedBus bus;
    bus.ConfigureFromEnvironment();
    EXPECT_EQ(bus.Size(), 2u);
    EXPECT_EQ(bus.FramesPerSecond(), 0u);
    EXPECT_EQ(bus.Camera(1)->ProductId(), 0x0042);
    SetEnv("QZ_EMULATED_CAMERAS", "");
    bus.ConfigureFromEnvironment();
#ifndef _WIN32
    // Windows cannot tell an empty variable from an unset one.
    EXPECT_EQ(bus.Size(), 0u);
#endif
    SetEnv("QZ_EMULATED_CAMERAS", "36D-C");
    SetEnv("QZ_EMULATED_UNPLUG", "1:100");
    bus.ConfigureFromEnvironment();
    {
        CUsbDevice dev(bus.CreateBackend());
        ASSERT_TRUE(dev.Open(0));
        ASSERT_TRUE(dev.VendorRequest(UsbDirection::Out, 0xB9, 0, 0, std::vector<u8>{1}.data(), 1));
        ASSERT_TRUE(dev.Reset());
        std::vector<u8> buf(131072);
        for (int i = 0; i < 3; ++i) {
            const UsbReadContext c = dev.BeginBulkRead(buf.data(), 131072);
            ASSERT_TRUE(dev.WaitBulkRead(c, 5000));
            u32 n = 0;
            EXPECT_TRUE(dev.FinishBulkRead(c, &n));
        }
        EXPECT_FALSE(bus.Camera(0)->IsPlugged());  // the first camera, after one frame
    }
    SetEnv("QZ_EMULATED_UNPLUG", nullptr);
    SetEnv("QZ_EMULATED_CAMERAS", nullptr);
    SetEnv("QZ_EMULATED_FPS", nullptr);
    bus.ConfigureFromEnvironment();
    ASSERT_EQ(bus.Size(), 1u);
    EXPECT_EQ(bus.Camera(0)->Kind(), CameraKind::k500DColor);
    EXPECT_EQ(bus.FramesPerSecond(), 30u);
}

}  // namespace
