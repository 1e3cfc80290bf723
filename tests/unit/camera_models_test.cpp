// The two camera models over emulated cameras: identity, tables, resolution,
// frame rate, and their parameter stores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/acquisition/acquisition_loops.h"
#include "device/discovery/model_registry.h"
#include "imaging/conversion_kernels.h"
#include "device/acquisition/frame_conversion.h"
#include "models/model_tables.h"
#include "models/u2_device_36w.h"
#include "models/usb3_device_500w.h"
#include "store_test_support.h"

namespace {

using namespace qz::test;
using qz::emu::CameraConfig;
using qz::emu::CameraKind;

CParameterStore& Store(StoreId id) { return GetParameterStore(id); }
DeviceInfo& StoredInfo(StoreId id) { return Store(id).Block().deviceInfo; }

ResolutionState Preset(u8 index) {
    ResolutionState s{};
    s.isRoi = 0;
    s.SetPresetIndex(index);
    return s;
}

ResolutionState Window(i32 x, i32 y, i32 width, i32 height, u8 isRoi = 1) {
    return ResolutionState{x, y, width, height, isRoi};
}

struct Geometry {
    i32 x, y, width, height, binMode;
    bool operator==(const Geometry&) const = default;
};

Geometry OutputOf(IDevice* device) {
    CDeviceBase* base = Base(device);
    return {base->outputX, base->outputY, base->outputWidth, base->outputHeight, base->binMode};
}

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
    return os << g.x << "," << g.y << " " << g.width << "x" << g.height << " bin " << g.binMode;
}

