#include "settings/parameter_records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imaging/image_parameters.h"

namespace {

TEST(ParameterRecords, SizesOfThisBuild) {
    EXPECT_EQ(sizeof(DeviceInfo), 60u);
    EXPECT_EQ(sizeof(ParameterSet), 32u);
    // The pointer slots make EffectInfo 40 bytes on 64-bit and 28 on 32-bit.
    EXPECT_EQ(sizeof(EffectInfo), sizeof(void*) == 8 ? 40u : 28u);
    EXPECT_EQ(alignof(EffectInfo), alignof(void*));
}

TEST(ParameterRecords, EffectFlagBits) {
    const struct {
        u32 flag;
        int bit;
    } cases[] = {{EFFECT_GAMMA, 0},          {EFFECT_BRIGHTNESS, 1}, {EFFECT_CONTRAST, 2},
                 {EFFECT_SATURATION, 3},     {EFFECT_MIRROR, 4},     {EFFECT_FLIP, 5},
                 {EFFECT_GREY, 6},           {EFFECT_NEGATIVE, 7},   {EFFECT_WHITE_BALANCE, 8},
                 {EFFECT_AUTO_EXPOSURE, 12}, {EFFECT_BIT13, 13}};
    for (const auto& c : cases) EXPECT_EQ(c.flag, 1u << c.bit) << "bit " << c.bit;
}

// The fields land at their byte offsets in a little-endian image of the record.
TEST(ParameterRecords, DeviceInfoBytes) {
    DeviceInfo info{};
    info.speedLevel = 0x04030201;
    info.frameRateValue = 0x0605;
    info.acquisitionMode = 1;
    info.roiX = 0x11121314;
    info.roiY = 0x21222324;
    info.roiWidth = 0x31323334;
    info.roiHeight = 0x41424344;
    info.usePreset = 1;
    info.pixelType = 10;
    info.framesPerTrigger = 7;
    info.redGain = 21;
    info.greenGain = 16;
    info.blueGain = 22;
    info.monoGain = 8;
    info.exposureTime = 0x0797;
    info.aeTarget = 80;
    info.gamma = 1.0f;
    info.saturation = 128;
    info.brightness = -2;
    info.contrast = 0x1234;

    u8 b[60];
    std::memcpy(b, &info, sizeof(b));
    const struct {
        int offset;
        u8 value;
    } bytes[] = {{0, 0x01},  {3, 0x04},  {4, 0x05},  {5, 0x06},  {6, 0},     {7, 0},     {8, 1},
                 {12, 0x14}, {15, 0x11}, {16, 0x24}, {20, 0x34}, {24, 0x44}, {27, 0x41}, {28, 1},
                 {32, 10},   {36, 7},    {40, 21},   {41, 16},   {42, 22},   {43, 8},    {44, 0x97},
                 {45, 0x07}, {46, 80},   {47, 0},    {48, 0x00}, {50, 0x80}, {51, 0x3F}, {52, 128},
                 {53, 0},    {54, 0xFE}, {55, 0xFF}, {56, 0x34}, {57, 0x12}, {58, 0},    {59, 0}};
    for (const auto& e : bytes) EXPECT_EQ(b[e.offset], e.value) << "offset " << e.offset;
}

TEST(ParameterRecords, PresetIndexRewritesOnlyTheLowByteOfRoiX) {
    DeviceInfo info{};
    info.roiX = 0x12345678;
    info.roiY = 0x0BADF00D;
    info.SetPresetIndex(3);
    EXPECT_EQ(info.PresetIndex(), 3);
    EXPECT_EQ(info.roiX, 0x12345603);
    EXPECT_EQ(info.roiY, 0x0BADF00D);

    u8 b[60];
    std::memcpy(b, &info, sizeof(b));
    EXPECT_EQ(b[kPresetIndexOffset], 3);
    EXPECT_EQ(b[kPresetIndexOffset + 1], 0x56);

    info.SetPresetIndex(0xFF);
    EXPECT_EQ(info.roiX, 0x123456FF);
    info.roiX = -1;
    info.SetPresetIndex(0);
    EXPECT_EQ(info.roiX, static_cast<i32>(0xFFFFFF00u));
    EXPECT_EQ(info.PresetIndex(), 0);
}

TEST(ParameterRecords, ParameterSetBytes) {
    ParameterSet set{};
    set.speedLevel = 2;
    set.frameRateValue = 190;
    set.redGain = 1;
    set.greenGain = 2;
    set.blueGain = 3;
    set.monoGain = 4;
    set.exposureTime = 0x01DF;
    set.aeTarget = 80;
    set.gamma = 2.0f;
    set.saturation = 99;
    set.brightness = 5;
    set.contrast = -5;
    set.effectFlags = EFFECT_GAMMA | EFFECT_AUTO_EXPOSURE;
    u8 b[32];
    std::memcpy(b, &set, sizeof(b));
    const struct {
        int offset;
        u8 value;
    } bytes[] = {{0, 2},     {4, 190},   {5, 0},     {6, 1},     {7, 2},     {8, 3},   {9, 4},
                 {10, 0xDF}, {11, 0x01}, {12, 80},   {13, 0},    {19, 0x40}, {20, 99}, {21, 0},
                 {22, 5},    {24, 0xFB}, {25, 0xFF}, {28, 0x01}, {29, 0x10}, {30, 0}};
    for (const auto& e : bytes) EXPECT_EQ(b[e.offset], e.value) << "offset " << e.offset;
}

// The live parameters' leading part, from effectFlags on, has EffectInfo's
// layout: copying those bytes into an EffectInfo gives the flags, the dirty
// bits, the counters and the table pointers in the record's slots.
TEST(ParameterRecords, EffectInfoMirrorsTheLiveParameters) {
    ImageParameters params;
    params.effectFlags = EFFECT_MIRROR | EFFECT_BIT13;
    params.tableDirty = 7;
    params.aeFrameCount = 3;
    params.wbFrameCount = 1;

    EffectInfo info;
    static_assert(sizeof(ParameterSnapshot) - offsetof(ParameterSnapshot, effectFlags) ==
                  sizeof(EffectInfo));
    const ParameterSnapshot& lead = params;
    std::memcpy(&info,
                reinterpret_cast<const u8*>(&lead) + offsetof(ParameterSnapshot, effectFlags),
                sizeof(info));
    EXPECT_EQ(info.effectFlags, EFFECT_MIRROR | EFFECT_BIT13);
    EXPECT_EQ(info.reserved4, 7u);
    EXPECT_EQ(info.reserved8[0], 3u);
    EXPECT_EQ(info.reserved8[1], 1u);
    EXPECT_EQ(info.reserved16[0], reinterpret_cast<std::uintptr_t>(params.gammaTable));
    EXPECT_EQ(info.reserved16[1], reinterpret_cast<std::uintptr_t>(params.toneTable));
    EXPECT_EQ(info.reserved16[2], reinterpret_cast<std::uintptr_t>(params.saturationTable));
    // The store block puts EffectInfo at 64 (64-bit) or 60 (32-bit).
    EXPECT_EQ(offsetof(ParameterSnapshot, effectFlags), sizeof(void*) == 8 ? 64u : 60u);
}

}  // namespace
