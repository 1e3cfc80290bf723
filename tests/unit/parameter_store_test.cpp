// The per-model parameter store over the program's user keys (in memory
// natively, the real registry under Wine), its default blocks and the four
// module-wide stores.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/parameter_stores.h"

namespace {

constexpr const char* kTestRoot = "Software\\QZUnitTests\\Store";

constexpr u32 kEffectInfoSize = sizeof(EffectInfo);
constexpr bool k64Bit = sizeof(void*) == 8;

std::vector<u8> Bytes(const void* data, size_t size) {
    const u8* bytes = static_cast<const u8*>(data);
    return std::vector<u8>(bytes, bytes + size);
}

// Reads one value of a key whole (up to 512 bytes); empty when missing.
bool ReadValue(const std::string& path, const char* name, std::vector<u8>* out) {
    auto key = OpenUserSettingsKey(path.c_str());
    if (key == nullptr) return false;
    std::vector<u8> buffer(512);
    u32 size = static_cast<u32>(buffer.size());
    if (!key->QueryValue(name, buffer.data(), &size)) return false;
    buffer.resize(size);
    *out = buffer;
    return true;
}

void WriteValue(const std::string& path, const char* name, const void* data, u32 size) {
    auto key = OpenUserSettingsKey(path.c_str());
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(key->SetValue(name, data, size));
}

bool SameBlock(const ParameterBlock& a, const ParameterBlock& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

class ParameterStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(DeleteUserSettingsKey(kTestRoot));
        defaults_ = DefaultParameterBlock(StoreId::k500DColor);
    }
    void TearDown() override { EXPECT_TRUE(DeleteUserSettingsKey(kTestRoot)); }

    std::string Path(const char* subkey) const { return std::string(kTestRoot) + subkey; }

    // Writes a complete stored block of `version` whose DeviceInfo has exposure 777.
    void StoreValid(const char* subkey, u32 version) {
        ParameterBlock stored = defaults_;
        stored.deviceInfo.exposureTime = 777;
        stored.effectInfo.effectFlags = EFFECT_MIRROR;
        stored.parameterTeam = 2;
        stored.sets[3].exposureTime = 4321;
        const std::string path = Path(subkey);
        WriteValue(path, CParameterStore::kVersionValue, &version, 4);
        WriteValue(path, CParameterStore::kDeviceInfoValue, &stored.deviceInfo, 60);
        WriteValue(path, CParameterStore::kEffectInfoValue, &stored.effectInfo, kEffectInfoSize);
        WriteValue(path, CParameterStore::kParameterTeamValue, &stored.parameterTeam, 4);
        WriteValue(path, CParameterStore::kTeamParameterValue, stored.sets, 160);
    }

    ParameterBlock defaults_{};
};

TEST_F(ParameterStoreTest, FirstStartCreatesTheKeyKeepsDefaultsAndSavesFiveValues) {
    const std::string path = Path("\\First");
    CParameterStore store(defaults_, kTestRoot, "\\First");
    EXPECT_TRUE(store.HasKey());
    EXPECT_EQ(store.KeyPath(), path);
    EXPECT_EQ(store.Version(), 0x101u);
    EXPECT_TRUE(SameBlock(store.Block(), defaults_));
    std::vector<u8> value;
    EXPECT_FALSE(ReadValue(path, CParameterStore::kVersionValue, &value));

    store.Save();
    EXPECT_FALSE(store.HasKey());

    struct Expected {
        const char* name;
        const void* data;
        size_t size;
    };
    const u32 version = 0x101;
    const ParameterBlock& block = store.Block();
    const Expected expected[] = {
        {CParameterStore::kVersionValue, &version, 4},
        {CParameterStore::kDeviceInfoValue, &block.deviceInfo, 60},
        {CParameterStore::kEffectInfoValue, &block.effectInfo, k64Bit ? 40u : 28u},
        {CParameterStore::kParameterTeamValue, &block.parameterTeam, 4},
        {CParameterStore::kTeamParameterValue, block.sets, 160},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(ReadValue(path, e.name, &value));
        EXPECT_EQ(value.size(), e.size);
        EXPECT_EQ(value, Bytes(e.data, e.size));
    }
}

