#pragma once
// A key holding named binary values: the place where the parameter stores
// keep their blocks. The Windows builds use a key of the current user's
// registry; the native builds keep the keys in memory. Which one a program
// gets is fixed when it is linked (OpenUserSettingsKey below).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/qz_types.h"

class ISettingsKey {
  public:
    virtual ~ISettingsKey() = default;

    // Reads the value `name`. On entry *size holds the capacity of `data`.
    // When the value exists and fits, its bytes are copied to `data`, *size
    // receives its length and the call returns true. A missing value, one
    // longer than the capacity or a closed key give false, and then neither
    // `data` nor *size is touched.
    virtual bool QueryValue(const char* name, void* data, u32* size) = 0;

    // Creates or replaces the value `name` with `size` raw bytes. False when
    // the key is closed or the write failed.
    virtual bool SetValue(const char* name, const void* data, u32 size) = 0;

    // Closes the key; every later call fails. Closing again does nothing.
    virtual void Close() = 0;

    virtual bool IsOpen() const = 0;
};

// Opens the key `path` ("Software\\QZ\\USB3.0\\500D-C") under the current
// user's root; a missing key is created no later than by the first value
// written (the registry keys wait for it, so that a program that only reads
// leaves no key behind). Null when the key can be neither opened nor
// created. Defined once per program: by the registry key in the Windows
// builds, by the in-memory keys in the native ones.
std::unique_ptr<ISettingsKey> OpenUserSettingsKey(const char* path);

// Deletes the key `path` of the current user with its values and subkeys;
// true when it is gone afterwards (also when it never existed).
bool DeleteUserSettingsKey(const char* path);

// How a parameter store opens its key; tests hand in their own.
using SettingsKeyOpener = std::unique_ptr<ISettingsKey> (*)(const char* path);

// ---------------------------------------------------------------------------
// In-memory keys: a process-wide tree of keys, each a map of named values.
// The native builds open their user keys here; tests in every build use it to
// look at what a store wrote or to refuse a key.
class CMemorySettings {
  public:
    using Value = std::vector<u8>;

    static CMemorySettings& Instance();

    // Opens or creates a key of this tree; null when the path is refused,
    // empty, starts with a separator or has a name of more than 255
    // characters (as the registry refuses them).
    std::unique_ptr<ISettingsKey> Open(const char* path);

    // Every later Open of `path` fails (refuse true) or works again (false).
    void RefuseKey(const std::string& path, bool refuse);

    // A copy of one value; false when the key or the value does not exist.
    bool GetValue(const std::string& path, const std::string& name, Value* out) const;
    // Writes one value directly, creating the key.
    void PutValue(const std::string& path, const std::string& name, const Value& value);
    bool HasKey(const std::string& path) const;
    // Removes a key with its values and the keys below it.
    void DeleteKey(const std::string& path);
    // The paths of every successful Open, in order (keys created at program
    // start included).
    std::vector<std::string> OpenLog() const;

    // Used by the keys themselves.
    bool Query(const std::string& path, const char* name, void* data, u32* size);
    bool Set(const std::string& path, const char* name, const void* data, u32 size);

  private:
    CMemorySettings() = default;

    mutable std::mutex lock_;
    std::map<std::string, std::map<std::string, Value>> keys_;
    std::map<std::string, bool> refused_;
    std::vector<std::string> openLog_;
};
