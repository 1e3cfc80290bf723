// The camera channel's requests against the emulated camera: bytes on the
// wire, compare-before-send, preset and window selection, pixel type
// fallback, acquisition-mode re-sends, the initialisation sequence and
// parameter sets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "device/channel/camera_channel.h"
#include "device/result_codes.h"
#include "device_test_support.h"

namespace qz::test {
namespace {

class Channel {
  public:
    explicit Channel(std::string_view cameras) {
        EXPECT_TRUE(bus.Configure(cameras));
        camera = bus.Camera(0);
        channel = OpenChannel(bus);
        pauses = std::make_unique<PauseRecorder>(camera.get());
        if (channel) channel->SetPauseFunction(pauses->Function());
    }
    std::vector<emu::LoggedRequest> Log() const { return camera->RequestLog(); }
    void AttachMirror() {
        // A mirror without programming anything: the block of an empty store.
        channel->mirror = &store.info;
        channel->mirrorEffects = &store.effects;
    }

    emu::EmulatedBus bus;
    std::shared_ptr<emu::EmulatedCamera> camera;
    std::unique_ptr<CCameraChannel> channel;
    std::unique_ptr<PauseRecorder> pauses;
    MirrorRecords store;
};

std::vector<u8> Bytes(std::initializer_list<int> values) {
    std::vector<u8> out;
    for (int v : values) out.push_back(static_cast<u8>(v));
    return out;
}

// ---- bytes on the wire ----------------------------------------------------------

struct WireCase {
    const char* name;
    const char* cameras;
    std::function<int(CCameraChannel&)> send;
    u8 code;
    u16 value;
    u16 index;
    std::vector<u8> payload;
    std::function<void(CCameraChannel&)> prepare = nullptr;  // before the log is cleared
};

class WireBytes : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireBytes, RequestCarriesTheseBytes) {
    const WireCase& c = GetParam();
    Channel ch(c.cameras);
    ASSERT_TRUE(ch.channel);
    if (c.prepare) c.prepare(*ch.channel);
    ch.camera->ClearRequestLog();
    ASSERT_EQ(c.send(*ch.channel), kResultOk);
    const auto sent = ch.camera->RequestsWithCode(c.code);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].accepted);
    EXPECT_FALSE(sent[0].in());
    EXPECT_EQ(sent[0].requestType, 0x40);  // vendor, device, host to device
    EXPECT_EQ(sent[0].value, c.value);
    EXPECT_EQ(sent[0].index, c.index);
    EXPECT_EQ(sent[0].Payload(), c.payload);
}