TEST_F(ParameterStoreTest, SavedBlockLoadsIntoTheNextStore) {
    {
        CParameterStore store(defaults_, kTestRoot, "\\Trip");
        DeviceInfo* info = store.GetDeviceInfo();
        info->exposureTime = 1234;
        info->gamma = 2.5f;
        info->usePreset = 0;
        info->roiX = 100;
        store.Block().effectInfo.effectFlags = EFFECT_NEGATIVE | EFFECT_BIT13;
        store.Block().parameterTeam = 255;
        store.GetParameterSets()[4].exposureTime = 999;
        store.Save();
    }
    CParameterStore reloaded(defaults_, kTestRoot, "\\Trip");
    const ParameterBlock& block = reloaded.Block();
    EXPECT_EQ(block.deviceInfo.exposureTime, 1234);
    EXPECT_FLOAT_EQ(block.deviceInfo.gamma, 2.5f);
    EXPECT_EQ(block.deviceInfo.usePreset, 0u);
    EXPECT_EQ(block.deviceInfo.roiX, 100);
    EXPECT_EQ(block.effectInfo.effectFlags, EFFECT_NEGATIVE | EFFECT_BIT13);
    EXPECT_EQ(block.effectInfo.reserved4, 7u);
    EXPECT_EQ(block.parameterTeam, 255u);
    EXPECT_EQ(block.sets[4].exposureTime, 999);
    EXPECT_EQ(block.sets[0].exposureTime, 1535);
}

TEST_F(ParameterStoreTest, StoredValuesNeedTheRightVersion) {
    struct Case {
        const char* subkey;
        bool writeVersion;
        u32 version;
        bool taken;
    };
    const Case cases[] = {
        {"\\Right", true, 0x101, true},
        {"\\Older", true, 0x100, false},
        {"\\Newer", true, 0x102, false},
        {"\\NoVersion", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subkey);
        StoreValid(c.subkey, c.version);
        if (!c.writeVersion) {
            // A block without "VersionInfo": remove it by rewriting the key.
            std::vector<u8> device, effect, team, sets;
            const std::string path = Path(c.subkey);
            ASSERT_TRUE(ReadValue(path, CParameterStore::kDeviceInfoValue, &device));
            ASSERT_TRUE(DeleteUserSettingsKey(path.c_str()));
            WriteValue(path, CParameterStore::kDeviceInfoValue, device.data(), 60);
        }
        CParameterStore store(defaults_, kTestRoot, c.subkey);
        const ParameterBlock& block = store.Block();
        if (c.taken) {
            EXPECT_EQ(block.deviceInfo.exposureTime, 777);
            EXPECT_EQ(block.effectInfo.effectFlags, EFFECT_MIRROR);
            EXPECT_EQ(block.parameterTeam, 2u);
            EXPECT_EQ(block.sets[3].exposureTime, 4321);
        } else {
            EXPECT_TRUE(SameBlock(block, defaults_));
        }
    }
}

TEST_F(ParameterStoreTest, WrongVersionIsOverwrittenBySave) {
    StoreValid("\\Overwrite", 0x100);
    CParameterStore store(defaults_, kTestRoot, "\\Overwrite");
    store.Save();
    std::vector<u8> value;
    ASSERT_TRUE(ReadValue(Path("\\Overwrite"), CParameterStore::kVersionValue, &value));
    const u32 version = 0x101;
    EXPECT_EQ(value, Bytes(&version, 4));
    ASSERT_TRUE(ReadValue(Path("\\Overwrite"), CParameterStore::kDeviceInfoValue, &value));
    EXPECT_EQ(value, Bytes(&defaults_.deviceInfo, 60));
}

