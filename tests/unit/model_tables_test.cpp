// The two models' constant tables and frame-rate register mappings.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "models/model_tables.h"

namespace {

using namespace qz;

// The geometry fields the camera_records header does not pin on its own.
static_assert(offsetof(CameraCapability, minHeight) == 4);
static_assert(offsetof(CameraCapability, sensorHeight) == 8);
static_assert(offsetof(CameraCapability, maxWidth) == 12);
static_assert(offsetof(CameraCapability, minWidth) == 16);
static_assert(offsetof(CameraCapability, sensorWidth) == 20);
static_assert(offsetof(CameraCapability, framesPerTrigger) + sizeof(CapabilityRange<u32>) == 40);
static_assert(sizeof(CapabilityRange<u8>) == 3 && sizeof(CapabilityRange<u16>) == 6 &&
              sizeof(CapabilityRange<i16>) == 6 && sizeof(CapabilityRange<float>) == 12);
static_assert(offsetof(ResolutionPreset, x) == 0 && offsetof(ResolutionPreset, y) == 4 &&
              offsetof(ResolutionPreset, width) == 8 && offsetof(ResolutionPreset, height) == 12);
static_assert(offsetof(ResolutionState, x) == 0);

std::u16string Text(const char16_t* s) { return std::u16string(s); }

struct PresetCase {
    int index;
    ResolutionPreset preset;
};

void ExpectPresets(const ResolutionPreset* table, int count,
                   std::initializer_list<PresetCase> cases) {
    ASSERT_EQ(static_cast<size_t>(count), cases.size());
    for (const PresetCase& c : cases) {
        SCOPED_TRACE(c.index);
        const ResolutionPreset& p = table[c.index];
        EXPECT_EQ(p.x, c.preset.x);
        EXPECT_EQ(p.y, c.preset.y);
        EXPECT_EQ(p.width, c.preset.width);
        EXPECT_EQ(p.height, c.preset.height);
        EXPECT_EQ(p.binMode, c.preset.binMode);
    }
}

TEST(ModelTables, Presets500D) {
    ExpectPresets(k500DPresets, k500DPresetCount,
                  {{0, {0, 0, 2592, 1944, 0}},
                   {1, {272, 204, 2048, 1536, 0}},
                   {2, {490, 372, 1600, 1200, 0}},
                   {3, {650, 460, 1280, 1024, 0}},
                   {4, {0, 0, 1280, 960, 1}},
                   {5, {272, 204, 1024, 768, 1}},
                   {6, {0, 0, 640, 480, 1}},
                   {7, {970, 732, 640, 480, 0}}});
}

TEST(ModelTables, Presets36D) {
    ExpectPresets(k36DPresets, k36DPresetCount,
                  {{0, {0, 0, 752, 480, 0}}, {1, {56, 0, 640, 480, 0}}, {2, {0, 0, 320, 240, 1}}});
}

TEST(ModelTables, PlainPresetWindowsLieOnTheSensor) {
    struct Case {
        const ResolutionPreset* table;
        int count;
        i32 sensorWidth, sensorHeight;
    };
    for (const Case& c : {Case{k500DPresets, k500DPresetCount, 2592, 1944},
                          Case{k36DPresets, k36DPresetCount, 752, 480}}) {
        for (int i = 0; i < c.count; ++i) {
            const ResolutionPreset& p = c.table[i];
            if (p.binMode != 0) continue;
            EXPECT_LE(p.x + p.width, c.sensorWidth) << i;
            EXPECT_LE(p.y + p.height, c.sensorHeight) << i;
        }
    }
}

TEST(ModelTables, SelectableLists) {
    struct Case {
        const FormatEntry* entry;
        u32 index;
        const char16_t* name;
        i32 value;
    };
    const Case cases[] = {
        {&kPixelFormatsColor[0], 0, u"BAYGR8", 10},
        {&kPixelFormatsMono[0], 0, u"BAYMONO8", 0},
        {&kSpeedLevels[0], 0, u"High", 1},
        {&kSpeedLevels[1], 1, u"Low", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.entry->index, c.index);
        EXPECT_EQ(Text(c.entry->name), Text(c.name));
        EXPECT_EQ(c.entry->value, c.value);
        // Zero-terminated inside its field, the rest zero too.
        for (size_t i = Text(c.name).size(); i < 32; ++i) EXPECT_EQ(c.entry->name[i], 0);
    }
}

template <typename T>
void ExpectRange(const CapabilityRange<T>& range, T minimum, T maximum, T defaultValue,
                 const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(range.minimum, minimum);
    EXPECT_EQ(range.maximum, maximum);
    EXPECT_EQ(range.defaultValue, defaultValue);
}

struct CapabilityCase {
    const char* name;
    const CameraCapability* record;
    u32 height, width;
    u8 gainMin, gainMax, monoDefault;
    u16 exposureMin, exposureMax, exposureDefault;
    const FormatEntry* pixelFormats;
};

TEST(ModelTables, CapabilityRecords) {
    const CapabilityCase cases[] = {
        {"500D colour", &k500DCapabilityColor, 1944, 2592, 8, 63, 8, 16, 60000, 1943,
         kPixelFormatsColor},
        {"500D mono", &k500DCapabilityMono, 1944, 2592, 8, 63, 8, 16, 60000, 1943,
         kPixelFormatsMono},
        {"36D colour", &k36DCapabilityColor, 480, 752, 16, 64, 16, 3, 32765, 479,
         kPixelFormatsColor},
        {"36D mono", &k36DCapabilityMono, 480, 752, 16, 64, 16, 3, 32765, 479, kPixelFormatsMono},
    };
    for (const CapabilityCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CameraCapability& r = *c.record;
        EXPECT_EQ(r.maxHeight, c.height);
        EXPECT_EQ(r.minHeight, 2u);
        EXPECT_EQ(r.sensorHeight, c.height);
        EXPECT_EQ(r.maxWidth, c.width);
        EXPECT_EQ(r.minWidth, 2u);
        EXPECT_EQ(r.sensorWidth, c.width);
        EXPECT_EQ(r.geometryReserved, 1u);
        ExpectRange<u32>(r.framesPerTrigger, 0, 255, 1, "framesPerTrigger");
        ExpectRange<u8>(r.redGain, c.gainMin, c.gainMax, 21, "redGain");
        ExpectRange<u8>(r.greenGain, c.gainMin, c.gainMax, 16, "greenGain");
        ExpectRange<u8>(r.blueGain, c.gainMin, c.gainMax, 22, "blueGain");
        ExpectRange<u8>(r.monoGain, c.gainMin, c.gainMax, c.monoDefault, "monoGain");
        ExpectRange<u8>(r.saturation, 0, 255, 128, "saturation");
        ExpectRange<float>(r.gamma, 0.0f, 10.0f, 1.0f, "gamma");
        ExpectRange<i16>(r.contrast, -127, 127, 0, "contrast");
        ExpectRange<u8>(r.aeTarget, 40, 200, 80, "aeTarget");
        ExpectRange<u16>(r.exposureTime, c.exposureMin, c.exposureMax, c.exposureDefault,
                         "exposureTime");
        EXPECT_EQ(r.formatReserved, 1u);
        EXPECT_EQ(r.pixelFormats, c.pixelFormats);
        EXPECT_EQ(r.pixelFormatCount, 1u);
        EXPECT_EQ(r.speedLevels, kSpeedLevels);
        EXPECT_EQ(r.speedLevelCount, 2u);
    }
}

TEST(ModelTables, FrameRateRegister500D) {
    struct Case {
        float value;
        u16 reg;
    };
    const Case cases[] = {{0.5f, 500},    {0.0f, 0},        {1.0f, 1000}, {0.0999f, 99},
                          {0.1234f, 123}, {65.535f, 65535}, {65.536f, 0},  // 16 bits
                          {-0.0005f, 0},  {-0.001f, 65535}};
    for (const Case& c : cases) EXPECT_EQ(FrameRateRegister500D(c.value), c.reg) << c.value;
    EXPECT_EQ(FrameRateRegister500D(std::nanf("")), 0);
    EXPECT_EQ(FrameRateRegister500D(1e30f), static_cast<u16>(0xFFFF));  // stops at the 32-bit end
    EXPECT_FLOAT_EQ(FrameRateFromRegister500D(500), 0.5f);
    EXPECT_FLOAT_EQ(FrameRateFromRegister500D(0), 0.0f);
    EXPECT_FLOAT_EQ(FrameRateFromRegister500D(1943), 1.943f);
}

TEST(ModelTables, FrameRateRegister36D) {
    struct Case {
        float value;
        u16 reg;
    };
    const Case cases[] = {{0.0f, 94},    {1.0f, 1000}, {0.5f, 547},    {0.10596f, 189},
                          {0.106f, 190}, {0.25f, 320}, {-0.5f, 65177}, {2.0f, 1906}};
    for (const Case& c : cases) EXPECT_EQ(FrameRateRegister36D(c.value), c.reg) << c.value;
    EXPECT_EQ(FrameRateRegister36D(std::nanf("")), 94);
    EXPECT_NEAR(FrameRateFromRegister36D(190), 0.10596, 1e-5);
    EXPECT_FLOAT_EQ(FrameRateFromRegister36D(190), static_cast<float>(96 / 906.0));
    EXPECT_FLOAT_EQ(FrameRateFromRegister36D(94), 0.0f);
    EXPECT_FLOAT_EQ(FrameRateFromRegister36D(1000), 1.0f);
    EXPECT_LT(FrameRateFromRegister36D(0), 0.0f);  // below the offset reads negative
    // The mapping round-trips every register it can produce from 0 .. 1.
    for (u16 reg = 94; reg <= 1000; ++reg) {
        const float value = FrameRateFromRegister36D(reg);
        const u16 back = FrameRateRegister36D(value);
        EXPECT_TRUE(back == reg || back + 1 == reg) << reg;
    }
}

}  // namespace