INSTANTIATE_TEST_SUITE_P(
    Channel, WireBytes,
    ::testing::
        Values(
            WireCase{"Window", "500D-C",
                     [](CCameraChannel& c) {
                         return c.WriteWindow({272, 204, 2048, 1536});
                     },
                     0xBD, 0, 0, Bytes({0x00, 0xCC, 0x05, 0xFF, 0x01, 0x10, 0x07, 0xFF})},
            WireCase{"ColorGains", "500D-C",
                     [](CCameraChannel& c) { return c.SetColorGains(21, 16, 22); }, 0xB0, 0, 0,
                     Bytes({0x15, 0x10, 0x16})},
            WireCase{"MonoGain", "500D-M", [](CCameraChannel& c) { return c.SetMonoGain(8); }, 0xB0,
                     0, 2, Bytes({0x08, 0x00})},
            WireCase{"FrameRateValue", "500D-C",
                     [](CCameraChannel& c) { return c.SetFrameRateValue(500); }, 0xA5, 0, 0,
                     Bytes({0xF4, 0x01})},
            WireCase{"ExposureTime",
                     "500D-C",
                     [](CCameraChannel& c) { return c.SetExposureTime(1943); },
                     0xB7,
                     1943,
                     9,
                     {}},
            WireCase{"EnableOn", "500D-C", [](CCameraChannel& c) { return c.Enable(true); }, 0xB9,
                     0, 0, Bytes({1})},
            WireCase{"EnableOff", "500D-C", [](CCameraChannel& c) { return c.Enable(false); }, 0xB9,
                     0, 0, Bytes({0})},
            WireCase{"Preset",
                     "500D-C",
                     [](CCameraChannel& c) { return c.SelectPreset(3, false, false); },
                     0xB4,
                     0,
                     3,
                     {}},
            WireCase{"SpeedLevel0",
                     "500D-C",
                     [](CCameraChannel& c) { return c.SetSpeedLevel(0); },
                     0xB5,
                     0,
                     3,
                     {},
                     [](CCameraChannel& c) { c.SetSpeedLevel(2); }},
            WireCase{"SpeedLevel1",
                     "500D-C",
                     [](CCameraChannel& c) { return c.SetSpeedLevel(1); },
                     0xB5,
                     0,
                     0,
                     {}},
            WireCase{"SpeedLevel2",
                     "500D-C",
                     [](CCameraChannel& c) { return c.SetSpeedLevel(2); },
                     0xB5,
                     0,
                     1,
                     {}},
            WireCase{"SpeedLevel3",
                     "500D-C",
                     [](CCameraChannel& c) { return c.SetSpeedLevel(3); },
                     0xB5,
                     0,
                     2,
                     {}},
            WireCase{"PixelType10",
                     "500D-C",
                     [](CCameraChannel& c) { return c.SetPixelType(10); },
                     0xA6,
                     0,
                     0,
                     {}},
            WireCase{"PixelType12",
                     "500D-C",
                     [](CCameraChannel& c) { return c.SetPixelType(12); },
                     0xA6,
                     0,
                     1,
                     {}},
            WireCase{"PixelType0",
                     "36D-M",
                     [](CCameraChannel& c) { return c.SetPixelType(0); },
                     0xA6,
                     0,
                     0,
                     {}},
            WireCase{"PixelType2",
                     "36D-M",
                     [](CCameraChannel& c) { return c.SetPixelType(2); },
                     0xA6,
                     0,
                     1,
                     {}},
            WireCase{"ContinuousMode",
                     "500D-C",
                     [](CCameraChannel& c) { return c.SetAcquisitionMode(0); },
                     0xB1,
                     0,
                     0,
                     {}},
            WireCase{"TriggeredMode",
                     "500D-C",
                     [](CCameraChannel& c) { return c.SetAcquisitionMode(1); },
                     0xB2,
                     0,
                     0,
                     {}},
            WireCase{
                "UserData", "500D-C",
                [](CCameraChannel& c) {
                    const u8 text[3] = {'A', 'B', 'C'};
                    return c.WriteUserData(text, 3);
                },
                0xBE, 0, 0, Bytes({'A', 'B', 'C'})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelRead, RegisterReplyHighByteFirst) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ASSERT_EQ(ch.channel->SetExposureTime(1943), kResultOk);
    ch.camera->ClearRequestLog();
    u16 exposure = 0;
    ASSERT_EQ(ch.channel->ReadExposureTime(&exposure), kResultOk);
    const auto reads = ch.camera->RequestsWithCode(0xB6);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads[0].in());
    EXPECT_EQ(reads[0].requestType, 0xC0);
    EXPECT_EQ(reads[0].index, 9);
    EXPECT_EQ(reads[0].length, 10);
    EXPECT_EQ(reads[0].data[0], 0x07);
    EXPECT_EQ(reads[0].data[1], 0x97);
    EXPECT_EQ(exposure, 1943);
    EXPECT_EQ(ch.channel->ReadExposureTime(nullptr), kResultInvalidArgument);
}

TEST(ChannelRead, DefectTableInChunksOf64) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ch.camera->ClearRequestLog();
    u8 table[56 * 4];
    std::memset(table, 0xAA, sizeof table);
    ASSERT_EQ(ch.channel->ReadDefectTable(table, 56), kResultOk);
    const auto reads = ch.camera->RequestsWithCode(0xBF);
    ASSERT_EQ(reads.size(), 4u);
    const u16 addresses[4] = {32, 96, 160, 224};
    const u16 lengths[4] = {64, 64, 64, 32};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reads[i].index, addresses[i]);
        EXPECT_EQ(reads[i].length, lengths[i]);
    }
    const auto memory = ch.camera->Memory();
    EXPECT_EQ(0, std::memcmp(table, memory.data() + 32, sizeof table));
    // First entry: column 10, row 10, low byte first.
    EXPECT_EQ(table[0], 10);
    EXPECT_EQ(table[1], 0);
    EXPECT_EQ(table[2], 10);

    ch.camera->ClearRequestLog();
    EXPECT_EQ(ch.channel->ReadDefectTable(table, 0), kResultOk);
    EXPECT_TRUE(ch.Log().empty());
}