TEST_F(ParameterStoreTest, ValueOfAnotherLengthIsRefusedWhole) {
    // A value cut short or grown (damaged, or written by some other program)
    // keeps the defaults of its whole part; the sound values beside it load.
    const ParameterSet two[2] = {defaults_.sets[0], defaults_.sets[1]};
    const std::vector<u8> effectTooLong(kEffectInfoSize + 1, 0xEE);
    const std::vector<u8> ones(200, 0xFF);
    const struct {
        const char* what;
        const char* value;
        const void* data;
        u32 size;
    } cases[] = {
        {"DeviceInfo of 4 bytes", CParameterStore::kDeviceInfoValue, ones.data(), 4},
        {"DeviceInfo of 59 bytes", CParameterStore::kDeviceInfoValue, ones.data(), 59},
        {"DeviceInfo of 61 bytes", CParameterStore::kDeviceInfoValue, ones.data(), 61},
        {"empty DeviceInfo", CParameterStore::kDeviceInfoValue, ones.data(), 0},
        {"EffectInfo one byte too long", CParameterStore::kEffectInfoValue, effectTooLong.data(),
         static_cast<u32>(effectTooLong.size())},
        {"EffectInfo of 4 bytes", CParameterStore::kEffectInfoValue, ones.data(), 4},
        {"ParameterTeam of 1 byte", CParameterStore::kParameterTeamValue, ones.data(), 1},
        {"ParameterTeam of 8 bytes", CParameterStore::kParameterTeamValue, ones.data(), 8},
        {"two parameter sets", CParameterStore::kTeamParameterValue, two, sizeof(two)},
        {"TeamParameter of 159 bytes", CParameterStore::kTeamParameterValue, ones.data(), 159},
        {"TeamParameter of 161 bytes", CParameterStore::kTeamParameterValue, ones.data(), 161},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(DeleteUserSettingsKey(kTestRoot));
        StoreValid("\\Lengths", 0x101);
        WriteValue(Path("\\Lengths"), c.value, c.data, c.size);
        CParameterStore store(defaults_, kTestRoot, "\\Lengths");
        const ParameterBlock& block = store.Block();
        const bool device = c.value == CParameterStore::kDeviceInfoValue;
        const bool effect = c.value == CParameterStore::kEffectInfoValue;
        const bool team = c.value == CParameterStore::kParameterTeamValue;
        const bool sets = c.value == CParameterStore::kTeamParameterValue;
        // The damaged part has its defaults, every other part what was stored.
        EXPECT_EQ(std::memcmp(&block.deviceInfo, &defaults_.deviceInfo, sizeof(DeviceInfo)) == 0,
                  device);
        EXPECT_EQ(block.deviceInfo.exposureTime, device ? defaults_.deviceInfo.exposureTime : 777);
        EXPECT_EQ(block.effectInfo.effectFlags, effect ? 0u : static_cast<u32>(EFFECT_MIRROR));
        EXPECT_EQ(std::memcmp(&block.effectInfo, &defaults_.effectInfo, sizeof(EffectInfo)) == 0,
                  effect);
        EXPECT_EQ(block.parameterTeam, team ? defaults_.parameterTeam : 2u);
        EXPECT_EQ(std::memcmp(block.sets, defaults_.sets, sizeof(block.sets)) == 0, sets);
        EXPECT_EQ(block.sets[3].exposureTime, sets ? defaults_.sets[3].exposureTime : 4321);
    }
}

TEST_F(ParameterStoreTest, EffectInfoOfTheOtherBuild) {
    // The 64-bit build stores 40 bytes, the 32-bit build 28; both share the
    // keys, and each takes the other's record: the flags and the reserved
    // words up to its own length (beyond the first 16 bytes there are only
    // reserved slots).
    const std::string path = Path("\\Shared");
    StoreValid("\\Shared", 0x101);
    const u32 otherSize = k64Bit ? kEffectInfoSize32 : kEffectInfoSize64;
    std::vector<u8> other(otherSize, 0);
    const u32 flags = EFFECT_GAMMA | EFFECT_FLIP;
    const u32 reserved4 = 5;
    std::memcpy(other.data(), &flags, 4);
    std::memcpy(other.data() + 4, &reserved4, 4);
    WriteValue(path, CParameterStore::kEffectInfoValue, other.data(), otherSize);
    CParameterStore store(defaults_, kTestRoot, "\\Shared");
    EXPECT_EQ(store.Block().effectInfo.effectFlags, flags);
    EXPECT_EQ(store.Block().effectInfo.reserved4, reserved4);
    // The 64-bit build keeps its defaults in the slots the shorter record lacks.
    EXPECT_EQ(store.Block().effectInfo.reserved16[2], defaults_.effectInfo.reserved16[2]);
}

