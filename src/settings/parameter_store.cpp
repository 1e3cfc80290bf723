// Per-model parameter store.
#include "settings/parameter_store.h"

#include <cstring>
#include <vector>

int ParameterSetRecord(int index) {
    if (index >= 0 && index <= 3) return index;
    if (index == kDefaultSetIndex) return kDefaultSetRecord;
    return -1;
}

CParameterStore::CParameterStore(const ParameterBlock& defaults, const char* root,
                                 const char* subkey, SettingsKeyOpener opener) {
    std::memcpy(&block_, &defaults, sizeof(block_));
    std::memcpy(&defaults_, &defaults, sizeof(defaults_));
    path_ = std::string(root != nullptr ? root : "") + (subkey != nullptr ? subkey : "");
    if (opener != nullptr) key_ = opener(path_.c_str());
    if (key_ != nullptr) Load();
}

CParameterStore::~CParameterStore() {
    std::lock_guard<std::mutex> guard(keyLock_);
    if (key_ != nullptr) key_->Close();
}

bool CParameterStore::HasKey() const {
    std::lock_guard<std::mutex> guard(keyLock_);
    return key_ != nullptr;
}

namespace {

// Reads one value over `part` when it has exactly the part's length; a value
// of another length (damaged, or cut short) leaves the whole part alone.
void ReadPart(ISettingsKey& key, const char* name, void* part, u32 length) {
    std::vector<u8> value(length);
    u32 size = length;
    if (key.QueryValue(name, value.data(), &size) && size == length)
        std::memcpy(part, value.data(), length);
}

// "EffectInfo" as either build stores it: 40 bytes from the 64-bit build, 28
// from the 32-bit one, which share the keys. Past the flags and the first
// reserved words both hold only reserved slots, so either length is taken up
// to the part's own; any other length leaves the part alone.
void ReadEffectInfo(ISettingsKey& key, EffectInfo* part) {
    u8 value[kEffectInfoSize64];
    u32 size = sizeof(value);
    if (!key.QueryValue(CParameterStore::kEffectInfoValue, value, &size)) return;
    if (size != kEffectInfoSize64 && size != kEffectInfoSize32) return;
    std::memcpy(part, value, size < sizeof(EffectInfo) ? size : sizeof(EffectInfo));
}

}  // namespace

void CParameterStore::Load() {
    // Read over a copy, so the block's lock is never held across key reads.
    ParameterBlock block = Snapshot();
    {
        std::lock_guard<std::mutex> guard(keyLock_);
        if (key_ == nullptr) return;
        u32 stored = 0;
        u32 size = sizeof(stored);
        if (!key_->QueryValue(kVersionValue, &stored, &size) || stored != version_) return;
        ReadPart(*key_, kDeviceInfoValue, &block.deviceInfo, sizeof(block.deviceInfo));
        ReadEffectInfo(*key_, &block.effectInfo);
        ReadPart(*key_, kParameterTeamValue, &block.parameterTeam, sizeof(block.parameterTeam));
        ReadPart(*key_, kTeamParameterValue, block.sets, sizeof(block.sets));
    }
    std::lock_guard<std::mutex> guard(blockLock_);
    std::memcpy(&block_, &block, sizeof(block_));
}

ParameterBlock CParameterStore::Snapshot() const {
    ParameterBlock copy;
    std::lock_guard<std::mutex> guard(blockLock_);
    std::memcpy(&copy, &block_, sizeof(copy));
    return copy;
}

void CParameterStore::WriteValues(const ParameterBlock& block) {
    // Write results are not checked: a value that cannot be written keeps
    // what the key held before.
    key_->SetValue(kVersionValue, &version_, sizeof(version_));
    key_->SetValue(kDeviceInfoValue, &block.deviceInfo, sizeof(block.deviceInfo));
    key_->SetValue(kEffectInfoValue, &block.effectInfo, sizeof(block.effectInfo));
    key_->SetValue(kParameterTeamValue, &block.parameterTeam, sizeof(block.parameterTeam));
    key_->SetValue(kTeamParameterValue, block.sets, sizeof(block.sets));
}

// The copy is taken with the key held, so of two write-backs the later copy
// is also the later write (key lock first, then the block's).
void CParameterStore::Save() {
    std::lock_guard<std::mutex> guard(keyLock_);
    if (key_ == nullptr) return;
    WriteValues(Snapshot());
    key_->Close();
    key_.reset();
}

void CParameterStore::SaveAtProcessEnd() {
    std::unique_lock<std::mutex> key(keyLock_, std::try_to_lock);
    if (!key.owns_lock() || key_ == nullptr) return;
    std::unique_lock<std::mutex> block(blockLock_, std::try_to_lock);
    if (!block.owns_lock()) return;
    ParameterBlock copy;
    std::memcpy(&copy, &block_, sizeof(copy));
    block.unlock();
    WriteValues(copy);
    key_->Close();
    key_.reset();
}

void CParameterStore::WriteBack() {
    std::lock_guard<std::mutex> guard(keyLock_);
    if (key_ == nullptr) return;
    WriteValues(Snapshot());
}

void CParameterStore::MarkChanged() {
    if (writer_ != nullptr) writer_->Schedule(this);
}

void CParameterStore::ResetToDefaults() {
    std::lock_guard<std::mutex> guard(blockLock_);
    std::memcpy(&block_, &defaults_, sizeof(block_));
}