TEST(ChannelRead, FailedDefectChunkStopsReading) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    u8 table[56 * 4];
    std::memset(table, 0xAA, sizeof table);
    ch.camera->ClearRequestLog();
    ch.camera->FailControlRequests(1, 0xBF);
    EXPECT_EQ(ch.channel->ReadDefectTable(table, 56), kResultRequestFailed);
    EXPECT_EQ(ch.camera->CountRequests(0xBF), 1u);  // nothing after the failed chunk
    EXPECT_EQ(table[64], 0xAA);
}

// ---- compare before send ----------------------------------------------------------

struct RepeatCase {
    const char* name;
    const char* cameras;
    std::function<int(CCameraChannel&)> set;
};

class CompareBeforeSend : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(CompareBeforeSend, ValueInForceSendsNothing) {
    const RepeatCase& c = GetParam();
    Channel ch(c.cameras);
    ASSERT_TRUE(ch.channel);
    ASSERT_EQ(c.set(*ch.channel), kResultOk);
    const std::size_t sent = ch.Log().size();
    EXPECT_GT(sent, 0u);
    ch.camera->ClearRequestLog();
    EXPECT_EQ(c.set(*ch.channel), kResultOk);
    EXPECT_TRUE(ch.Log().empty()) << Labels(ch.Log()).front();
}

INSTANTIATE_TEST_SUITE_P(
    Channel, CompareBeforeSend,
    ::testing::Values(
        RepeatCase{"ExposureTime", "500D-C",
                   [](CCameraChannel& c) { return c.SetExposureTime(1000); }},
        RepeatCase{"ColorGains", "500D-C",
                   [](CCameraChannel& c) { return c.SetColorGains(30, 16, 40); }},
        RepeatCase{"MonoGain", "36D-M", [](CCameraChannel& c) { return c.SetMonoGain(40); }},
        RepeatCase{"FrameRateValue", "36D-C",
                   [](CCameraChannel& c) { return c.SetFrameRateValue(190); }},
        RepeatCase{"SpeedLevel", "500D-C", [](CCameraChannel& c) { return c.SetSpeedLevel(2); }},
        RepeatCase{"PixelType", "500D-C", [](CCameraChannel& c) { return c.SetPixelType(10); }},
        RepeatCase{"AcquisitionMode", "500D-C",
                   [](CCameraChannel& c) { return c.SetAcquisitionMode(1); }},
        RepeatCase{"Window", "500D-C",
                   [](CCameraChannel& c) {
                       return c.SelectWindow({100, 100, 640, 480}, false, true);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- preset and window ----------------------------------------------------------------

TEST(ChannelPreset, PresetInForceRefusedUnlessForced) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ch.AttachMirror();
    ASSERT_EQ(ch.channel->SetExposureTime(1500), kResultOk);
    ASSERT_EQ(ch.channel->SelectPreset(2, false, true), kResultOk);
    EXPECT_EQ(ch.channel->params.current.usePreset, 1u);
    EXPECT_EQ(ch.channel->params.current.PresetIndex(), 2);
    EXPECT_EQ(ch.channel->params.current.exposureTime, 1500);  // read back from the camera
    EXPECT_EQ(ch.store.info.usePreset, 1u);
    EXPECT_EQ(ch.store.info.PresetIndex(), 2);
    EXPECT_EQ(ch.store.info.exposureTime, 1500);

    ch.camera->ClearRequestLog();
    EXPECT_EQ(ch.channel->SelectPreset(2, false, true), kResultInvalidArgument);
    EXPECT_TRUE(ch.Log().empty());

    EXPECT_EQ(ch.channel->SelectPreset(2, true, false), kResultOk);
    EXPECT_EQ(Labels(ch.Log()), (std::vector<std::string>{"B4", "reset"}));
}

TEST(ChannelPreset, PresetRewritesOnlyItsByte) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ASSERT_EQ(ch.channel->SelectWindow({0x100, 4, 640, 480}, false, false), kResultOk);
    ASSERT_EQ(ch.channel->SelectPreset(5, false, false), kResultOk);
    EXPECT_EQ(ch.channel->params.current.roiX, 0x105);
    EXPECT_EQ(ch.channel->params.current.roiY, 4);
}

TEST(ChannelPreset, ReadBackFailureKeepsExposure) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ch.AttachMirror();
    ch.store.info.exposureTime = 5;
    ch.camera->FailControlRequests(1, 0xB6);
    ASSERT_EQ(ch.channel->SelectPreset(1, false, true), kResultOk);
    EXPECT_EQ(ch.channel->params.current.exposureTime, 60);
    EXPECT_EQ(ch.store.info.exposureTime, 60);  // the live value, read back or not
    // Without read-back the mirror's exposure time is left alone.
    ch.store.info.exposureTime = 5;
    ASSERT_EQ(ch.channel->SelectPreset(2, false, false), kResultOk);
    EXPECT_EQ(ch.store.info.exposureTime, 5);
    EXPECT_EQ(ch.store.info.PresetIndex(), 2);
}

TEST(ChannelPreset, FailedPresetChangesNothing) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ch.AttachMirror();
    ch.camera->FailControlRequests(1, 0xB4);
    EXPECT_EQ(ch.channel->SelectPreset(1, false, true), kResultRequestFailed);
    EXPECT_EQ(ch.channel->params.current.usePreset, 0u);
    EXPECT_EQ(ch.store.info.usePreset, 0u);
    EXPECT_EQ(ch.camera->CountResets(), 0u);
}