std::unique_ptr<ISettingsKey> RefuseEveryKey(const char*) { return nullptr; }

TEST_F(ParameterStoreTest, KeyThatCannotBeOpenedKeepsDefaultsAndSavesNothing) {
    CParameterStore store(defaults_, kTestRoot, "\\Refused", RefuseEveryKey);
    EXPECT_FALSE(store.HasKey());
    EXPECT_TRUE(SameBlock(store.Block(), defaults_));
    store.GetDeviceInfo()->exposureTime = 5;
    store.Load();
    store.WriteBack();
    store.Save();
    store.Save();
    EXPECT_EQ(store.GetDeviceInfo()->exposureTime, 5);
    std::vector<u8> value;
    EXPECT_FALSE(ReadValue(Path("\\Refused"), CParameterStore::kVersionValue, &value));
}

TEST_F(ParameterStoreTest, KeyNameTooLongForTheSettingsIsNotSaved) {
    // Key names are limited to 255 characters, so this key cannot be created.
    const std::string subkey = "\\" + std::string(300, 'x');
    CParameterStore store(defaults_, kTestRoot, subkey.c_str());
    EXPECT_FALSE(store.HasKey());
    EXPECT_TRUE(SameBlock(store.Block(), defaults_));
    store.WriteBack();
    store.Save();
    EXPECT_EQ(OpenUserSettingsKey((std::string(kTestRoot) + subkey).c_str()), nullptr);
}

TEST(ParameterStoreMemory, RefusedMemoryKeyIsNeitherLoadedNorCreated) {
    auto open = [](const char* path) { return CMemorySettings::Instance().Open(path); };
    CMemorySettings& tree = CMemorySettings::Instance();
    tree.RefuseKey("Mem\\Store\\Refused", true);
    const ParameterBlock defaults = DefaultParameterBlock(StoreId::k36DMono);
    CParameterStore store(defaults, "Mem\\Store", "\\Refused", +open);
    EXPECT_FALSE(store.HasKey());
    store.Save();
    EXPECT_FALSE(tree.HasKey("Mem\\Store\\Refused"));
    tree.RefuseKey("Mem\\Store\\Refused", false);
}

TEST_F(ParameterStoreTest, WriteBackKeepsTheKeyOpenForLaterChanges) {
    const std::string path = Path("\\Back");
    CParameterStore store(defaults_, kTestRoot, "\\Back");
    store.GetDeviceInfo()->exposureTime = 100;
    store.WriteBack();
    EXPECT_TRUE(store.HasKey());
    std::vector<u8> value;
    ASSERT_TRUE(ReadValue(path, CParameterStore::kDeviceInfoValue, &value));
    DeviceInfo info;
    ASSERT_EQ(value.size(), sizeof(info));
    std::memcpy(&info, value.data(), sizeof(info));
    EXPECT_EQ(info.exposureTime, 100);

    store.GetDeviceInfo()->exposureTime = 200;
    store.WriteBack();
    ASSERT_TRUE(ReadValue(path, CParameterStore::kDeviceInfoValue, &value));
    std::memcpy(&info, value.data(), sizeof(info));
    EXPECT_EQ(info.exposureTime, 200);

    store.Save();
    store.GetDeviceInfo()->exposureTime = 300;
    store.WriteBack();  // closed: nothing more is written
    ASSERT_TRUE(ReadValue(path, CParameterStore::kDeviceInfoValue, &value));
    std::memcpy(&info, value.data(), sizeof(info));
    EXPECT_EQ(info.exposureTime, 200);
}

