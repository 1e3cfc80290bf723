// The settings-key seam: the in-memory keys, and the program's user keys
// (in memory natively, the real registry under Wine).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "settings/settings_key.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Keys of these tests live apart from the stores' "Software\QZ" keys.
constexpr const char* kTestRoot = "Software\\QZUnitTests\\SettingsKey";

std::string TestPath(const char* leaf) { return std::string(kTestRoot) + "\\" + leaf; }

// ---- the program's user keys -----------------------------------------------

class UserSettingsKeyTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(DeleteUserSettingsKey(kTestRoot)); }
    void TearDown() override { EXPECT_TRUE(DeleteUserSettingsKey(kTestRoot)); }
};

TEST_F(UserSettingsKeyTest, CreatedKeyStartsWithoutValues) {
    auto key = OpenUserSettingsKey(TestPath("Empty").c_str());
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->IsOpen());
    u8 byte = 0x5A;
    u32 size = 1;
    EXPECT_FALSE(key->QueryValue("Missing", &byte, &size));
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(size, 1u);
}

TEST_F(UserSettingsKeyTest, ValuesRoundTripWithTheirLength) {
    const std::string path = TestPath("RoundTrip");
    {
        auto key = OpenUserSettingsKey(path.c_str());
        ASSERT_NE(key, nullptr);
        const u8 bytes[5] = {1, 2, 3, 0, 250};
        EXPECT_TRUE(key->SetValue("Five", bytes, sizeof(bytes)));
        const u32 word = 0x101;
        EXPECT_TRUE(key->SetValue("Word", &word, sizeof(word)));
        key->Close();
        EXPECT_FALSE(key->IsOpen());
    }
    auto key = OpenUserSettingsKey(path.c_str());
    ASSERT_NE(key, nullptr);
    std::array<u8, 16> buffer{};
    u32 size = buffer.size();
    ASSERT_TRUE(key->QueryValue("Five", buffer.data(), &size));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[4], 250);
    u32 word = 0;
    size = sizeof(word);
    ASSERT_TRUE(key->QueryValue("Word", &word, &size));
    EXPECT_EQ(word, 0x101u);
    EXPECT_EQ(size, 4u);
}

TEST_F(UserSettingsKeyTest, ValueLongerThanTheBufferLeavesItAlone) {
    auto key = OpenUserSettingsKey(TestPath("Long").c_str());
    ASSERT_NE(key, nullptr);
    const u8 bytes[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(key->SetValue("Eight", bytes, sizeof(bytes)));
    u8 buffer[4] = {1, 2, 3, 4};
    u32 size = sizeof(buffer);
    EXPECT_FALSE(key->QueryValue("Eight", buffer, &size));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
}

TEST_F(UserSettingsKeyTest, ReplacedValueTakesTheNewLength) {
    auto key = OpenUserSettingsKey(TestPath("Replace").c_str());
    ASSERT_NE(key, nullptr);
    const u8 longValue[6] = {1, 2, 3, 4, 5, 6};
    const u8 shortValue[2] = {7, 8};
    ASSERT_TRUE(key->SetValue("V", longValue, sizeof(longValue)));
    ASSERT_TRUE(key->SetValue("V", shortValue, sizeof(shortValue)));
    u8 buffer[6] = {};
    u32 size = sizeof(buffer);
    ASSERT_TRUE(key->QueryValue("V", buffer, &size));
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(buffer[1], 8);
}

TEST_F(UserSettingsKeyTest, ClosedKeyRefusesEverything) {
    auto key = OpenUserSettingsKey(TestPath("Closed").c_str());
    ASSERT_NE(key, nullptr);
    key->Close();
    key->Close();  // a second close is harmless
    const u8 byte = 1;
    EXPECT_FALSE(key->SetValue("V", &byte, 1));
    u8 out = 0;
    u32 size = 1;
    EXPECT_FALSE(key->QueryValue("V", &out, &size));
}

TEST_F(UserSettingsKeyTest, DeletedKeyLosesItsValues) {
    const std::string path = TestPath("Deleted");
    {
        auto key = OpenUserSettingsKey(path.c_str());
        ASSERT_NE(key, nullptr);
        const u8 byte = 3;
        ASSERT_TRUE(key->SetValue("V", &byte, 1));
    }
    ASSERT_TRUE(DeleteUserSettingsKey(path.c_str()));
    auto key = OpenUserSettingsKey(path.c_str());
    ASSERT_NE(key, nullptr);
    u8 out = 0;
    u32 size = 1;
    EXPECT_FALSE(key->QueryValue("V", &out, &size));
}

#ifdef _WIN32
// Opening alone makes no key (a program that only reads leaves none behind);
// the first value written makes it.
TEST_F(UserSettingsKeyTest, MissingKeyIsMadeByTheFirstWrite) {
    const std::string path = TestPath("Later");
    const std::wstring widePath(path.begin(), path.end());
    auto exists = [&] {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, widePath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    };
    auto key = OpenUserSettingsKey(path.c_str());
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->IsOpen());
    u8 byte = 0;
    u32 size = 1;
    EXPECT_FALSE(key->QueryValue("V", &byte, &size));
    EXPECT_FALSE(exists());
    const u8 written = 9;
    ASSERT_TRUE(key->SetValue("V", &written, 1));
    EXPECT_TRUE(exists());
    ASSERT_TRUE(key->QueryValue("V", &byte, &size));
    EXPECT_EQ(9, byte);
}
#endif