TEST(ChannelWindow, WindowInForceSendsNothingAndReadsNothingBack) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ch.AttachMirror();
    ASSERT_EQ(ch.channel->SelectWindow({272, 204, 2048, 1536}, false, true), kResultOk);
    EXPECT_EQ(ch.channel->params.current.usePreset, 0u);
    EXPECT_EQ(ch.store.info.roiX, 272);
    EXPECT_EQ(ch.store.info.roiY, 204);
    EXPECT_EQ(ch.store.info.roiWidth, 2048);
    EXPECT_EQ(ch.store.info.roiHeight, 1536);
    EXPECT_EQ(ch.store.info.exposureTime, ch.channel->params.current.exposureTime);

    ch.camera->ClearRequestLog();
    EXPECT_EQ(ch.channel->SelectWindow({272, 204, 2048, 1536}, false, true), kResultOk);
    EXPECT_TRUE(ch.Log().empty());

    EXPECT_EQ(ch.channel->SelectWindow({272, 204, 2048, 1536}, true, false), kResultOk);
    EXPECT_EQ(Labels(ch.Log()), (std::vector<std::string>{"BD", "reset"}));
}

TEST(ChannelWindow, WindowAfterPresetIsSentAndReadsBack) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ASSERT_EQ(ch.channel->SelectPreset(0, false, false), kResultOk);
    ch.camera->ClearRequestLog();
    // Same numbers as the live region fields, but a preset is in force.
    const DeviceInfo live = ch.channel->LiveValues();
    ASSERT_EQ(ch.channel->SelectWindow({live.roiX, live.roiY, 640, 480}, false, true), kResultOk);
    EXPECT_EQ(Labels(ch.Log()), (std::vector<std::string>{"BD", "reset", "B6"}));
}

TEST(ChannelWindow, StalledWindowGivesRequestFailed) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ch.camera->FailControlRequests(1, 0xBD);
    EXPECT_EQ(ch.channel->SelectWindow({0, 0, 640, 480}, false, true), kResultRequestFailed);
    EXPECT_EQ(ch.camera->CountResets(), 0u);
    EXPECT_EQ(ch.channel->params.current.roiWidth, 0);
}

// ---- pixel type ------------------------------------------------------------------------