TEST_F(ParameterStoreTest, WriteBackUnderALockWritesTheBlockAsItWas) {
    const std::string path = Path("\\Locked");
    CParameterStore store(defaults_, kTestRoot, "\\Locked");
    std::mutex& lock = store.BlockLock();
    store.GetDeviceInfo()->exposureTime = 4000;
    store.WriteBack();
    std::vector<u8> value;
    ASSERT_TRUE(ReadValue(path, CParameterStore::kDeviceInfoValue, &value));
    ASSERT_EQ(value.size(), sizeof(DeviceInfo));
    EXPECT_EQ(value, Bytes(store.GetDeviceInfo(), sizeof(DeviceInfo)));
    ASSERT_TRUE(ReadValue(path, CParameterStore::kTeamParameterValue, &value));
    EXPECT_EQ(value, Bytes(store.GetParameterSets(), 160));
    // The lock is free again afterwards.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// ---- the writer -------------------------------------------------------------

u16 StoredExposure(const std::string& path) {
    std::vector<u8> value;
    if (!ReadValue(path, CParameterStore::kDeviceInfoValue, &value) ||
        value.size() != sizeof(DeviceInfo))
        return 0;
    DeviceInfo info;
    std::memcpy(&info, value.data(), sizeof(info));
    return info.exposureTime;
}

void SetExposure(CParameterStore& store, u16 exposure) {
    std::lock_guard<std::mutex> guard(store.BlockLock());
    store.GetDeviceInfo()->exposureTime = exposure;
}

TEST_F(ParameterStoreTest, WriterWritesAChangeWithoutBeingAsked) {
    CStoreWriter writer(std::chrono::milliseconds(20));
    CParameterStore store(defaults_, kTestRoot, "\\Soon");
    store.AttachWriter(&writer);
    EXPECT_FALSE(writer.Running());  // no change, no thread
    SetExposure(store, 1234);
    store.MarkChanged();
    ASSERT_TRUE(writer.AwaitWrites(1, std::chrono::seconds(30)));
    EXPECT_EQ(StoredExposure(Path("\\Soon")), 1234);
    // The next change is written again, by the same thread.
    SetExposure(store, 2345);
    store.MarkChanged();
    ASSERT_TRUE(writer.AwaitWrites(2, std::chrono::seconds(30)));
    EXPECT_EQ(StoredExposure(Path("\\Soon")), 2345);
    writer.Stop();
    EXPECT_FALSE(writer.Running());
    EXPECT_EQ(writer.Writes(), 2u);
}

TEST_F(ParameterStoreTest, WriterTurnsABurstIntoOneWritePerStore) {
    // A slider dragged across its range: a thousand changes of two stores
    // before the first write is due are two writes, done at the latest when
    // the writer stops.
    CStoreWriter writer(std::chrono::hours(1));
    CParameterStore first(defaults_, kTestRoot, "\\BurstA");
    CParameterStore second(defaults_, kTestRoot, "\\BurstB");
    first.AttachWriter(&writer);
    second.AttachWriter(&writer);
    for (u16 i = 1; i <= 1000; ++i) {
        SetExposure(first, i);
        first.MarkChanged();
        if (i % 100 == 0) {
            SetExposure(second, i);
            second.MarkChanged();
        }
    }
    EXPECT_EQ(writer.Writes(), 0u);
    writer.Stop();
    EXPECT_EQ(writer.Writes(), 2u);
    EXPECT_EQ(StoredExposure(Path("\\BurstA")), 1000);
    EXPECT_EQ(StoredExposure(Path("\\BurstB")), 1000);
    // A change after the stop starts the thread again.
    SetExposure(first, 7);
    first.MarkChanged();
    EXPECT_TRUE(writer.Running());
    writer.Stop();
    EXPECT_EQ(StoredExposure(Path("\\BurstA")), 7);
}

TEST_F(ParameterStoreTest, WriterWithManyThreadsSchedulingAtOnce) {
    CStoreWriter writer(std::chrono::milliseconds(1));
    CParameterStore store(defaults_, kTestRoot, "\\Threads");
    store.AttachWriter(&writer);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                SetExposure(store, static_cast<u16>(t * 1000 + i));
                store.MarkChanged();
                if (i % 50 == 0) writer.Stop();  // stops racing with schedules
            }
        });
    for (auto& t : threads) t.join();
    SetExposure(store, 4242);
    store.MarkChanged();
    writer.Stop();
    EXPECT_EQ(StoredExposure(Path("\\Threads")), 4242);
    EXPECT_FALSE(writer.Running());
}

