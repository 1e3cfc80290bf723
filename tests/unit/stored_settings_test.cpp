// Stored settings that any user can write: damaged or hostile values in the
// module-wide stores' keys, loaded as at module load, give a camera whose
// every getter and standard control reports a value within its range, and
// which is programmed only with values it accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/video_controls.h"
#include "settings/parameter_stores.h"
#include "store_test_support.h"

namespace {

using namespace qz::test;
using qz::VideoControl;

struct Kind {
    const char* cameras;
    StoreId store;
    bool mono;
};
const Kind kKinds[] = {{"500D-C", StoreId::k500DColor, false},
                       {"500D-M", StoreId::k500DMono, true},
                       {"36D-C", StoreId::k36DColor, false},
                       {"36D-M", StoreId::k36DMono, true}};

// The stored values of one store, each as raw bytes (written whole).
struct Stored {
    std::vector<u8> deviceInfo, effectInfo, parameterTeam, teamParameter;
};

std::vector<u8> Bytes(const void* data, size_t size) {
    const u8* bytes = static_cast<const u8*>(data);
    return std::vector<u8>(bytes, bytes + size);
}

Stored StoredOf(const ParameterBlock& block) {
    return {Bytes(&block.deviceInfo, sizeof(DeviceInfo)),
            Bytes(&block.effectInfo, sizeof(EffectInfo)), Bytes(&block.parameterTeam, sizeof(u32)),
            Bytes(block.sets, sizeof(block.sets))};
}

// Every value cut to half its length.
Stored Truncated(const ParameterBlock& defaults) {
    Stored s = StoredOf(defaults);
    for (std::vector<u8>* v : {&s.deviceInfo, &s.effectInfo, &s.parameterTeam, &s.teamParameter})
        v->resize(v->size() / 2);
    return s;
}

Stored Filled(const ParameterBlock& defaults, u8 byte) {
    Stored s = StoredOf(defaults);
    for (std::vector<u8>* v : {&s.deviceInfo, &s.effectInfo, &s.parameterTeam, &s.teamParameter})
        std::fill(v->begin(), v->end(), byte);
    return s;
}

Stored Random(const ParameterBlock& defaults, unsigned seed) {
    std::mt19937 random(seed);
    Stored s = StoredOf(defaults);
    for (std::vector<u8>* v : {&s.deviceInfo, &s.effectInfo, &s.parameterTeam, &s.teamParameter})
        for (u8& b : *v) b = static_cast<u8>(random());
    // A set index that names a set, so that the random set is the one applied.
    const u32 team = seed % 5 == 4 ? 255u : seed % 5;
    std::memcpy(s.parameterTeam.data(), &team, 4);
    return s;
}

// Records of the right layout whose every value lies beyond its range, in
// the current parameters and in each set (`low` below, else above).
Stored OutOfRange(const ParameterBlock& defaults, bool low) {
    ParameterBlock block = defaults;
    auto spoil = [low](auto& r) {
        r.speedLevel = low ? 0 : 7;
        r.frameRateValue = low ? 0 : 65535;  // 0 is the 500D's slowest: only the 36D is below
        r.redGain = r.greenGain = r.blueGain = r.monoGain = low ? 0 : 255;
        r.exposureTime = low ? 0 : 65535;
        r.aeTarget = low ? 0 : 255;
        r.gamma = low ? -1.0f : NAN;
        r.contrast = low ? -32768 : 32767;
    };
    spoil(block.deviceInfo);
    for (ParameterSet& set : block.sets) {
        spoil(set);
        set.effectFlags = EFFECT_WHITE_BALANCE | EFFECT_MIRROR;
    }
    block.deviceInfo.framesPerTrigger = low ? 0xFFFFFFFFu : 256;
    block.deviceInfo.pixelType = low ? -1 : 11;
    block.parameterTeam = low ? 255 : 3;
    return StoredOf(block);
}

std::string KeyPath(StoreId id) { return std::string(kStoreRootKey) + StoreSubkey(id); }

// The key holds `stored`; the stores are made and loaded anew from it, as
// when the module loads.
void LoadStoresFrom(StoreId id, const Stored& stored) {
    ReleaseParameterStores();  // saves the old ones first
    const std::string path = KeyPath(id);
    ASSERT_TRUE(DeleteUserSettingsKey(path.c_str()));
    auto key = OpenUserSettingsKey(path.c_str());
    ASSERT_NE(key, nullptr);
    const u32 version = CParameterStore::kVersion;
    key->SetValue(CParameterStore::kVersionValue, &version, 4);
    key->SetValue(CParameterStore::kDeviceInfoValue, stored.deviceInfo.data(),
                  static_cast<u32>(stored.deviceInfo.size()));
    key->SetValue(CParameterStore::kEffectInfoValue, stored.effectInfo.data(),
                  static_cast<u32>(stored.effectInfo.size()));
    key->SetValue(CParameterStore::kParameterTeamValue, stored.parameterTeam.data(),
                  static_cast<u32>(stored.parameterTeam.size()));
    key->SetValue(CParameterStore::kTeamParameterValue, stored.teamParameter.data(),
                  static_cast<u32>(stored.teamParameter.size()));
    key->Close();
    GetParameterStore(id);
}

template <typename T, typename R>
bool Within(T value, const CapabilityRange<R>& range) {
    return value >= range.minimum && value <= range.maximum;
}

// What the camera may be set to: its capability's ranges, and what its own
// defaults set it to (the 36D's default sets give the monochrome gain 8).
CameraCapability Accepted(IDevice* device, StoreId store) {
    CameraCapability ranges{};
    EXPECT_EQ(device->GetCapability(&ranges), 0);
    const ParameterBlock defaults = DefaultParameterBlock(store);
    for (const ParameterSet& set : defaults.sets)
        if (set.monoGain < ranges.monoGain.minimum) ranges.monoGain.minimum = set.monoGain;
    return ranges;
}

void ExpectWithinRanges(IDevice* device, const Kind& kind) {
    const CameraCapability ranges = Accepted(device, kind.store);
    u16 exposure = 0;
    ASSERT_EQ(device->GetExposureTime(&exposure), 0);
    EXPECT_TRUE(Within(exposure, ranges.exposureTime)) << exposure;
    u8 target = 0;
    ASSERT_EQ(device->GetAutoExposureTarget(&target), 0);
    EXPECT_TRUE(Within(target, ranges.aeTarget)) << int(target);
    float gamma = 0;
    ASSERT_EQ(device->GetGamma(&gamma), 0);
    EXPECT_TRUE(Within(gamma, ranges.gamma)) << gamma;
    i16 contrast = 0;
    ASSERT_EQ(device->GetContrast(&contrast), 0);
    EXPECT_TRUE(Within(contrast, ranges.contrast)) << contrast;
    int level = 0;
    ASSERT_EQ(device->GetSpeedLevel(&level), 0);
    EXPECT_TRUE(level == 1 || level == 2) << level;
    float rate = -1;
    ASSERT_EQ(device->GetFrameRate(&rate), 0);
    EXPECT_TRUE(rate >= -1e-6f && rate <= 1.0f + 1e-6f) << rate;
    int count = -1;
    ASSERT_EQ(device->GetFramesPerTrigger(&count), 0);
    EXPECT_TRUE(count >= 0 && Within(static_cast<u32>(count), ranges.framesPerTrigger)) << count;
    int mode = -1;
    ASSERT_EQ(device->GetAcquisitionMode(&mode), 0);
    EXPECT_TRUE(mode == 0 || mode == 1) << mode;
    int pixelType = -1;
    ASSERT_EQ(device->GetPixelType(&pixelType), 0);
    EXPECT_EQ(pixelType, kind.mono ? 0 : 10);
    int index = -1;
    ASSERT_EQ(device->GetParameterSetIndex(&index), 0);
    EXPECT_TRUE((index >= 0 && index <= 3) || index == 255) << index;
    int balancing = 1;
    ASSERT_EQ(device->IsWhiteBalanceActive(&balancing), 0);
    EXPECT_EQ(balancing, 0);  // a set never starts a one-shot balance
    if (kind.mono) {
        u8 gain = 0;
        ASSERT_EQ(device->GetMonoGain(&gain), 0);
        EXPECT_TRUE(Within(gain, ranges.monoGain)) << int(gain);
    } else {
        u8 red = 0, green = 0, blue = 0;
        ASSERT_EQ(device->GetColorGains(&red, &green, &blue), 0);
        EXPECT_TRUE(Within(red, ranges.redGain)) << int(red);
        EXPECT_TRUE(Within(green, ranges.greenGain)) << int(green);
        EXPECT_TRUE(Within(blue, ranges.blueGain)) << int(blue);
        u8 saturation = 0;
        ASSERT_EQ(device->GetSaturation(&saturation), 0);
    }
    for (VideoControl control :
         {VideoControl::Exposure, VideoControl::Brightness, VideoControl::Contrast,
          VideoControl::Saturation, VideoControl::Gamma, VideoControl::ColorEnable,
          VideoControl::Gain, VideoControl::WhiteBalance}) {
        qz::ControlRange range;
        if (qz::GetControlRange(device, control, &range) < 0) continue;
        i32 value = 0;
        u32 flags = 0;
        ASSERT_EQ(qz::GetControl(device, control, &value, &flags), 0);
        EXPECT_TRUE(value >= range.minimum && value <= range.maximum)
            << "control " << static_cast<int>(control) << ": " << value << " in " << range.minimum
            << " .. " << range.maximum;
    }

    // The camera runs with accepted values.
    const qz::emu::FirmwareState state = Camera(0)->State();
    EXPECT_TRUE(Within(state.image.exposure, ranges.exposureTime)) << state.image.exposure;
    if (kind.mono) {
        EXPECT_TRUE(Within(state.image.monoGain, ranges.monoGain)) << int(state.image.monoGain);
    } else {
        EXPECT_TRUE(Within(state.image.redGain, ranges.redGain));
        EXPECT_TRUE(Within(state.image.greenGain, ranges.greenGain));
        EXPECT_TRUE(Within(state.image.blueGain, ranges.blueGain));
    }
    // Frame-rate registers of settings 0 .. 1 only: 0 .. 1000 on the 500D,
    // 94 .. 1000 on the 36D.
    const bool usb3 = kind.store == StoreId::k500DColor || kind.store == StoreId::k500DMono;
    for (const qz::emu::LoggedRequest& r : Camera(0)->RequestsWithCode(0xA5)) {
        const int reg = r.data[0] | (r.data[1] << 8);
        EXPECT_TRUE(reg >= (usb3 ? 0 : 94) && reg <= 1000) << reg;
    }
}

class StoredSettingsTest : public CameraTest {
  protected:
    void TearDown() override {
        CameraTest::TearDown();
        // The next tests find the stores as at program start.
        for (const Kind& kind : kKinds)
            LoadStoresFrom(kind.store, StoredOf(DefaultParameterBlock(kind.store)));
    }
};

TEST_F(StoredSettingsTest, DamagedRecordsOpenWithinEveryRange) {
    struct Damage {
        std::string what;
        Stored (*make)(const ParameterBlock&, unsigned);
        unsigned arg;
    };
    std::vector<Damage> damages = {
        {"truncated", [](const ParameterBlock& d, unsigned) { return Truncated(d); }, 0},
        {"0xFF", [](const ParameterBlock& d, unsigned) { return Filled(d, 0xFF); }, 0},
        {"0x00", [](const ParameterBlock& d, unsigned) { return Filled(d, 0x00); }, 0},
        {"below the ranges", [](const ParameterBlock& d, unsigned) { return OutOfRange(d, true); },
         0},
        {"above the ranges", [](const ParameterBlock& d, unsigned) { return OutOfRange(d, false); },
         0},
    };
    for (unsigned seed = 1; seed <= 10; ++seed)
        damages.push_back({"random " + std::to_string(seed),
                           [](const ParameterBlock& d, unsigned s) { return Random(d, s); }, seed});
    for (const Kind& kind : kKinds) {
        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(kind.cameras) + ", " + damage.what);
            LoadStoresFrom(kind.store, damage.make(DefaultParameterBlock(kind.store), damage.arg));
            UseCameras(kind.cameras);
            IDevice* device = OpenInitialized(0);
            ASSERT_NE(device, nullptr);
            ExpectWithinRanges(device, kind);
            // Every set the store holds applies within the ranges too.
            for (int set : {0, 1, 2, 3, 255}) {
                SCOPED_TRACE("set " + std::to_string(set));
                ASSERT_EQ(device->LoadParameterSet(set), 0);
                ExpectWithinRanges(device, kind);
            }
            Close(device);
        }
    }
}