TEST(ChannelPixelType, StalledRequestFallsBackToEightBit) {
    struct Case {
        const char* cameras;
        int code;
        int fallback;
    } cases[] = {{"500D-C", 12, 10}, {"36D-M", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        Channel ch(c.cameras);
        ASSERT_TRUE(ch.channel);
        ch.AttachMirror();
        ch.store.info.pixelType = 77;
        ch.camera->FailControlRequests(1, 0xA6);
        EXPECT_EQ(ch.channel->SetPixelType(c.code), kResultOk);
        EXPECT_EQ(ch.camera->CountRequests(0xA6), 1u);
        EXPECT_EQ(ch.channel->params.current.pixelType, c.fallback);
        EXPECT_EQ(ch.store.info.pixelType, c.fallback);
    }
}

TEST(ChannelPixelType, CodesOfTheOtherVariantRefused) {
    struct Case {
        const char* cameras;
        int code;
    } cases[] = {{"500D-C", 0}, {"500D-C", 2}, {"500D-C", 11}, {"36D-M", 10},
                 {"36D-M", 12}, {"36D-M", 1},  {"36D-M", -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cameras << " " << c.code);
        Channel ch(c.cameras);
        ASSERT_TRUE(ch.channel);
        ch.camera->ClearRequestLog();
        EXPECT_EQ(ch.channel->SetPixelType(c.code), kResultNotSupported);
        EXPECT_TRUE(ch.Log().empty());
        EXPECT_EQ(ch.channel->params.current.pixelType, -1);
    }
}

// ---- acquisition mode -------------------------------------------------------------------

TEST(ChannelAcquisitionMode, MonoWithMirrorResendsExposureBetweenPauses) {
    Channel ch("500D-M");
    ASSERT_TRUE(ch.channel);
    ASSERT_EQ(ch.channel->SetExposureTime(777), kResultOk);
    ch.AttachMirror();
    ch.camera->ClearRequestLog();
    EXPECT_EQ(ch.channel->SetAcquisitionMode(1), kResultOk);
    EXPECT_EQ(ch.pauses->Merged(),
              (std::vector<std::string>{"B2", "pause 200", "B7", "pause 100"}));
    const auto exposure = ch.camera->RequestsWithCode(0xB7);
    ASSERT_EQ(exposure.size(), 1u);
    EXPECT_EQ(exposure[0].value, 777);
    EXPECT_EQ(exposure[0].index, 9);
    EXPECT_EQ(ch.store.info.acquisitionMode, 1u);
    EXPECT_EQ(ch.channel->params.current.acquisitionMode, 1u);
}

TEST(ChannelAcquisitionMode, ColorWithMirrorResendsGainsAndExposure) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ASSERT_EQ(ch.channel->SetColorGains(21, 16, 22), kResultOk);
    ch.AttachMirror();
    ch.camera->ClearRequestLog();
    EXPECT_EQ(ch.channel->SetAcquisitionMode(0), kResultOk);
    EXPECT_EQ(ch.pauses->Merged(),
              (std::vector<std::string>{"B1", "pause 200", "B0/0", "B7", "pause 100"}));
    EXPECT_EQ(ch.camera->RequestsWithCode(0xB0)[0].Payload(), Bytes({21, 16, 22}));
}

TEST(ChannelAcquisitionMode, ResultOfTheExposureResendIsReturned) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ch.AttachMirror();
    ch.camera->FailControlRequests(1, 0xB7);
    EXPECT_EQ(ch.channel->SetAcquisitionMode(1), kResultRequestFailed);
    // The mode itself was accepted.
    EXPECT_EQ(ch.channel->params.current.acquisitionMode, 1u);
}

TEST(ChannelAcquisitionMode, WithoutMirrorNoResendsNoPauses) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ch.camera->ClearRequestLog();
    EXPECT_EQ(ch.channel->SetAcquisitionMode(1), kResultOk);
    EXPECT_EQ(ch.pauses->Merged(), (std::vector<std::string>{"B2"}));
}

TEST(ChannelAcquisitionMode, InvalidModeOrFailureChangesNothing) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ch.AttachMirror();
    ch.camera->ClearRequestLog();
    for (int mode : {2, -1, 3})
        EXPECT_EQ(ch.channel->SetAcquisitionMode(mode), kResultInvalidArgument);
    EXPECT_TRUE(ch.Log().empty());
    EXPECT_EQ(ch.pauses->Count(), 0u);

    ch.camera->FailControlRequests(1, 0xB2);
    EXPECT_EQ(ch.channel->SetAcquisitionMode(1), kResultRequestFailed);
    EXPECT_EQ(ch.channel->params.current.acquisitionMode, 3u);
    EXPECT_EQ(ch.store.info.acquisitionMode, 0u);
    EXPECT_EQ(ch.pauses->Count(), 0u);
}

TEST(ChannelAcquisitionMode, ContinuousStreamFollowsModeAndFrameCount) {
    struct Case {
        int mode;
        u32 framesPerTrigger;
        int continuous;
    } cases[] = {{0, 1, 1}, {1, 1, 0}, {1, 0, 1}, {0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.framesPerTrigger);
        Channel ch("500D-C");
        ASSERT_TRUE(ch.channel);
        ch.channel->params.current.framesPerTrigger = c.framesPerTrigger;
        ch.channel->params.continuousStream = 5;
        ASSERT_EQ(ch.channel->SetAcquisitionMode(c.mode), kResultOk);
        EXPECT_EQ(ch.channel->params.continuousStream, c.continuous);
    }
}