TEST(ParameterSetRecord, IndexesSelectRecords) {
    struct Case {
        int index;
        int record;
    };
    const Case cases[] = {{0, 0},  {1, 1},   {3, 3},    {255, 4},
                          {4, -1}, {-1, -1}, {254, -1}, {256, -1}};
    for (const Case& c : cases) EXPECT_EQ(ParameterSetRecord(c.index), c.record) << c.index;
}

// ---- default blocks --------------------------------------------------------

TEST(DefaultParameterBlock, CurrentParametersOfEachStore) {
    struct Case {
        StoreId id;
        u16 frameRateValue;
        u8 presetIndex;
        i32 pixelType;
        u8 monoGain;
        u16 exposureTime;
    };
    const Case cases[] = {
        {StoreId::k500DColor, 0, 0, 10, 8, 1943},
        {StoreId::k500DMono, 0, 0, 0, 8, 1943},
        {StoreId::k36DColor, 190, 1, 10, 30, 479},
        {StoreId::k36DMono, 190, 1, 0, 30, 479},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StoreSubkey(c.id));
        const ParameterBlock block = DefaultParameterBlock(c.id);
        const DeviceInfo& info = block.deviceInfo;
        EXPECT_EQ(info.speedLevel, 1u);
        EXPECT_EQ(info.frameRateValue, c.frameRateValue);
        EXPECT_EQ(info.acquisitionMode, 0u);
        EXPECT_EQ(info.PresetIndex(), c.presetIndex);
        EXPECT_EQ(info.roiX, c.presetIndex);  // the other region bytes are 0
        EXPECT_EQ(info.roiY, 0);
        EXPECT_EQ(info.roiWidth, 0);
        EXPECT_EQ(info.roiHeight, 0);
        EXPECT_EQ(info.usePreset, 1u);
        EXPECT_EQ(info.pixelType, c.pixelType);
        EXPECT_EQ(info.framesPerTrigger, 1u);
        EXPECT_EQ(info.redGain, 21);
        EXPECT_EQ(info.greenGain, 16);
        EXPECT_EQ(info.blueGain, 22);
        EXPECT_EQ(info.monoGain, c.monoGain);
        EXPECT_EQ(info.exposureTime, c.exposureTime);
        EXPECT_EQ(info.aeTarget, 80);
        EXPECT_EQ(info.gamma, 1.0f);
        EXPECT_EQ(info.saturation, 128);
        EXPECT_EQ(info.brightness, 0);
        EXPECT_EQ(info.contrast, 0);
        EXPECT_EQ(block.effectInfo.effectFlags, 0u);
        EXPECT_EQ(block.effectInfo.reserved4, 7u);
        EXPECT_EQ(block.effectInfo.reserved8[0], 0u);
        EXPECT_EQ(block.effectInfo.reserved8[1], 0u);
        for (auto slot : block.effectInfo.reserved16) EXPECT_EQ(slot, 0u);
        EXPECT_EQ(block.parameterTeam, 0u);
        // Padding is zero too.
        const u8* bytes = reinterpret_cast<const u8*>(&block);
        for (size_t at : {size_t{6}, size_t{7}, size_t{47}, size_t{53}, size_t{58}, size_t{59}})
            EXPECT_EQ(bytes[at], 0) << at;
        if (k64Bit) {
            for (size_t at = 60; at < 64; ++at) EXPECT_EQ(bytes[at], 0) << at;
            for (size_t at = 268; at < 272; ++at) EXPECT_EQ(bytes[at], 0) << at;
        }
    }
}