#ifdef _WIN32
// A value the account's key lacks comes from the machine-wide copy at the
// same path (where a service account, without the user's keys, finds the
// settings); a value the account wrote wins over the copy, for a user and a
// service account alike, so a change is read back where it was written; and
// writes never reach the copy.
TEST_F(UserSettingsKeyTest, MissingValuesComeFromTheMachineCopy) {
    const std::string path = TestPath("Machine");
    const std::wstring widePath(path.begin(), path.end());
    HKEY machine = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, widePath.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &machine, nullptr));
    const u8 copy[3] = {7, 8, 9};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(machine, L"Shared", 0, REG_BINARY, copy, 3));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(machine, L"Mine", 0, REG_BINARY, copy, 3));
    {
        auto key = OpenUserSettingsKey(path.c_str());
        ASSERT_NE(key, nullptr);
        const u8 mine[2] = {1, 2};
        ASSERT_TRUE(key->SetValue("Mine", mine, sizeof(mine)));
        std::array<u8, 8> buffer{};
        u32 size = buffer.size();
        ASSERT_TRUE(key->QueryValue("Shared", buffer.data(), &size));
        EXPECT_EQ(size, 3u);
        EXPECT_EQ(buffer[0], 7);
        EXPECT_EQ(buffer[2], 9);
        size = buffer.size();
        ASSERT_TRUE(key->QueryValue("Mine", buffer.data(), &size));
        EXPECT_EQ(size, 2u);
        EXPECT_EQ(buffer[0], 1);
        // Too long for the caller's buffer in the copy too: untouched.
        u8 one = 0x5A;
        size = 1;
        EXPECT_FALSE(key->QueryValue("Shared", &one, &size));
        EXPECT_EQ(one, 0x5A);
        EXPECT_EQ(size, 1u);
        size = buffer.size();
        EXPECT_FALSE(key->QueryValue("Nowhere", buffer.data(), &size));
    }
    u8 stored[8] = {};
    DWORD length = sizeof(stored);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(machine, L"Mine", nullptr, nullptr, stored, &length));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(stored[0], 7);
    RegCloseKey(machine);
    HKEY software = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, &software));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(software, L"QZUnitTests"));
    RegCloseKey(software);
}
#endif