TEST_F(StoredSettingsTest, SoundValuesBesideADamagedOneAreKept) {
    // Field by field: only what lies outside its range falls back, to the
    // store's default of that field.
    const ParameterBlock defaults = DefaultParameterBlock(StoreId::k500DColor);
    ParameterBlock block = defaults;
    block.parameterTeam = 1;
    ParameterSet& set = block.sets[1];
    set.exposureTime = 65535;  // beyond 60000: falls back to set B's 1119
    set.redGain = 30;
    set.greenGain = 2;  // below 8: falls back to 16
    set.blueGain = 40;
    set.aeTarget = 150;
    set.gamma = 2.5f;
    set.contrast = 200;  // beyond 127: falls back to 0
    set.saturation = 77;
    block.deviceInfo.framesPerTrigger = 12;
    LoadStoresFrom(StoreId::k500DColor, StoredOf(block));
    UseCameras("500D-C");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    const DeviceInfo live = Base(device)->channel->LiveValues();
    EXPECT_EQ(live.exposureTime, defaults.sets[1].exposureTime);
    EXPECT_EQ(live.redGain, 30);
    EXPECT_EQ(live.greenGain, defaults.sets[1].greenGain);
    EXPECT_EQ(live.blueGain, 40);
    EXPECT_EQ(live.aeTarget, 150);
    EXPECT_FLOAT_EQ(live.gamma, 2.5f);
    EXPECT_EQ(live.saturation, 77);
    EXPECT_EQ(live.framesPerTrigger, 12u);
    // The store holds the repaired set, so the key gets it back.
    const ParameterBlock now = GetParameterStore(StoreId::k500DColor).Snapshot();
    EXPECT_EQ(now.sets[1].exposureTime, defaults.sets[1].exposureTime);
    EXPECT_EQ(now.sets[1].contrast, 0);
    EXPECT_EQ(now.sets[1].redGain, 30);
    int index = -1;
    ASSERT_EQ(device->GetParameterSetIndex(&index), 0);
    EXPECT_EQ(index, 1);
}