TEST(DefaultParameterBlock, ParameterSetsOfEachStore) {
    struct Case {
        int record;
        u16 exposure500D;
        u16 exposure36D;
        u32 flags;
    };
    const Case cases[] = {
        {0, 1535, 479, 0},
        {1, 1119, 479, EFFECT_FLIP},
        {2, 1943, 479, EFFECT_AUTO_EXPOSURE},
        {3, 1943, 479, EFFECT_MIRROR},
        {4, 1943, 479, 0},
    };
    for (StoreId id :
         {StoreId::k500DColor, StoreId::k500DMono, StoreId::k36DColor, StoreId::k36DMono}) {
        const bool usb3 = id == StoreId::k500DColor || id == StoreId::k500DMono;
        const ParameterBlock block = DefaultParameterBlock(id);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(StoreSubkey(id)) + " set " + std::to_string(c.record));
            const ParameterSet& set = block.sets[c.record];
            EXPECT_EQ(set.speedLevel, 1u);
            EXPECT_EQ(set.frameRateValue, usb3 ? 0 : 190);
            EXPECT_EQ(set.redGain, 21);
            EXPECT_EQ(set.greenGain, 16);
            EXPECT_EQ(set.blueGain, 22);
            EXPECT_EQ(set.monoGain, 8);
            EXPECT_EQ(set.exposureTime, usb3 ? c.exposure500D : c.exposure36D);
            EXPECT_EQ(set.aeTarget, 80);
            EXPECT_EQ(set.gamma, 1.0f);
            EXPECT_EQ(set.saturation, 128);
            EXPECT_EQ(set.brightness, 0);
            EXPECT_EQ(set.contrast, 0);
            EXPECT_EQ(set.effectFlags, c.flags);
        }
    }
}

// ---- the four module-wide stores --------------------------------------------

TEST(ModuleStores, KeysAndCreationOrder) {
    struct Case {
        StoreId id;
        const char* path;
    };
    const Case cases[] = {
        {StoreId::k500DColor, "Software\\QZ\\USB3.0\\500D-C"},
        {StoreId::k500DMono, "Software\\QZ\\USB3.0\\500D-M"},
        {StoreId::k36DColor, "Software\\QZ\\USB2.0\\36D-C"},
        {StoreId::k36DMono, "Software\\QZ\\USB2.0\\36D-M"},
    };
    for (const Case& c : cases) EXPECT_EQ(GetParameterStore(c.id).KeyPath(), c.path);

    const std::array<StoreId, 4> expected =
        k64Bit ? std::array<StoreId, 4>{StoreId::k500DColor, StoreId::k500DMono, StoreId::k36DColor,
                                        StoreId::k36DMono}
               : std::array<StoreId, 4>{StoreId::k36DColor, StoreId::k36DMono, StoreId::k500DColor,
                                        StoreId::k500DMono};
    EXPECT_EQ(kStoreCreationOrder, expected);
}

#ifndef _WIN32
TEST(ModuleStores, OpenedTheirKeysAtProgramStartInCreationOrder) {
    // Natively the keys are in memory, where every open is logged; the four
    // stores opened theirs during static initialisation, before any test.
    const auto log = CMemorySettings::Instance().OpenLog();
    ASSERT_GE(log.size(), 4u);
    for (int i = 0; i < kStoreCount; ++i)
        EXPECT_EQ(log[i], std::string(kStoreRootKey) + StoreSubkey(kStoreCreationOrder[i]));
}
#endif

TEST(ModuleStores, StoreForModelAndVariant) {
    EXPECT_EQ(StoreFor(true, false), StoreId::k500DColor);
    EXPECT_EQ(StoreFor(true, true), StoreId::k500DMono);
    EXPECT_EQ(StoreFor(false, false), StoreId::k36DColor);
    EXPECT_EQ(StoreFor(false, true), StoreId::k36DMono);
}

}  // namespace