TEST(UserSettingsKeyArguments, BadArgumentsFailWithoutCrash) {
    EXPECT_EQ(OpenUserSettingsKey(nullptr), nullptr);
    EXPECT_EQ(OpenUserSettingsKey(""), nullptr);
    EXPECT_FALSE(DeleteUserSettingsKey(nullptr));
    EXPECT_EQ(OpenUserSettingsKey("\\Software\\QZUnitTests\\Leading"), nullptr);
    EXPECT_EQ(OpenUserSettingsKey(("Software\\QZUnitTests\\" + std::string(300, 'n')).c_str()),
              nullptr);
    auto key = OpenUserSettingsKey("Software\\QZUnitTests\\Arguments");
    ASSERT_NE(key, nullptr);
    u32 size = 4;
    EXPECT_FALSE(key->QueryValue(nullptr, &size, &size));
    EXPECT_FALSE(key->QueryValue("V", &size, nullptr));
    EXPECT_FALSE(key->SetValue(nullptr, &size, 4));
    EXPECT_FALSE(key->SetValue("V", nullptr, 4));
    key->Close();
    EXPECT_TRUE(DeleteUserSettingsKey("Software\\QZUnitTests\\Arguments"));
}

// ---- the in-memory tree (every build) -------------------------------------

TEST(MemorySettings, RefusedKeyCannotBeOpened) {
    CMemorySettings& tree = CMemorySettings::Instance();
    const std::string path = "Mem\\Refused";
    tree.RefuseKey(path, true);
    EXPECT_EQ(tree.Open(path.c_str()), nullptr);
    EXPECT_FALSE(tree.HasKey(path));
    tree.RefuseKey(path, false);
    auto key = tree.Open(path.c_str());
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(tree.HasKey(path));
    tree.DeleteKey(path);
}

TEST(MemorySettings, DeleteTakesTheKeysBelowButNotItsNeighbours) {
    CMemorySettings& tree = CMemorySettings::Instance();
    tree.PutValue("Mem\\Tree", "A", {1});
    tree.PutValue("Mem\\Tree\\Child", "B", {2});
    tree.PutValue("Mem\\TreeNeighbour", "C", {3});
    tree.DeleteKey("Mem\\Tree");
    EXPECT_FALSE(tree.HasKey("Mem\\Tree"));
    EXPECT_FALSE(tree.HasKey("Mem\\Tree\\Child"));
    CMemorySettings::Value value;
    ASSERT_TRUE(tree.GetValue("Mem\\TreeNeighbour", "C", &value));
    EXPECT_EQ(value, CMemorySettings::Value{3});
    tree.DeleteKey("Mem\\TreeNeighbour");
}

TEST(MemorySettings, KeyOfADeletedPathFailsInsteadOfRecreating) {
    CMemorySettings& tree = CMemorySettings::Instance();
    auto key = tree.Open("Mem\\Gone");
    ASSERT_NE(key, nullptr);
    tree.DeleteKey("Mem\\Gone");
    const u8 byte = 1;
    EXPECT_FALSE(key->SetValue("V", &byte, 1));
    EXPECT_FALSE(tree.HasKey("Mem\\Gone"));
}

TEST(MemorySettings, OpenLogRecordsSuccessfulOpensInOrder) {
    CMemorySettings& tree = CMemorySettings::Instance();
    const size_t before = tree.OpenLog().size();
    tree.RefuseKey("Mem\\LogRefused", true);
    auto first = tree.Open("Mem\\LogFirst");
    auto refused = tree.Open("Mem\\LogRefused");
    EXPECT_EQ(refused, nullptr);
    auto second = tree.Open("Mem\\LogSecond");
    const auto log = tree.OpenLog();
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_EQ(log[before], "Mem\\LogFirst");
    EXPECT_EQ(log[before + 1], "Mem\\LogSecond");
    tree.RefuseKey("Mem\\LogRefused", false);
    tree.DeleteKey("Mem\\LogFirst");
    tree.DeleteKey("Mem\\LogSecond");
}

}  // namespace
