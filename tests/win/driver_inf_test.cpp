// The driver package's INF, read through SetupAPI as Windows reads it: it
// binds WinUSB to exactly the cameras that discovery accepts (the model
// registry's entries), for x64 and x86, and gives them the device interface
// class that the WinUSB backend enumerates.
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <setupapi.h>

#include "device/discovery/model_registry.h"
#include "device/usb/winusb/winusb_backend.h"

namespace {

// {88BAE032-5A81-49F0-BC3D-A4FF138216D6}, the system's USBDevice class.
const GUID kUsbDeviceClass = {
    0x88bae032, 0x5a81, 0x49f0, {0xbc, 0x3d, 0xa4, 0xff, 0x13, 0x82, 0x16, 0xd6}};
constexpr DWORD kRegMultiSz = 0x00010000;  // FLG_ADDREG_TYPE_MULTI_SZ

std::wstring Upper(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(towupper(c));
    return s;
}

GUID ParseGuid(const std::wstring& text) {
    GUID g = GUID_NULL;
    if (FAILED(CLSIDFromString(text.c_str(), &g))) return GUID_NULL;
    return g;
}

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class DriverInf : public ::testing::Test {
  protected:
    void SetUp() override {
        // A path with backslashes: a bare name would be looked for in the
        // system's INF folder.
        std::wstring path = QZ_DRIVER_INF;
        for (wchar_t& c : path)
            if (c == L'/') c = L'\\';
        UINT errorLine = 0;
        inf_ = SetupOpenInfFileW(path.c_str(), nullptr, INF_STYLE_WIN4, &errorLine);
        ASSERT_NE(INVALID_HANDLE_VALUE, inf_) << "error on line " << errorLine;
    }
    void TearDown() override {
        if (inf_ != INVALID_HANDLE_VALUE) SetupCloseInfFile(inf_);
    }

    // The fields of every line of a section, field 0 being the key.
    std::vector<std::vector<std::wstring>> Lines(const std::wstring& section) const {
        std::vector<std::vector<std::wstring>> lines;
        INFCONTEXT line;
        if (!SetupFindFirstLineW(inf_, section.c_str(), nullptr, &line)) return lines;
        do {
            std::vector<std::wstring> fields;
            const DWORD count = SetupGetFieldCount(&line);
            for (DWORD i = 0; i <= count; ++i) {
                wchar_t text[512] = {};
                if (!SetupGetStringFieldW(&line, i, text, 512, nullptr)) text[0] = 0;
                fields.emplace_back(text);
            }
            lines.push_back(fields);
        } while (SetupFindNextLine(&line, &line));
        return lines;
    }

    // The first field of the line with the given key, or "" when none.
    std::wstring Value(const std::wstring& section, const wchar_t* key) const {
        INFCONTEXT line;
        wchar_t text[512] = {};
        if (!SetupFindFirstLineW(inf_, section.c_str(), key, &line) ||
            !SetupGetStringFieldW(&line, 1, text, 512, nullptr))
            return L"";
        return text;
    }

    // The models sections named by the manufacturer line, by decoration.
    std::vector<std::pair<std::wstring, std::wstring>> ModelSections() const {
        std::vector<std::pair<std::wstring, std::wstring>> sections;
        const auto manufacturers = Lines(L"Manufacturer");
        if (manufacturers.size() != 1 || manufacturers[0].size() < 2) return sections;
        const std::wstring base = manufacturers[0][1];
        for (size_t i = 2; i < manufacturers[0].size(); ++i)
            sections.emplace_back(Upper(manufacturers[0][i]), base + L"." + manufacturers[0][i]);
        return sections;
    }

    HINF inf_ = INVALID_HANDLE_VALUE;
};

// The hardware ids of the cameras that discovery opens, from the registry of models.
std::set<std::wstring> AcceptedHardwareIds() {
    std::set<std::wstring> ids;
    for (const ModelEntry* e = ModelListHead(); e != nullptr; e = e->next) {
        if (e->factory == nullptr) continue;
        wchar_t id[32];
        swprintf(id, 32, L"USB\\VID_%04X&PID_%04X", e->vendorId, e->productId);
        ids.insert(id);
    }
    return ids;
}

TEST_F(DriverInf, VersionSectionDescribesAWinUsbPackageOfQz) {
    EXPECT_EQ(L"$WINDOWS NT$", Upper(Value(L"Version", L"Signature")));
    EXPECT_EQ(L"USBDEVICE", Upper(Value(L"Version", L"Class")));
    EXPECT_TRUE(IsEqualGUID(kUsbDeviceClass, ParseGuid(Value(L"Version", L"ClassGuid"))));
    EXPECT_EQ(L"QZ", Value(L"Version", L"Provider"));
    const std::wstring catalog = Upper(Value(L"Version", L"CatalogFile"));
    EXPECT_TRUE(catalog.size() > 4 && catalog.ends_with(L".CAT")) << catalog.c_str();
    // DriverVer = mm/dd/yyyy,w.x.y.z
    INFCONTEXT line;
    ASSERT_TRUE(SetupFindFirstLineW(inf_, L"Version", L"DriverVer", &line));
    wchar_t date[64] = {}, version[64] = {};
    ASSERT_TRUE(SetupGetStringFieldW(&line, 1, date, 64, nullptr));
    ASSERT_TRUE(SetupGetStringFieldW(&line, 2, version, 64, nullptr));
    unsigned m = 0, d = 0, y = 0, v[4] = {};
    EXPECT_EQ(3, swscanf(date, L"%u/%u/%u", &m, &d, &y)) << date;
    EXPECT_TRUE(m >= 1 && m <= 12 && d >= 1 && d <= 31 && y >= 2000) << date;
    EXPECT_EQ(4, swscanf(version, L"%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3])) << version;
}

TEST_F(DriverInf, BothArchitecturesBindExactlyTheCamerasDiscoveryAccepts) {
    const std::set<std::wstring> accepted = AcceptedHardwareIds();
    ASSERT_GE(accepted.size(), 2u);

    std::set<std::wstring> decorations;
    for (const auto& [decoration, section] : ModelSections()) {
        SCOPED_TRACE(section.c_str());
        decorations.insert(decoration);
        std::set<std::wstring> bound;
        const auto models = Lines(section);
        for (const auto& model : models) {
            // description = install section, hardware id[, compatible ids]
            ASSERT_EQ(3u, model.size()) << "a model line with compatible ids";
            EXPECT_FALSE(model[0].empty()) << "a model without a description";
            EXPECT_FALSE(model[1].empty());
            EXPECT_TRUE(bound.insert(Upper(model[2])).second)
                << "bound twice: " << model[2].c_str();
        }
        EXPECT_EQ(accepted, bound);
    }
    EXPECT_EQ((std::set<std::wstring>{L"NTAMD64", L"NTX86"}), decorations);
}

TEST_F(DriverInf, InstallSectionsUseWinUsbWithTheBackendsInterfaceClass) {
    const GUID backendClass = ParseGuid(Widen(CameraInterfaceClassText()));
    ASSERT_FALSE(IsEqualGUID(GUID_NULL, backendClass)) << CameraInterfaceClassText();

    std::set<std::wstring> installs;
    for (const auto& [decoration, section] : ModelSections())
        for (const auto& model : Lines(section))
            if (model.size() > 1) installs.insert(model[1]);
    ASSERT_FALSE(installs.empty());

    for (const std::wstring& install : installs) {
        SCOPED_TRACE(install.c_str());
        EXPECT_EQ(L"WINUSB.INF", Upper(Value(install, L"Include")));
        EXPECT_EQ(L"WINUSB.NT", Upper(Value(install, L"Needs")));
        EXPECT_EQ(L"WINUSB.INF", Upper(Value(install + L".Services", L"Include")));
        EXPECT_EQ(L"WINUSB.NT.SERVICES", Upper(Value(install + L".Services", L"Needs")));

        const std::wstring addReg = Value(install + L".HW", L"AddReg");
        ASSERT_FALSE(addReg.empty());
        int interfaceValues = 0;
        for (const auto& entry : Lines(addReg)) {
            // HKR,,DeviceInterfaceGUIDs,0x10000,"{...}"
            if (entry.size() < 6 || Upper(entry[3]) != L"DEVICEINTERFACEGUIDS") continue;
            ++interfaceValues;
            EXPECT_EQ(L"HKR", Upper(entry[1]));
            EXPECT_TRUE(entry[2].empty());
            EXPECT_EQ(kRegMultiSz, wcstoul(entry[4].c_str(), nullptr, 0));
            EXPECT_TRUE(IsEqualGUID(backendClass, ParseGuid(entry[5]))) << entry[5].c_str();
        }
        EXPECT_EQ(1, interfaceValues);
    }
}

}  // namespace