const std::vector<std::string> kDefectReads = {"BF v0 i32 ()", "BF v0 i96 ()", "BF v0 i160 ()",
                                               "BF v0 i224 ()"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class CameraModelsTest : public CameraTest {};

// ---- opening from the stores -------------------------------------------------

TEST_F(CameraModelsTest, Fresh36DColourOpensFromItsStoreInWireOrder) {
    UseCameras("36D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    const std::vector<std::string> expected =
        Join({"B9 v0 i0 (01)", "B4 v0 i1 ()", "reset", "B1 v0 i0 ()", "B0 v0 i0 (00 00 00)",
              "B7 v60 i9 ()", "B5 v0 i0 ()", "A5 v0 i0 (BE 00)", "B0 v0 i0 (15 10 16)",
              "B7 v479 i9 ()", "A6 v0 i0 ()"},
             kDefectReads);
    EXPECT_EQ(Wire(*Camera(0)), expected);

    ResolutionState state{};
    ASSERT_EQ(device->GetResolution(&state), 0);
    EXPECT_EQ(state.isRoi, 0);
    EXPECT_EQ(state.PresetIndex(), 1);
    EXPECT_EQ(OutputOf(device), (Geometry{56, 0, 640, 480, 0}));
    u16 exposure = 0;
    EXPECT_EQ(device->GetExposureTime(&exposure), 0);
    EXPECT_EQ(exposure, 479);
    EXPECT_EQ(StoredInfo(StoreId::k36DColor).frameRateValue, 190);
    float rate = 0;
    EXPECT_EQ(device->GetFrameRate(&rate), 0);
    EXPECT_NEAR(rate, 0.10596, 1e-5);
    EXPECT_EQ(Camera(0)->State().frameRateValue, 190);
    int pixelType = -1;
    EXPECT_EQ(device->GetPixelType(&pixelType), 0);
    EXPECT_EQ(pixelType, 10);
}

TEST_F(CameraModelsTest, Fresh500DMonoOpensFromItsStoreInWireOrder) {
    UseCameras("500D-M");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    // No colour gains on a monochrome camera, and the frame-rate value 0 is
    // already the live one.
    const std::vector<std::string> expected =
        Join({"B9 v0 i0 (01)", "B4 v0 i0 ()", "reset", "B1 v0 i0 ()", "B7 v60 i9 ()", "B5 v0 i0 ()",
              "B0 v0 i2 (08 00)", "B7 v1535 i9 ()", "A6 v0 i0 ()"},
             kDefectReads);
    EXPECT_EQ(Wire(*Camera(0)), expected);
    EXPECT_EQ(OutputOf(device), (Geometry{0, 0, 2592, 1944, 0}));
    int level = 0;
    EXPECT_EQ(device->GetSpeedLevel(&level), 0);
    EXPECT_EQ(level, 1);
}

TEST_F(CameraModelsTest, StoredRegionOfInterestIsProgrammedAsAWindow) {
    UseCameras("36D-M");
    DeviceInfo& info = StoredInfo(StoreId::k36DMono);
    info.usePreset = 0;
    info.roiX = 100;
    info.roiY = 40;
    info.roiWidth = 320;
    info.roiHeight = 200;
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    // y 40, height-1 199, x 100, width-1 319, high bytes first.
    EXPECT_EQ(
        WireOf(*Camera(0), {0xB4, 0xBD, 0xB1}, true),
        (std::vector<std::string>{"BD v0 i0 (00 28 00 C7 00 64 01 3F)", "reset", "B1 v0 i0 ()"}));
    EXPECT_EQ(OutputOf(device), (Geometry{100, 40, 320, 200, 0}));
    ResolutionState state{};
    ASSERT_EQ(device->GetResolution(&state), 0);
    EXPECT_EQ(state.isRoi, 1);
    EXPECT_EQ(state.width, 320);
}

TEST_F(CameraModelsTest, DamagedStoreValuesOpenWithoutHarm) {
    UseCameras("36D-C");
    ParameterBlock& block = Store(StoreId::k36DColor).Block();
    block.parameterTeam = 7;  // no such set: the first set is taken
    block.sets[0].exposureTime = 444;
    IDevice* device = Open(0, kOpenByPosition);
    ASSERT_NE(device, nullptr);
    device->Initialize();
    u16 exposure = 0;
    device->GetExposureTime(&exposure);
    EXPECT_EQ(exposure, 444);
}

TEST_F(CameraModelsTest, DamagedSetIndexAndSpeedLevelFallBackWhole) {
    // A damaged set index opens set A and says so; a speed level that is
    // none of the model's ("High" 1, "Low" 2) opens at the store's default,
    // and a 500D on a USB 2.0 port then takes its low level as always.
    struct Case {
        const char* cameras;
        StoreId store;
        u32 team;
        u32 speed;  // in the set the index selects
        int openedIndex;
        int openedSpeed;
        const char* speedRequest;
    };
    const Case cases[] = {
        {"500D-C", StoreId::k500DColor, 77, 9, 0, 1, "B5 v0 i0 ()"},
        {"500D-M", StoreId::k500DMono, 0, 0, 0, 1, "B5 v0 i0 ()"},
        {"500D-C@usb2", StoreId::k500DColor, 4, 3, 0, 2, "B5 v0 i1 ()"},
        {"36D-C", StoreId::k36DColor, 255, 0xFFFFFFFF, 255, 1, "B5 v0 i0 ()"},
        {"36D-M", StoreId::k36DMono, 1, 2, 1, 2, "B5 v0 i1 ()"},  // sound: kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        ResetModuleStores();
        UseCameras(c.cameras);
        ParameterBlock& block = Store(c.store).Block();
        block.parameterTeam = c.team;
        const int record = ParameterSetRecord(static_cast<int>(c.team));
        block.sets[record < 0 ? 0 : record].speedLevel = c.speed;
        IDevice* device = OpenInitialized(0);
        ASSERT_NE(device, nullptr);
        int index = -1, level = -1;
        ASSERT_EQ(device->GetParameterSetIndex(&index), 0);
        EXPECT_EQ(index, c.openedIndex);
        EXPECT_EQ(block.parameterTeam, static_cast<u32>(c.openedIndex));
        ASSERT_EQ(device->GetSpeedLevel(&level), 0);
        EXPECT_EQ(level, c.openedSpeed);
        EXPECT_EQ(block.deviceInfo.speedLevel, static_cast<u32>(c.openedSpeed));
        EXPECT_EQ(WireOf(*Camera(0), {0xB5}), (std::vector<std::string>{c.speedRequest}));
        // Bulk reads are timed for the level in force.
        const DeviceInfo live = Base(device)->channel->LiveValues();
        EXPECT_EQ(
            Base(device)->transferTimeoutMs.load(),
            qz::TransferTimeoutOf(c.store == StoreId::k500DColor || c.store == StoreId::k500DMono
                                      ? qz::UsbFamily::Usb3
                                      : qz::UsbFamily::Usb2,
                                  static_cast<u64>(Base(device)->outputWidth.load()),
                                  static_cast<u32>(c.openedSpeed), live.exposureTime));
        Close(device);
    }
}

TEST_F(CameraModelsTest, DamagedStoredResolutionOrModeOpensAtTheDefaults) {
    // A key edited or damaged outside the module: the camera opens at the
    // store's default resolution and continuous acquisition instead of
    // programming a window no frame buffer or media type can hold.
    struct Case {
        const char* name;
        const char* cameras;
        StoreId store;
        u32 usePreset;
        i32 x, y, width, height;  // with usePreset 1, x is the preset index
        u32 acquisitionMode;
        const char* resolutionRequest;
        Geometry geometry;
    };
    const Geometry full500D{0, 0, 2592, 1944, 0};
    const Geometry preset1Of36D{56, 0, 640, 480, 0};
    const Case cases[] = {
        {"huge window", "36D-C", StoreId::k36DColor, 0, 0, 0, 100000, 100000, 0, "B4 v0 i1 ()",
         preset1Of36D},
        {"negative size", "500D-C", StoreId::k500DColor, 0, 0, 0, -4, -4, 0, "B4 v0 i0 ()",
         full500D},
        {"negative origin", "36D-M", StoreId::k36DMono, 0, -8, 0, 64, 64, 0, "B4 v0 i1 ()",
         preset1Of36D},
        {"empty window", "500D-M", StoreId::k500DMono, 0, 0, 0, 0, 0, 0, "B4 v0 i0 ()", full500D},
        {"odd window", "36D-C", StoreId::k36DColor, 0, 3, 1, 63, 33, 0, "B4 v0 i1 ()",
         preset1Of36D},
        {"wider than the sensor", "36D-C", StoreId::k36DColor, 0, 0, 0, 65536 + 640, 480, 0,
         "B4 v0 i1 ()", preset1Of36D},
        {"no such preset", "36D-C", StoreId::k36DColor, 1, 9, 0, 0, 0, 0, "B4 v0 i1 ()",
         preset1Of36D},
        {"no such preset 500D", "500D-C", StoreId::k500DColor, 1, 8, 0, 0, 0, 0, "B4 v0 i0 ()",
         full500D},
        {"no such mode", "500D-C", StoreId::k500DColor, 1, 0, 0, 0, 0, 7, "B4 v0 i0 ()", full500D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetModuleStores();
        UseCameras(c.cameras);
        DeviceInfo& info = StoredInfo(c.store);
        info.usePreset = c.usePreset;
        info.roiX = c.x;
        info.roiY = c.y;
        info.roiWidth = c.width;
        info.roiHeight = c.height;
        info.acquisitionMode = c.acquisitionMode;
        IDevice* device = OpenInitialized(0);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(WireOf(*Camera(0), {0xB4, 0xBD, 0xB1, 0xB2}),
                  (std::vector<std::string>{c.resolutionRequest, "B1 v0 i0 ()"}));
        EXPECT_EQ(OutputOf(device), c.geometry);
        int width = 0, height = 0;
        ASSERT_EQ(device->GetFrameSize(&width, &height), 0);
        EXPECT_EQ(width, c.geometry.width);
        EXPECT_EQ(height, c.geometry.height);
        int mode = -1;
        ASSERT_EQ(device->GetAcquisitionMode(&mode), 0);
        EXPECT_EQ(mode, 0);
        // The store holds what the camera now runs with.
        EXPECT_EQ(info.usePreset, 1u);
        EXPECT_EQ(info.PresetIndex(), c.geometry.width == 2592 ? 0 : 1);
        EXPECT_EQ(info.acquisitionMode, 0u);
        Close(device);
    }
}

TEST_F(CameraModelsTest, SpeedLevelOfThe500DFollowsTheLink) {
    struct Case {
        const char* cameras;
        int level;
        const char* wire;
    };
    const Case cases[] = {
        {"500D-C", 1, "B5 v0 i0 ()"},
        {"500D-C@usb2", 2, "B5 v0 i1 ()"},
        {"500D-M@usb2", 2, "B5 v0 i1 ()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        ResetModuleStores();
        UseCameras(c.cameras);
        IDevice* device = OpenInitialized(0);
        ASSERT_NE(device, nullptr);
        int level = 0;
        EXPECT_EQ(device->GetSpeedLevel(&level), 0);
        EXPECT_EQ(level, c.level);
        const StoreId id = device->IsMonochrome() ? StoreId::k500DMono : StoreId::k500DColor;
        EXPECT_EQ(StoredInfo(id).speedLevel, static_cast<u32>(c.level));
        EXPECT_EQ(WireOf(*Camera(0), {0xB5}), std::vector<std::string>{c.wire});
        Close(device);
    }
}

TEST_F(CameraModelsTest, The36DKeepsItsStoredSpeedLevelAndPixelType) {
    UseCameras("36D-C");
    StoredInfo(StoreId::k36DColor).pixelType = 12;
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    int pixelType = 0;
    EXPECT_EQ(device->GetPixelType(&pixelType), 0);
    EXPECT_EQ(pixelType, 12);
    EXPECT_EQ(WireOf(*Camera(0), {0xA6}), std::vector<std::string>{"A6 v0 i1 ()"});
    int level = 0;
    EXPECT_EQ(device->GetSpeedLevel(&level), 0);
    EXPECT_EQ(level, 1);  // a USB 2.0 camera keeps level 1
}

TEST_F(CameraModelsTest, The500DForcesItsPixelType) {
    struct Case {
        const char* cameras;
        StoreId store;
        i32 stored;
        i32 expected;
    };
    for (const Case& c :
         {Case{"500D-C", StoreId::k500DColor, 12, 10}, Case{"500D-M", StoreId::k500DMono, 2, 0}}) {
        SCOPED_TRACE(c.cameras);
        ResetModuleStores();
        UseCameras(c.cameras);
        StoredInfo(c.store).pixelType = c.stored;
        IDevice* device = OpenInitialized(0);
        ASSERT_NE(device, nullptr);
        int pixelType = -1;
        EXPECT_EQ(device->GetPixelType(&pixelType), 0);
        EXPECT_EQ(pixelType, c.expected);
        EXPECT_EQ(StoredInfo(c.store).pixelType, c.expected);
        Close(device);
    }
}

TEST_F(CameraModelsTest, EachVariantUsesItsOwnStore) {
    struct Case {
        const char* cameras;
        StoreId store;
    };
    const Case cases[] = {{"36D-C", StoreId::k36DColor},
                          {"36D-M", StoreId::k36DMono},
                          {"500D-C", StoreId::k500DColor},
                          {"500D-M", StoreId::k500DMono}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        ResetModuleStores();
        UseCameras(c.cameras);
        IDevice* device = OpenInitialized(0);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->SetExposureTime(400), 0);
        for (const Case& other : cases)
            EXPECT_EQ(StoredInfo(other.store).exposureTime == 400, other.store == c.store)
                << StoreSubkey(other.store);
        Close(device);
    }
}

TEST_F(CameraModelsTest, ChangeSinceTheSetIsReplacedAtTheNextOpen) {
    UseCameras("500D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->SetExposureTime(1700), 0);
    EXPECT_EQ(StoredInfo(StoreId::k500DColor).exposureTime, 1700);
    Close(device);
    EXPECT_EQ(StoredInfo(StoreId::k500DColor).exposureTime, 1700);
    device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    u16 exposure = 0;
    device->GetExposureTime(&exposure);
    EXPECT_EQ(exposure, 1535);  // set A
}

// ---- parameter sets ------------------------------------------------------------

TEST_F(CameraModelsTest, LoadSetOneOnA500D) {
    UseCameras("500D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->LoadParameterSet(1), 0);
    u16 exposure = 0;
    device->GetExposureTime(&exposure);
    EXPECT_EQ(exposure, 1119);
    int on = 0;
    EXPECT_EQ(device->GetFlip(1, &on), 0);
    EXPECT_EQ(on, 1);
    int index = -1;
    EXPECT_EQ(device->GetParameterSetIndex(&index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(Store(StoreId::k500DColor).Block().parameterTeam, 1u);
    EXPECT_EQ(StoredInfo(StoreId::k500DColor).exposureTime, 1119);
}

TEST_F(CameraModelsTest, BadSetIndexes) {
    UseCameras("36D-M");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    const ParameterBlock before = Store(StoreId::k36DMono).Block();
    for (int index : {4, -1, 5, 254, 256, 1000}) {
        EXPECT_EQ(device->SaveParameterSet(index), -2) << index;
        EXPECT_EQ(device->LoadParameterSet(index), -2) << index;
    }
    EXPECT_EQ(std::memcmp(&before, &Store(StoreId::k36DMono).Block(), sizeof(before)), 0);
}

TEST_F(CameraModelsTest, SaveIntoTheDefaultsSetAndOpenWithIt) {
    UseCameras("500D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->SetExposureTime(2222), 0);
    ASSERT_EQ(device->SaveParameterSet(255), 0);
    EXPECT_EQ(Store(StoreId::k500DColor).Block().sets[4].exposureTime, 2222);
    EXPECT_EQ(Store(StoreId::k500DColor).Block().parameterTeam, 0u);  // saving does not select
    ASSERT_EQ(device->LoadParameterSet(0), 0);
    ASSERT_EQ(device->LoadDefaultParameters(), 0);
    int index = 0;
    device->GetParameterSetIndex(&index);
    EXPECT_EQ(index, 255);
    EXPECT_EQ(Store(StoreId::k500DColor).Block().parameterTeam, 255u);
    ASSERT_EQ(device->SetExposureTime(100), 0);
    Close(device);

    device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    u16 exposure = 0;
    device->GetExposureTime(&exposure);
    EXPECT_EQ(exposure, 2222);
    device->GetParameterSetIndex(&index);
    EXPECT_EQ(index, 255);
}

TEST_F(CameraModelsTest, SavedSetTakesTheLiveValuesWithoutWhiteBalance) {
    UseCameras("500D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->SetColorGains(30, 31, 32), 0);
    ASSERT_EQ(device->SetExposureTime(3000), 0);
    ASSERT_EQ(device->EnableAutoExposure(1), 0);
    ASSERT_EQ(device->SetWhiteBalanceActive(1), 0);
    ASSERT_EQ(device->SetFlip(0, 1), 0);
    ASSERT_EQ(device->SetGamma(2.0f), 0);
    ASSERT_EQ(device->SetAutoExposureTarget(120), 0);
    ASSERT_EQ(device->SaveParameterSet(3), 0);
    const ParameterSet& set = Store(StoreId::k500DColor).Block().sets[3];
    EXPECT_EQ(set.redGain, 30);
    EXPECT_EQ(set.greenGain, 31);
    EXPECT_EQ(set.blueGain, 32);
    EXPECT_EQ(set.exposureTime, 3000);
    EXPECT_EQ(set.aeTarget, 120);
    EXPECT_FLOAT_EQ(set.gamma, 2.0f);
    EXPECT_EQ(set.effectFlags, EFFECT_AUTO_EXPOSURE | EFFECT_MIRROR);
    int active = 0;
    device->IsWhiteBalanceActive(&active);
    EXPECT_EQ(active, 1);  // the camera keeps running it
}

TEST_F(CameraModelsTest, AutoExposureComesBackFromASaturatedScene) {
    // A saturated scene drives the exposure down to the model's shortest
    // time, never to 0 (after which every step would compute 0 again); a
    // dark scene afterwards brings it up again.
    struct Case {
        const char* cameras;
        u16 floor;  // the model's minimum; monochrome steps stop at 16
    };
    const Case cases[] = {{"500D-C", 16}, {"36D-C", 3}, {"500D-M", 16}, {"36D-M", 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        ResetModuleStores();
        UseCameras(c.cameras);
        IDevice* device = OpenInitialized(0);
        ASSERT_NE(device, nullptr);
        CDeviceBase* base = Base(device);
        const bool mono = device->IsMonochrome() != 0;
        // A small frame: the steps read only its means.
        base->SetOutputGeometry(0, 0, 8, 4, 0);
        std::vector<u8> out(static_cast<size_t>(qz::OutputStride(8)) * 4);
        auto convert = [&](u8 level, int frames) {
            const std::vector<u8> raw(32, level);
            for (int i = 0; i < frames; ++i)
                (mono ? ConvertMonoFrame : ConvertColorFrame)(
                    base, out.data(), qz::OutputStride(8), raw.data(), out.size(),
                    qz::kCurrentSettingsStamp, qz::StoreMode::Auto);
        };
        ASSERT_EQ(device->SetExposureTime(1000), 0);
        ASSERT_EQ(device->SetAutoExposureTarget(80), 0);
        ASSERT_EQ(device->EnableAutoExposure(1), 0);
        u16 exposure = 0;
        convert(255, 4 * 12);  // twelve steps against a saturated scene
        ASSERT_EQ(device->GetExposureTime(&exposure), 0);
        EXPECT_EQ(exposure, c.floor);
        EXPECT_EQ(Camera(0)->State().image.exposure, c.floor);
        convert(20, 4);  // dark: one step up, 80 / level 20 (luminance 19)
        ASSERT_EQ(device->GetExposureTime(&exposure), 0);
        EXPECT_EQ(exposure, mono ? c.floor * 4 : c.floor * 80 / 19);
        EXPECT_EQ(StoredInfo(StoreFor(c.cameras[0] == '5', mono)).exposureTime, exposure);
        Close(device);
    }
}

TEST_F(CameraModelsTest, WithoutChannel) {
    CUSB3Device500W big(nullptr);
    CU2Device36W small(nullptr);
    struct Case {
        CDeviceBase* device;
        int presets;
        u32 width, height;
    };
    for (const Case& c : {Case{&big, 8, 2592, 1944}, Case{&small, 3, 752, 480}}) {
        IDevice* d = c.device;
        EXPECT_EQ(d->GetResolutionPresets(nullptr), c.presets);
        std::vector<ResolutionPreset> presets(c.presets);
        EXPECT_EQ(d->GetResolutionPresets(presets.data()), c.presets);
        EXPECT_EQ(presets.back().width > 0, true);
        u32 geometry[kSensorGeometryFields] = {};
        EXPECT_EQ(d->GetSensorGeometry(geometry), 1);
        const u32 expected[kSensorGeometryFields] = {c.height, 2, c.height, c.width, 2, c.width, 1};
        EXPECT_EQ(std::memcmp(geometry, expected, sizeof(expected)), 0);
        CameraCapability capability;
        int index = 0;
        float rate = 0;
        const ResolutionState state = Preset(0);
        EXPECT_EQ(d->GetCapability(&capability), -1100);
        EXPECT_EQ(d->GetModelIndex(&index), -1100);
        EXPECT_EQ(d->SetResolution(&state), -1100);
        EXPECT_EQ(d->SetFrameRate(0.5f), -1100);
        EXPECT_EQ(d->GetFrameRate(&rate), -1100);
        EXPECT_EQ(d->LoadParameterSet(0), -1100);
        EXPECT_EQ(d->SaveParameterSet(0), -1100);
        EXPECT_EQ(d->LoadDefaultParameters(), -1100);
        EXPECT_EQ(d->ApplyStoredParameters(), -1100);
    }
    EXPECT_EQ(big.GetModelEntry(), &CUSB3Device500W::Entry());
    EXPECT_EQ(small.GetModelEntry(), &CU2Device36W::Entry());
}

TEST_F(CameraModelsTest, NullArguments) {
    UseCameras("500D-C,36D-C");
    for (u8 key : {0, 1}) {
        IDevice* device = OpenInitialized(key);
        ASSERT_NE(device, nullptr);
        Camera(key)->ClearRequestLog();
        EXPECT_EQ(device->GetCapability(nullptr), -4);
        EXPECT_EQ(device->GetModelIndex(nullptr), -4);
        EXPECT_EQ(device->GetFrameRate(nullptr), -4);
        EXPECT_EQ(device->SetResolution(nullptr), -4);
        EXPECT_EQ(device->GetSensorGeometry(nullptr), 0);
        EXPECT_TRUE(Wire(*Camera(key)).empty());
    }
}

// ---- identity and capability ---------------------------------------------------

TEST_F(CameraModelsTest, ModelIndexAndCapabilityPerVariant) {
    struct Case {
        const char* cameras;
        int modelIndex;
        const CameraCapability* capability;
        const char16_t* pixelFormat;
    };
    const Case cases[] = {{"36D-C", 1, &qz::k36DCapabilityColor, u"BAYGR8"},
                          {"36D-M", 2, &qz::k36DCapabilityMono, u"BAYMONO8"},
                          {"500D-C", 9, &qz::k500DCapabilityColor, u"BAYGR8"},
                          {"500D-M", 10, &qz::k500DCapabilityMono, u"BAYMONO8"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        UseCameras(c.cameras);
        IDevice* device = Open(0, kOpenByPosition);
        ASSERT_NE(device, nullptr);
        int index = 0;
        EXPECT_EQ(device->GetModelIndex(&index), 0);
        EXPECT_EQ(index, c.modelIndex);
        CameraCapability capability;
        std::memset(&capability, 0xCC, sizeof(capability));
        EXPECT_EQ(device->GetCapability(&capability), 0);
        EXPECT_EQ(std::memcmp(&capability, c.capability, sizeof(capability)), 0);
        ASSERT_NE(capability.pixelFormats, nullptr);
        EXPECT_EQ(std::u16string(capability.pixelFormats[0].name), c.pixelFormat);
        Close(device);
    }
}

TEST_F(CameraModelsTest, ColourCapabilityAfterMonochromeQuery) {
    UseCameras("500D-M,500D-C");
    IDevice* mono = Open(0, kOpenByPosition);
    IDevice* colour = Open(1, kOpenByPosition);
    ASSERT_NE(mono, nullptr);
    ASSERT_NE(colour, nullptr);
    CameraCapability capability;
    ASSERT_EQ(mono->GetCapability(&capability), 0);
    EXPECT_EQ(std::u16string(capability.pixelFormats[0].name), u"BAYMONO8");
    ASSERT_EQ(colour->GetCapability(&capability), 0);
    EXPECT_EQ(std::u16string(capability.pixelFormats[0].name), u"BAYGR8");
    EXPECT_EQ(capability.pixelFormats[0].value, 10);
}

// ---- resolution ------------------------------------------------------------------

TEST_F(CameraModelsTest, PresetSelection) {
    struct Case {
        const char* cameras;
        u8 preset;
        int result;
        Geometry geometry;  // when accepted
        bool defectsRead;
    };
    const Case cases[] = {
        {"500D-C", 8, -4, {}, false},
        {"500D-C", 0, -4, {}, false},  // the preset in force
        {"500D-C", 7, 0, {970, 732, 640, 480, 0}, true},
        {"500D-C", 4, 0, {0, 0, 1280, 960, 1}, false},  // binned: no defect list
        {"36D-C", 3, -4, {}, false},
        {"36D-C", 1, -4, {}, false},  // the preset in force
        {"36D-C", 2, 0, {0, 0, 320, 240, 1}, false},
        {"36D-M", 0, 0, {0, 0, 752, 480, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cameras) + " preset " + std::to_string(c.preset));
        ResetModuleStores();
        UseCameras(c.cameras);
        IDevice* device = OpenInitialized(0);
        ASSERT_NE(device, nullptr);
        const Geometry before = OutputOf(device);
        Camera(0)->ClearRequestLog();
        const ResolutionState state = Preset(c.preset);
        EXPECT_EQ(device->SetResolution(&state), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(Wire(*Camera(0)).empty());
            EXPECT_EQ(OutputOf(device), before);
        } else {
            std::vector<std::string> expected = {"B4 v0 i" + std::to_string(c.preset) + " ()",
                                                 "reset", "B6 v0 i9 ()"};
            if (c.defectsRead) expected = Join(expected, kDefectReads);
            EXPECT_EQ(Wire(*Camera(0)), expected);
            EXPECT_EQ(OutputOf(device), c.geometry);
            ResolutionState now{};
            ASSERT_EQ(device->GetResolution(&now), 0);
            EXPECT_EQ(now.isRoi, 0);
            EXPECT_EQ(now.PresetIndex(), c.preset);
            const StoreId id =
                device->IsMonochrome()
                    ? (c.cameras[0] == '5' ? StoreId::k500DMono : StoreId::k36DMono)
                    : (c.cameras[0] == '5' ? StoreId::k500DColor : StoreId::k36DColor);
            EXPECT_EQ(StoredInfo(id).usePreset, 1u);
            EXPECT_EQ(StoredInfo(id).PresetIndex(), c.preset);
        }
        Close(device);
    }
}

TEST_F(CameraModelsTest, RegionOfInterestBounds500D) {
    struct Case {
        ResolutionState state;
        int result;
    };
    const Case cases[] = {
        {Window(2590, 0, 2, 2), 0},   // x may reach maxWidth - minWidth
        {Window(0, 1942, 2, 2), -2},  // y must stay below maxHeight - minHeight
        {Window(0, 1940, 2, 4), 0},
        {Window(0, 0, 641, 480), -2},     // odd width
        {Window(0, 0, 640, 481), -2},     // odd height
        {Window(1, 0, 640, 480), -2},     // odd x
        {Window(0, 3, 640, 480), -2},     // odd y
        {Window(0, 0, 640, 480, 2), -2},  // isRoi 2
        {Window(2592, 0, 2, 2), -2},
        {Window(2, 0, 2592, 2), -2},  // beyond the right edge
        {Window(0, 0, 0, 2), -2},     // narrower than minWidth
        {Window(-2, 0, 640, 480), -2},
        {Window(0, -2, 640, 480), -2},
        {Window(0, 0, 2592, 1944), 0},
        {Window(1000, 800, 0x7FFFFFFE, 2), -2},  // sums beyond 32 bits
    };
    UseCameras("500D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    for (const Case& c : cases) {
        const ResolutionState& s = c.state;
        SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y) + " " +
                     std::to_string(s.width) + "x" + std::to_string(s.height) + " isRoi " +
                     std::to_string(s.isRoi));
        Camera(0)->ClearRequestLog();
        const Geometry before = OutputOf(device);
        EXPECT_EQ(device->SetResolution(&s), c.result);
        if (c.result == 0) {
            EXPECT_EQ(OutputOf(device), (Geometry{s.x, s.y, s.width, s.height, 0}));
            EXPECT_EQ(WireOf(*Camera(0), {0xBD}).size(), 1u);
            ResolutionState now{};
            ASSERT_EQ(device->GetResolution(&now), 0);
            EXPECT_EQ(now.isRoi, 1);
            EXPECT_EQ(now.x, s.x);
            EXPECT_EQ(now.height, s.height);
            EXPECT_EQ(StoredInfo(StoreId::k500DColor).usePreset, 0u);
            EXPECT_EQ(StoredInfo(StoreId::k500DColor).roiWidth, s.width);
        } else {
            EXPECT_TRUE(Wire(*Camera(0)).empty());
            EXPECT_EQ(OutputOf(device), before);
        }
    }
}

TEST_F(CameraModelsTest, RegionOfInterest36D) {
    UseCameras("36D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    ResolutionState odd = Window(113, 0, 640, 480);
    EXPECT_EQ(device->SetResolution(&odd), -2);
    ResolutionState tall = Window(0, 0, 752, 482);
    EXPECT_EQ(device->SetResolution(&tall), -2);
    ResolutionState ok = Window(56, 0, 640, 480);
    Camera(0)->ClearRequestLog();
    EXPECT_EQ(device->SetResolution(&ok), 0);
    // The window 56,0 640x480 goes out as y, h-1, x, w-1, high bytes first.
    EXPECT_EQ(
        WireOf(*Camera(0), {0xBD, 0xB6}, true),
        (std::vector<std::string>{"BD v0 i0 (00 00 01 DF 00 38 02 7F)", "reset", "B6 v0 i9 ()"}));
    EXPECT_EQ(OutputOf(device), (Geometry{56, 0, 640, 480, 0}));
}

TEST_F(CameraModelsTest, RegionInForceIsNotSentAgainButReapplied) {
    UseCameras("500D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    const ResolutionState window = Window(100, 200, 640, 480);
    ASSERT_EQ(device->SetResolution(&window), 0);
    Base(device)->SetOutputGeometry(0, 0, 8, 8, 1);
    Camera(0)->ClearRequestLog();
    EXPECT_EQ(device->SetResolution(&window), 0);
    EXPECT_TRUE(WireOf(*Camera(0), {0xBD, 0xB6}, true).empty());
    EXPECT_EQ(WireOf(*Camera(0), {0xBF}), kDefectReads);  // the defect list is read again
    EXPECT_EQ(OutputOf(device), (Geometry{100, 200, 640, 480, 0}));
}

TEST_F(CameraModelsTest, FailedWindowRequestChangesNothing) {
    UseCameras("500D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    const Geometry before = OutputOf(device);
    Camera(0)->FailControlRequests(1, 0xBD);
    const ResolutionState window = Window(100, 200, 640, 480);
    EXPECT_EQ(device->SetResolution(&window), -1001);
    EXPECT_EQ(OutputOf(device), before);
    EXPECT_EQ(StoredInfo(StoreId::k500DColor).usePreset, 1u);
    Camera(0)->FailControlRequests(1, 0xB4);
    const ResolutionState preset = Preset(3);
    EXPECT_EQ(device->SetResolution(&preset), -1001);
    EXPECT_EQ(OutputOf(device), before);
}

// ---- frame rate --------------------------------------------------------------------

TEST_F(CameraModelsTest, FrameRateRegisters) {
    struct Case {
        const char* cameras;
        float value;
        u16 reg;
        const char* payload;
    };
    const Case cases[] = {
        {"500D-C", 0.5f, 500, "A5 v0 i0 (F4 01)"}, {"500D-M", 1.0f, 1000, "A5 v0 i0 (E8 03)"},
        {"36D-C", 0.0f, 94, "A5 v0 i0 (5E 00)"},   {"36D-M", 1.0f, 1000, "A5 v0 i0 (E8 03)"},
        {"36D-C", 0.5f, 547, "A5 v0 i0 (23 02)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cameras) + " " + std::to_string(c.value));
        ResetModuleStores();
        UseCameras(c.cameras);
        IDevice* device = OpenInitialized(0);
        ASSERT_NE(device, nullptr);
        Camera(0)->ClearRequestLog();
        EXPECT_EQ(device->SetFrameRate(c.value), 0);
        EXPECT_EQ(Wire(*Camera(0)), std::vector<std::string>{c.payload});
        EXPECT_EQ(Camera(0)->State().frameRateValue, c.reg);
        float back = -1;
        EXPECT_EQ(device->GetFrameRate(&back), 0);
        EXPECT_NEAR(back, c.value, 1e-6);
        const bool usb3 = c.cameras[0] == '5';
        const StoreId id = StoreFor(usb3, device->IsMonochrome() != 0);
        EXPECT_EQ(StoredInfo(id).frameRateValue, c.reg);
        // The same value again sends nothing.
        Camera(0)->ClearRequestLog();
        EXPECT_EQ(device->SetFrameRate(c.value), 0);
        EXPECT_TRUE(Wire(*Camera(0)).empty());
        Close(device);
    }
}

TEST_F(CameraModelsTest, FrameRateFailures) {
    UseCameras("500D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    Camera(0)->FailControlRequests(1, 0xA5);
    EXPECT_EQ(device->SetFrameRate(0.25f), -1001);
    float value = -1;
    device->GetFrameRate(&value);
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(StoredInfo(StoreId::k500DColor).frameRateValue, 0);
    Base(device)->channel->Close();
    EXPECT_EQ(device->SetFrameRate(0.25f), -1103);
    EXPECT_EQ(device->SetFrameRate(0.0f), 0);  // already in force: nothing to send
}

TEST_F(CameraModelsTest, LoadedSetTimesBulkReadsByItsExposureAndSpeed) {
    // A set brings its own exposure time and speed level, so the bulk read
    // time-out follows them as it does for any other change of either.
    struct Case {
        const char* cameras;
        int level;
        u16 exposure;
        i32 savedTimeout;  // after loading the set saved with these values
        i32 setATimeout;   // after loading set A (level 1)
    };
    const Case cases[] = {
        {"500D-C", 1, 20000, 5184, 397},  // 100 x 2592 x exposure / 1e6
        {"500D-M", 2, 20000, 8294, 397},  // 160 x 2592 x exposure / 1e6
        {"36D-C", 1, 30000, 2304, 300},   // 640 x 2 x exposure x 60 / 1e6
        {"36D-M", 2, 30000, 3456, 300},   // 640 x 3 x exposure x 60 / 1e6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        ResetModuleStores();
        UseCameras(c.cameras);
        IDevice* device = OpenInitialized(0);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->SetSpeedLevel(c.level), 0);
        ASSERT_EQ(device->SetExposureTime(c.exposure), 0);
        ASSERT_EQ(device->SaveParameterSet(2), 0);
        ASSERT_EQ(device->LoadParameterSet(0), 0);
        EXPECT_EQ(Base(device)->transferTimeoutMs.load(), c.setATimeout);
        ASSERT_EQ(device->LoadParameterSet(2), 0);
        EXPECT_EQ(Base(device)->transferTimeoutMs.load(), c.savedTimeout);
        Close(device);
    }
}

// ---- the store written back while the module stays loaded ---------------------------

TEST_F(CameraModelsTest, StoreIsWrittenBackWhenTheCameraCloses) {
    UseCameras("500D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->SetExposureTime(1234), 0);
    ASSERT_EQ(device->EnableGamma(1), 0);
    Close(device);

    const std::string path = std::string(kStoreRootKey) + StoreSubkey(StoreId::k500DColor);
    std::vector<u8> value;
    ASSERT_TRUE(ReadUserValue(path, CParameterStore::kVersionValue, &value));
    ASSERT_EQ(value.size(), 4u);
    u32 version = 0;
    std::memcpy(&version, value.data(), 4);
    EXPECT_EQ(version, 0x101u);
    ASSERT_TRUE(ReadUserValue(path, CParameterStore::kDeviceInfoValue, &value));
    ASSERT_EQ(value.size(), sizeof(DeviceInfo));
    DeviceInfo info;
    std::memcpy(&info, value.data(), sizeof(info));
    EXPECT_EQ(info.exposureTime, 1234);
    ASSERT_TRUE(ReadUserValue(path, CParameterStore::kEffectInfoValue, &value));
    ASSERT_EQ(value.size(), sizeof(EffectInfo));
    EffectInfo effects;
    std::memcpy(&effects, value.data(), sizeof(effects));
    EXPECT_EQ(effects.effectFlags & EFFECT_GAMMA, EFFECT_GAMMA);
}

TEST_F(CameraModelsTest, StoreIsWrittenBackAfterEachSetOperation) {
    UseCameras("36D-M");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    const std::string path = std::string(kStoreRootKey) + StoreSubkey(StoreId::k36DMono);
    std::vector<u8> value;

    ASSERT_EQ(device->SetExposureTime(321), 0);
    ASSERT_EQ(device->SaveParameterSet(2), 0);
    ASSERT_TRUE(ReadUserValue(path, CParameterStore::kTeamParameterValue, &value));
    ASSERT_EQ(value.size(), 5 * sizeof(ParameterSet));
    ParameterSet sets[5];
    std::memcpy(sets, value.data(), sizeof(sets));
    EXPECT_EQ(sets[2].exposureTime, 321);

    ASSERT_EQ(device->LoadParameterSet(3), 0);
    ASSERT_TRUE(ReadUserValue(path, CParameterStore::kParameterTeamValue, &value));
    ASSERT_EQ(value.size(), 4u);
    u32 team = 0;
    std::memcpy(&team, value.data(), 4);
    EXPECT_EQ(team, 3u);

    ASSERT_EQ(device->LoadDefaultParameters(), 0);
    ASSERT_TRUE(ReadUserValue(path, CParameterStore::kParameterTeamValue, &value));
    std::memcpy(&team, value.data(), 4);
    EXPECT_EQ(team, 255u);
}

TEST_F(CameraModelsTest, ChangesReachTheKeyWhileTheCameraIsOpen) {
    // A host that is killed never closes its camera: what it changed must
    // already be in the key, written soon after each change, never once per
    // change.
    UseCameras("36D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    CStoreWriter& writer = ParameterStoreWriter();
    EXPECT_TRUE(StoreWriterRunning());
    const std::string path = std::string(kStoreRootKey) + StoreSubkey(StoreId::k36DColor);
    auto stored = [&] {
        std::vector<u8> value;
        DeviceInfo info{};
        if (ReadUserValue(path, CParameterStore::kDeviceInfoValue, &value) &&
            value.size() == sizeof(info))
            std::memcpy(&info, value.data(), sizeof(info));
        return info;
    };
    ASSERT_TRUE(writer.AwaitWrites(1, std::chrono::seconds(30)));  // the open itself
    u64 before = writer.Writes();
    ASSERT_EQ(device->SetFramesPerTrigger(7), 0);
    ASSERT_EQ(device->SetExposureTime(1234), 0);
    ASSERT_TRUE(writer.AwaitWrites(before + 1, std::chrono::seconds(30)));
    EXPECT_EQ(stored().framesPerTrigger, 7u);
    EXPECT_EQ(stored().exposureTime, 1234);

    // Three hundred changes in a row, as from a slider: a few writes.
    before = writer.Writes();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(device->SetExposureTime(static_cast<u16>(500 + i)), 0);
    ASSERT_TRUE(writer.AwaitWrites(before + 1, std::chrono::seconds(30)));
    EXPECT_LT(writer.Writes() - before, 30u);
    Close(device);
    // The last camera closed: the writer's thread has ended, nothing left over.
    EXPECT_FALSE(StoreWriterRunning());
    EXPECT_EQ(stored().exposureTime, 799);
}

// ---- parameter sets while the camera streams ------------------------------------

struct FrameCounter {
    std::mutex lock;
    std::condition_variable changed;
    int frames = 0;
};

int CountFrame(const u8*, void* context) {
    auto* counter = static_cast<FrameCounter*>(context);
    {
        std::lock_guard<std::mutex> guard(counter->lock);
        ++counter->frames;
    }
    counter->changed.notify_all();
    return 1;
}

// Waits until `count` more frames were delivered; false when none came for
// a long while (the test then fails instead of hanging).
bool AwaitFrames(FrameCounter& counter, int count) {
    std::unique_lock<std::mutex> guard(counter.lock);
    const int target = counter.frames + count;
    return counter.changed.wait_for(guard, std::chrono::seconds(30),
                                    [&] { return counter.frames >= target; });
}

TEST_F(CameraModelsTest, SetsSavedAndLoadedWhileStreaming) {
    UseCameras("36D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    // Auto exposure and a white balance run on the processing thread and
    // write the store while the host thread saves and loads sets.
    ASSERT_EQ(device->EnableAutoExposure(1), 0);
    ASSERT_EQ(device->StartWhiteBalance(), 0);
    FrameCounter counter;
    device->BeginAcquisition();
    std::thread acquisition([device] { device->RunAcquisition(); });
    std::thread processing([device, &counter] { device->RunProcessing(CountFrame, &counter); });
    bool flowing = AwaitFrames(counter, 2);
    for (int round = 0; flowing && round < 6; ++round) {
        EXPECT_EQ(device->SaveParameterSet(round % 4), 0);
        EXPECT_EQ(device->LoadParameterSet((round + 1) % 4), 0);
        flowing = AwaitFrames(counter, 1);
    }
    device->StopAcquisition();
    acquisition.join();
    processing.join();
    EXPECT_TRUE(flowing);
    for (const ParameterSet& set : Store(StoreId::k36DColor).Block().sets)
        EXPECT_EQ(set.effectFlags & EFFECT_WHITE_BALANCE, 0u);
}

}  // namespace
