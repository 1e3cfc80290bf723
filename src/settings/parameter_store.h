#pragma once
// Per-model parameter store: a camera model's current parameters, its five
// parameter sets (A to D and the defaults set) and the index of the active
// set, kept in a settings key of the current user.
#include <cstddef>
#include <mutex>
#include <string>

#include "settings/parameter_records.h"
#include "settings/settings_key.h"
#include "settings/store_writer.h"

// The store's block as it sits in memory: 272 bytes in the 64-bit build, 252
// in the 32-bit build (there EffectInfo is 28 bytes and 4-aligned, so it
// follows DeviceInfo without a gap). Only the four parts are stored; the
// padding is not.
struct ParameterBlock {
    DeviceInfo deviceInfo;  // "DeviceInfo"
    EffectInfo effectInfo;  // "EffectInfo"
    u32 parameterTeam;      // "ParameterTeam": 0..3 for A..D, 255 the defaults set
    ParameterSet sets[5];   // "TeamParameter": A, B, C, D, defaults
};

static_assert(std::is_standard_layout_v<ParameterBlock> &&
              std::is_trivially_copyable_v<ParameterBlock>);
static_assert(offsetof(ParameterBlock, deviceInfo) == 0);
static_assert(offsetof(ParameterBlock, effectInfo) == (sizeof(void*) == 8 ? 64 : 60));
static_assert(offsetof(ParameterBlock, parameterTeam) == (sizeof(void*) == 8 ? 104 : 88));
static_assert(offsetof(ParameterBlock, sets) == (sizeof(void*) == 8 ? 108 : 92));
static_assert(sizeof(ParameterBlock) == (sizeof(void*) == 8 ? 272 : 252));

// Index of the defaults set as the parameter-set operations take it.
inline constexpr int kDefaultSetIndex = 255;
// Record that holds the defaults set.
inline constexpr int kDefaultSetRecord = 4;

// The record a parameter-set index selects: 0..3 select records 0..3, 255
// selects record 4; anything else gives -1.
int ParameterSetRecord(int index);

class CParameterStore {
  public:
    // The block format version written to and expected in "VersionInfo".
    static constexpr u32 kVersion = 0x101;

    // Names and lengths of the stored values.
    static constexpr const char* kVersionValue = "VersionInfo";
    static constexpr const char* kDeviceInfoValue = "DeviceInfo";
    static constexpr const char* kEffectInfoValue = "EffectInfo";
    static constexpr const char* kParameterTeamValue = "ParameterTeam";
    static constexpr const char* kTeamParameterValue = "TeamParameter";

    // Copies the defaults into the block, opens or creates the key
    // root + subkey ("Software\\QZ" + "\\USB3.0\\500D-C") and, when that
    // worked, loads the stored values.
    CParameterStore(const ParameterBlock& defaults, const char* root, const char* subkey,
                    SettingsKeyOpener opener = OpenUserSettingsKey);
    ~CParameterStore();

    CParameterStore(const CParameterStore&) = delete;
    CParameterStore& operator=(const CParameterStore&) = delete;

    // Reads the stored values into the block. Nothing is taken unless
    // "VersionInfo" holds kVersion; then each value on its own: a missing
    // value, or one of another length than its part, keeps the block's part
    // ("EffectInfo" is taken at the length of either build). The values are
    // not checked against a camera's ranges here: the models do that when a
    // camera is brought into service on the store.
    void Load();

    // Writes the five values and closes the key (at module unload).
    void Save();
    // The same when the process ends: threads may have been stopped in the
    // middle of a change, holding the store's locks; then nothing is written
    // (the writer wrote shortly before) instead of waiting for ever.
    void SaveAtProcessEnd();

    // Writes the five values and keeps the key open: a store is written back
    // whenever a camera using it closes and after every parameter-set
    // operation, so a host that is killed loses nothing that was done before.
    void WriteBack();

    // A change of the block that the key does not hold yet: with a writer
    // attached it is written back shortly (CStoreWriter), else at the next
    // write-back. Any thread; takes none of the store's locks.
    void MarkChanged();
    void AttachWriter(CStoreWriter* writer) { writer_ = writer; }

    // Guards the block. Every open camera of the store's model and variant
    // writes into it (from host threads and its processing thread), cameras
    // being opened read and repair it, and write-backs copy it. Where a
    // camera channel's parameter lock is held as well, that one is taken first.
    std::mutex& BlockLock() const { return blockLock_; }

    bool HasKey() const;
    const std::string& KeyPath() const { return path_; }
    u32 Version() const { return version_; }

    ParameterBlock& Block() { return block_; }
    const ParameterBlock& Block() const { return block_; }
    DeviceInfo* GetDeviceInfo() { return &block_.deviceInfo; }
    ParameterSet* GetParameterSets() { return block_.sets; }
    const ParameterBlock& Defaults() const { return defaults_; }

    // The block's default content again (the key stays as it is).
    void ResetToDefaults();
    // A copy of the block taken under its lock.
    ParameterBlock Snapshot() const;

  private:
    void WriteValues(const ParameterBlock& block);

    ParameterBlock block_;
    ParameterBlock defaults_;
    std::string path_;
    u32 version_ = kVersion;
    CStoreWriter* writer_ = nullptr;
    mutable std::mutex blockLock_;
    mutable std::mutex keyLock_;  // writes back come from the threads that close cameras
    std::unique_ptr<ISettingsKey> key_;
};