// ---- closed channel ---------------------------------------------------------------------

TEST(ChannelClosed, EveryRequestGivesNotOpen) {
    emu::EmulatedBus bus;
    ASSERT_TRUE(bus.Configure("500D-C"));
    CCameraChannel channel(bus.CreateBackend());  // never opened
    u16 exposure = 0;
    u8 buffer[64] = {};
    EXPECT_EQ(channel.Enable(true), kResultNotOpen);
    EXPECT_EQ(channel.SelectPreset(1, false, true), kResultNotOpen);
    EXPECT_EQ(channel.SelectWindow({0, 0, 64, 64}, false, true), kResultNotOpen);
    EXPECT_EQ(channel.WriteWindow({0, 0, 64, 64}), kResultNotOpen);
    EXPECT_EQ(channel.SetPixelType(10), kResultNotOpen);
    EXPECT_EQ(channel.SetSpeedLevel(2), kResultNotOpen);
    EXPECT_EQ(channel.SetFrameRateValue(5), kResultNotOpen);
    EXPECT_EQ(channel.SetAcquisitionMode(0), kResultNotOpen);
    EXPECT_EQ(channel.SetExposureTime(100), kResultNotOpen);
    EXPECT_EQ(channel.SetColorGains(1, 2, 3), kResultNotOpen);
    EXPECT_EQ(channel.WriteColorGains(1, 2, 3), kResultNotOpen);
    EXPECT_EQ(channel.ReadExposureTime(&exposure), kResultNotOpen);
    EXPECT_EQ(channel.ReadDefectTable(buffer, 4), kResultNotOpen);
    EXPECT_EQ(channel.ReadUserData(buffer, 32), kResultNotOpen);
    EXPECT_EQ(channel.WriteUserData(buffer, 32), kResultNotOpen);
    const DeviceInfo live = channel.LiveValues();
    EXPECT_EQ(live.exposureTime, 60);
    EXPECT_EQ(live.pixelType, -1);
    EXPECT_EQ(live.acquisitionMode, 3u);
    EXPECT_EQ(live.speedLevel, 0u);
    EXPECT_EQ(bus.Camera(0)->RequestLog().size(), 0u);
}

TEST(ChannelVariant, GainsOfTheOtherVariantRefusedWithoutSending) {
    Channel color("500D-C");
    Channel mono("500D-M");
    ASSERT_TRUE(color.channel && mono.channel);
    EXPECT_EQ(color.channel->isMonochrome, 0);
    EXPECT_EQ(mono.channel->isMonochrome, 1);
    color.camera->ClearRequestLog();
    mono.camera->ClearRequestLog();
    EXPECT_EQ(color.channel->WriteMonoGain(8), kResultNotSupported);
    EXPECT_EQ(color.channel->SetMonoGain(8), kResultNotSupported);
    EXPECT_EQ(mono.channel->WriteColorGains(1, 2, 3), kResultNotSupported);
    EXPECT_EQ(mono.channel->SetColorGains(1, 2, 3), kResultNotSupported);
    EXPECT_TRUE(color.Log().empty());
    EXPECT_TRUE(mono.Log().empty());
}