TEST_F(StoredSettingsTest, FreshCamerasReportEveryControlWithinItsRange) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.cameras);
        LoadStoresFrom(kind.store, StoredOf(DefaultParameterBlock(kind.store)));
        UseCameras(kind.cameras);
        IDevice* device = OpenInitialized(0);
        ASSERT_NE(device, nullptr);
        ExpectWithinRanges(device, kind);
        if (kind.mono) {
            // The gain the camera really runs with (8 from the default set A,
            // also on the 36D-M), inside the range shown.
            u8 gain = 0;
            ASSERT_EQ(device->GetMonoGain(&gain), 0);
            EXPECT_EQ(gain, 8);
            i32 value = 0;
            u32 flags = 0;
            ASSERT_EQ(qz::GetControl(device, VideoControl::Gain, &value, &flags), 0);
            EXPECT_EQ(value, gain);
            qz::ControlRange range;
            ASSERT_EQ(qz::GetControlRange(device, VideoControl::Gain, &range), 0);
            EXPECT_EQ(range.minimum, 8);
        }
        Close(device);
    }
}

TEST_F(StoredSettingsTest, ValuesSetBeyondARangeThroughTheCameraReadAsItsEnd) {
    // The custom interfaces take any value of a setting's type.
    UseCameras("36D-M");
    IDevice* device = OpenInitialized(0);
    ASSERT_NE(device, nullptr);
    const struct {
        VideoControl control;
        int (*set)(IDevice*);
        i32 reads;
    } cases[] = {
        {VideoControl::Gain, [](IDevice* d) { return d->SetMonoGain(255); }, 64},
        {VideoControl::Gain, [](IDevice* d) { return d->SetMonoGain(1); }, 8},
        {VideoControl::Exposure, [](IDevice* d) { return d->SetExposureTime(65535); }, 32765},
        {VideoControl::Exposure, [](IDevice* d) { return d->SetExposureTime(1); }, 3},
        {VideoControl::Brightness, [](IDevice* d) { return d->SetAutoExposureTarget(255); }, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.control));
        ASSERT_EQ(c.set(device), 0);
        i32 value = 0;
        u32 flags = 0;
        ASSERT_EQ(qz::GetControl(device, c.control, &value, &flags), 0);
        EXPECT_EQ(value, c.reads);
    }
}

}  // namespace