TEST(ChannelFailure, FailedRequestLeavesLiveValueAndMirror) {
    struct Case {
        const char* name;
        const char* cameras;
        u8 code;
        std::function<int(CCameraChannel&)> set;
        std::function<bool(const DeviceInfo&)> unchanged;
    } cases[] = {
        {"exposure", "500D-C", 0xB7, [](CCameraChannel& c) { return c.SetExposureTime(999); },
         [](const DeviceInfo& d) { return d.exposureTime != 999; }},
        {"gains", "500D-C", 0xB0, [](CCameraChannel& c) { return c.SetColorGains(9, 9, 9); },
         [](const DeviceInfo& d) { return d.redGain != 9; }},
        {"mono gain", "500D-M", 0xB0, [](CCameraChannel& c) { return c.SetMonoGain(9); },
         [](const DeviceInfo& d) { return d.monoGain != 9; }},
        {"speed", "500D-C", 0xB5, [](CCameraChannel& c) { return c.SetSpeedLevel(2); },
         [](const DeviceInfo& d) { return d.speedLevel != 2; }},
        {"frame rate", "500D-C", 0xA5, [](CCameraChannel& c) { return c.SetFrameRateValue(9); },
         [](const DeviceInfo& d) { return d.frameRateValue != 9; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch(c.cameras);
        ASSERT_TRUE(ch.channel);
        ch.AttachMirror();
        ch.camera->FailControlRequests(1, c.code);
        EXPECT_EQ(c.set(*ch.channel), kResultRequestFailed);
        EXPECT_TRUE(c.unchanged(ch.channel->params.current));
        EXPECT_TRUE(c.unchanged(ch.store.info));
        // Accepted the second time, into both.
        EXPECT_EQ(c.set(*ch.channel), kResultOk);
        EXPECT_FALSE(c.unchanged(ch.channel->params.current));
        EXPECT_FALSE(c.unchanged(ch.store.info));
    }
}

TEST(ChannelSpeedLevel, OutsideZeroToThreeRefusedWithoutSending) {
    Channel ch("36D-C");
    ASSERT_TRUE(ch.channel);
    ch.camera->ClearRequestLog();
    EXPECT_EQ(ch.channel->SetSpeedLevel(4), kResultInvalidArgument);
    EXPECT_EQ(ch.channel->SetSpeedLevel(-1), kResultInvalidArgument);
    EXPECT_TRUE(ch.Log().empty());
}

TEST(ChannelMonochrome, NameRule) {
    // The emulator's names end in "-C" or "-M".
    Channel mono("36D-M");
    Channel color("36D-C");
    ASSERT_TRUE(mono.channel && color.channel);
    EXPECT_EQ(mono.channel->isMonochrome, 1);
    EXPECT_EQ(color.channel->isMonochrome, 0);
}

}  // namespace
}  // namespace qz::test

namespace qz::test {
namespace {

TEST(ChannelUnplugged, RequestsFailUntilReplugged) {
    Channel ch("500D-C");
    ASSERT_TRUE(ch.channel);
    ch.AttachMirror();
    ch.camera->Unplug();
    EXPECT_EQ(ch.channel->SetExposureTime(1000), kResultRequestFailed);
    EXPECT_EQ(ch.channel->SetColorGains(30, 16, 22), kResultRequestFailed);
    EXPECT_EQ(ch.channel->SelectPreset(1, false, true), kResultRequestFailed);
    EXPECT_EQ(ch.channel->SetAcquisitionMode(1), kResultRequestFailed);
    u16 exposure = 0;
    EXPECT_EQ(ch.channel->ReadExposureTime(&exposure), kResultRequestFailed);
    // The pixel type falls back as for any refusal.
    EXPECT_EQ(ch.channel->SetPixelType(12), kResultOk);
    const DeviceInfo live = ch.channel->LiveValues();
    EXPECT_EQ(live.exposureTime, 60);
    EXPECT_EQ(live.redGain, 0);
    EXPECT_EQ(live.usePreset, 0u);
    EXPECT_EQ(live.acquisitionMode, 3u);
    EXPECT_EQ(live.pixelType, 10);
    EXPECT_EQ(ch.store.info.exposureTime, 0);

    ch.camera->Replug();
    EXPECT_EQ(ch.channel->SetExposureTime(1000), kResultOk);
    EXPECT_EQ(ch.store.info.exposureTime, 1000);
    EXPECT_EQ(ch.camera->State().image.exposure, 1000);
}

TEST(ChannelUnplugged, TimedOutRequestFailsAndChangesNothing) {
    Channel ch("36D-C");
    ASSERT_TRUE(ch.channel);
    ch.AttachMirror();
    ch.channel->SetControlTimeout(20);  // instead of ten seconds
    ch.camera->HangControlRequests(1);
    EXPECT_EQ(ch.channel->SetFrameRateValue(300), kResultRequestFailed);
    EXPECT_EQ(ch.channel->LiveValues().frameRateValue, 0);
    EXPECT_EQ(ch.store.info.frameRateValue, 0);
    // The next request goes through as usual.
    EXPECT_EQ(ch.channel->SetFrameRateValue(300), kResultOk);
    EXPECT_EQ(ch.store.info.frameRateValue, 300);
}

}  // namespace
}  // namespace qz::test
