// The MSI installed and removed silently, as an administrator's deployment
// does it, in a prefix that holds nothing else of ours. What the package must
// register is read from the modules themselves: in each registry view, the
// classes that the build's module registers through regsvr32. The probe
// program of each bitness then checks its own view.
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <knownfolders.h>
#include <msi.h>
#include <msiquery.h>
#include <shlobj.h>

namespace {

constexpr DWORD kUnknownProduct = 1605;  // ERROR_UNKNOWN_PRODUCT
const wchar_t kUpgradeCode[] = L"{6F0E3B54-2C1D-4B8A-9E67-3A5D2C4B7F10}";

// Installed versions of the package, as Windows Installer knows them.
int InstalledProducts() {
    int n = 0;
    wchar_t product[39];
    while (MsiEnumRelatedProductsW(kUpgradeCode, 0, n, product) == ERROR_SUCCESS) ++n;
    return n;
}

// The product code of the installed package, empty when none is.
std::wstring InstalledProduct() {
    wchar_t product[39] = {};
    if (MsiEnumRelatedProductsW(kUpgradeCode, 0, 0, product) != ERROR_SUCCESS) return L"";
    return product;
}

std::wstring InstalledVersion() {
    const std::wstring product = InstalledProduct();
    wchar_t version[64] = {};
    DWORD length = 64;
    if (product.empty() || MsiGetProductInfoW(product.c_str(), INSTALLPROPERTY_VERSIONSTRING,
                                              version, &length) != ERROR_SUCCESS)
        return L"";
    return version;
}

// The version resource of a file: its fixed version as "a.b.c.d", and the
// FileVersion and ProductVersion texts, one line each; or what is missing.
std::wstring VersionOf(const std::wstring& path) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return L"no version resource";
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return L"unreadable";
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length))
        return L"no fixed version";
    auto text = [](DWORD ms, DWORD ls) {
        return std::to_wstring(HIWORD(ms)) + L"." + std::to_wstring(LOWORD(ms)) + L"." +
               std::to_wstring(HIWORD(ls)) + L"." + std::to_wstring(LOWORD(ls));
    };
    std::wstring out = text(fixed->dwFileVersionMS, fixed->dwFileVersionLS) + L"\n" +
                       text(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    struct Translation {
        WORD language, codePage;
    }* translation = nullptr;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof *translation)
        return out + L"\nno translation";
    wchar_t prefix[64];
    swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language,
             translation->codePage);
    for (const wchar_t* name : {L"FileVersion", L"ProductVersion"}) {
        wchar_t* value = nullptr;
        out += L"\n";
        if (VerQueryValueW(block.data(), (std::wstring(prefix) + name).c_str(),
                           reinterpret_cast<void**>(&value), &length))
            out += value;
    }
    return out;
}

// A column of one row of a table of the package.
std::wstring PackageValue(const wchar_t* package, const std::wstring& query) {
    MSIHANDLE db = 0, view = 0, record = 0;
    std::wstring value = L"(no row)";
    if (MsiOpenDatabaseW(package, MSIDBOPEN_READONLY, &db) != ERROR_SUCCESS) return L"(no package)";
    if (MsiDatabaseOpenViewW(db, query.c_str(), &view) == ERROR_SUCCESS &&
        MsiViewExecute(view, 0) == ERROR_SUCCESS && MsiViewFetch(view, &record) == ERROR_SUCCESS) {
        wchar_t text[512] = {};
        DWORD length = 512;
        if (MsiRecordGetStringW(record, 1, text, &length) == ERROR_SUCCESS) value = text;
        MsiCloseHandle(record);
    }
    if (view) MsiCloseHandle(view);
    MsiCloseHandle(db);
    return value;
}

std::wstring WindowsPath(std::wstring path) {
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

std::wstring SystemProgram(bool wow64, const wchar_t* name) {
    wchar_t dir[MAX_PATH] = {};
    if (wow64)
        GetSystemWow64DirectoryW(dir, MAX_PATH);
    else
        GetSystemDirectoryW(dir, MAX_PATH);
    return std::wstring(dir) + L"\\" + name;
}

// How a program run ended: its exit code, or why there is none.
struct Outcome {
    DWORD code = 0xFFFFFFFF;
    std::string failure;  // empty once the program ended and its exit code was read
    std::string output;

    bool Ended(DWORD expected) const { return failure.empty() && code == expected; }
    std::string Describe() const {
        return failure.empty() ? "exit code " + std::to_string(code) : failure;
    }
};

std::string WithError(const char* what, DWORD error = GetLastError()) {
    return std::string(what) + " (error " + std::to_string(error) + ")";
}

// Runs a program to its end; its standard output and error when captured.
Outcome RunProgram(std::wstring command, bool capture) {
    Outcome out;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    if (capture) {
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
            out.failure = WithError("no pipe for the program's output");
            return out;
        }
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = writeEnd;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION pi = {};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, capture, 0,
                                        nullptr, nullptr, &si, &pi);
    const DWORD startError = started ? 0 : GetLastError();
    if (writeEnd) CloseHandle(writeEnd);
    if (!started) {
        out.failure = WithError("could not start the program", startError);
        if (readEnd) CloseHandle(readEnd);
        out.output = out.failure;
        return out;
    }
    if (readEnd) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
            out.output.append(buffer, got);
        CloseHandle(readEnd);
    }
    switch (WaitForSingleObject(pi.hProcess, 300000)) {
        case WAIT_OBJECT_0:
            if (!GetExitCodeProcess(pi.hProcess, &out.code))
                out.failure = WithError("ended, but its exit code could not be read");
            break;
        case WAIT_TIMEOUT:
            // Hung: it must not hold the prefix for the cases that follow.
            out.failure = "did not finish within 300 s (ended now)";
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 10000);
            break;
        default:
            out.failure = WithError("the wait for its end failed");
            break;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return out;
}

std::wstring KnownFolder(REFKNOWNFOLDERID folder) {
    PWSTR dir = nullptr;
    std::wstring path;
    if (SUCCEEDED(SHGetKnownFolderPath(folder, 0, nullptr, &dir))) path = dir;
    CoTaskMemFree(dir);
    return path;
}

std::wstring ProgramFiles() { return KnownFolder(FOLDERID_ProgramFiles); }
std::wstring ProgramFilesX86() { return KnownFolder(FOLDERID_ProgramFilesX86); }

std::wstring InstallDir() { return ProgramFiles() + L"\\QZ\\QZVideoSource"; }

// Our stand-in as the system's pnputil while it lives.
class FakePnputil {
  public:
    FakePnputil()
        : program_(SystemProgram(false, L"pnputil.exe")),
          log_(SystemProgram(false, L"pnputil.log")) {
        DeleteFileW(log_.c_str());
        installed_ = CopyFileW(WindowsPath(QZ_FAKE_PNPUTIL_PATH).c_str(), program_.c_str(), TRUE);
    }
    ~FakePnputil() {
        if (installed_) DeleteFileW(program_.c_str());
        DeleteFileW(log_.c_str());
    }
    FakePnputil(const FakePnputil&) = delete;
    FakePnputil& operator=(const FakePnputil&) = delete;

    bool Installed() const { return installed_; }
    const std::wstring& Log() const { return log_; }

  private:
    std::wstring program_;
    std::wstring log_;
    bool installed_ = false;
};

std::string Narrow(const std::wstring& s) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, text.data(), n, nullptr, nullptr);
    return text;
}

std::string ReadFileText(const std::wstring& path) {
    std::string text;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(f);
    return text;
}

// One msiexec run, compared with the exit code it should end with; a failed
// comparison says how it ended and shows the end of its log.
struct MsiexecRun {
    Outcome outcome;
    std::wstring log;

    friend bool operator==(const MsiexecRun& run, DWORD code) { return run.outcome.Ended(code); }
    friend void PrintTo(const MsiexecRun& run, std::ostream* os) {
        *os << run.outcome.Describe() << "\n";
        const std::string text = ReadFileText(run.log);
        if (text.empty()) {
            *os << "no log in " << Narrow(run.log);
            return;
        }
        // The last lines say which action failed and how; the property dump
        // that closes the log says neither.
        std::vector<std::string> lines;
        size_t end = text.size();
        while (end > 0 && lines.size() < 40) {
            const size_t start = text.rfind('\n', end - 1);
            const size_t from = start == std::string::npos ? 0 : start + 1;
            std::string line = text.substr(from, end - from);
            if (line.rfind("Property(", 0) != 0) lines.push_back(std::move(line));
            end = start == std::string::npos ? 0 : start;
        }
        *os << "the end of " << Narrow(run.log) << " (without its properties):\n";
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) *os << *line << "\n";
    }
};

// One registry view: its regsvr32, the build's module and the probe.
struct View {
    const char* name;
    bool wow64;
    std::wstring module;
    std::wstring probe;
    std::vector<std::wstring> classes;  // what the module registers
};

class Installer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        views_ = {
            {"64-bit", false, WindowsPath(QZ_MODULE64_PATH), WindowsPath(QZ_PROBE64_PATH), {}},
            {"32-bit", true, WindowsPath(QZ_MODULE32_PATH), WindowsPath(QZ_PROBE32_PATH), {}}};
        for (View& v : views_) {
            const std::wstring regsvr32 = Quoted(SystemProgram(v.wow64, L"regsvr32.exe"));
            if (RunProgram(regsvr32 + L" /s " + Quoted(v.module), false).code != 0) continue;
            const Outcome listed =
                RunProgram(Quoted(v.probe) + L" record " + Quoted(v.module), true);
            RunProgram(regsvr32 + L" /s /u " + Quoted(v.module), false);
            // One "{CLSID} name" line per class.
            size_t at = 0;
            while (at < listed.output.size()) {
                size_t end = listed.output.find('\n', at);
                if (end == std::string::npos) end = listed.output.size();
                const std::string line = listed.output.substr(at, end - at);
                if (line.size() >= 38 && line[0] == '{')
                    v.classes.emplace_back(line.begin(), line.begin() + 38);
                at = end + 1;
            }
        }
    }

    void SetUp() override {
        // The reference is only as good as what the modules registered: the
        // filter at least, and the same classes in both builds.
        const std::set<std::wstring> classes64(views_[0].classes.begin(), views_[0].classes.end());
        const std::set<std::wstring> classes32(views_[1].classes.begin(), views_[1].classes.end());
        ASSERT_EQ(1u, classes64.count(L"{99E41A66-C8A4-456E-B301-BD01D93928B0}"));
        ASSERT_EQ(classes64, classes32);
        ExpectState("removed");
        EXPECT_EQ(0, InstalledProducts());
    }

    static MsiexecRun Msiexec(const wchar_t* action, const std::wstring& log,
                              const wchar_t* package = QZ_PACKAGE_PATH) {
        MsiexecRun run;
        run.log = LogPath(log);
        // A log left from an earlier run must not pass for this run's.
        DeleteFileW(run.log.c_str());
        const std::wstring command = Quoted(SystemProgram(false, L"msiexec.exe")) + L" " + action +
                                     L" " + Quoted(WindowsPath(package)) + L" /qn /l*v " +
                                     Quoted(run.log);
        run.outcome = RunProgram(command, false);
        return run;
    }

    static std::wstring LogPath(const std::wstring& name) {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring dir(path);
        dir.resize(dir.find_last_of(L'\\') + 1);
        return dir + L"installer-" + name + L".log";
    }

    // Runs both probes; a failure lists what they found.
    static void ExpectState(const char* state) {
        for (const View& v : views_) {
            std::wstring command =
                Quoted(v.probe) + L" " + std::wstring(state, state + strlen(state));
            for (const std::wstring& clsid : v.classes) command += L" " + clsid;
            const Outcome probe = RunProgram(command, true);
            EXPECT_EQ(0u, probe.code)
                << v.name << " view is not " << state << " (" << probe.Describe() << "):\n"
                << probe.output;
        }
    }

    static std::vector<View> views_;
};

std::vector<View> Installer::views_;

bool UserKeyExists(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

#ifdef QZ_EMULATED_PACKAGE
// The package of the emulator builds with two emulated cameras: the
// installation's registration lists them without writing the user's
// settings, the installed qzcapture lists them with their own entries as the
// user runs it, and the uninstallation takes every entry and file along.
TEST_F(Installer, InstalledToolsListTheCamerasAndUninstallTakesTheirEntries) {
    ASSERT_FALSE(UserKeyExists(L"Software\\QZ"));
    ASSERT_EQ(0u, Msiexec(L"/i", L"install-emulated"));
    EXPECT_FALSE(UserKeyExists(L"Software\\QZ"));
    const Outcome listed = RunProgram(Quoted(InstallDir() + L"\\qzcapture.exe") + L" list", true);
    EXPECT_EQ(0u, listed.code) << listed.Describe() << "\n" << listed.output;
    for (const char* line :
         {"2 camera(s) attached", "QZ USB Camera QZU3-500D-C QZEMU0001: opens QZU3-500D-C",
          "QZ USB Camera QZU2-36D-M QZEMU0002: opens QZU2-36D-M"})
        EXPECT_NE(std::string::npos, listed.output.find(line)) << line << "\n" << listed.output;
    ExpectState("installed");
    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall-emulated"));
    ExpectState("removed");
    EXPECT_EQ(0, InstalledProducts());
    // The settings the tool's run made (a host's, not registration's).
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QZ");
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QZ");
}
#else
TEST_F(Installer, SilentInstallRegistersBothViewsAndUninstallLeavesNothing) {
    // pnputil refusing the driver package (unsigned, say) leaves the filter
    // installed.
    FakePnputil pnputil;
    ASSERT_TRUE(pnputil.Installed());
    ASSERT_FALSE(UserKeyExists(L"Software\\QZ"));
    ASSERT_EQ(0u, Msiexec(L"/i", L"install"));
    // Registration wrote no settings of the user who installed (the probe
    // below creates the filter, as a host does, and a host may).
    EXPECT_FALSE(UserKeyExists(L"Software\\QZ"));
    ExpectState("installed");
    EXPECT_EQ(1, InstalledProducts());
    // The installed tool as a user runs it: no camera on this machine, and why.
    const Outcome listed = RunProgram(Quoted(InstallDir() + L"\\qzcapture.exe") + L" list", true);
    EXPECT_EQ(0u, listed.code) << listed.Describe() << "\n" << listed.output;
    EXPECT_NE(std::string::npos, listed.output.find("0 camera(s) attached")) << listed.output;
    EXPECT_NE(std::string::npos, listed.output.find("no QZ camera is plugged in")) << listed.output;
    const std::wstring inf = ProgramFiles() + L"\\QZ\\QZVideoSource\\driver\\qzcamera.inf";
    EXPECT_EQ("/add-driver\n" + Narrow(inf) + "\n/install\npresent\n", ReadFileText(pnputil.Log()));
    // The installer's log says what pnputil said and how it ended.
    const std::string log = ReadFileText(LogPath(L"install"));
    for (const std::string& line :
         {"Adding the driver package: \"" + Narrow(SystemProgram(false, L"pnputil.exe")) +
              "\" /add-driver \"" + Narrow(inf) + "\" /install",
          std::string("pnputil: Failed to add driver package: The third-party INF does not "
                      "contain digital signature information."),
          std::string("pnputil exit code 1: the driver package was refused")})
        EXPECT_NE(std::string::npos, log.find(line)) << line;

    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall"));
    ExpectState("removed");
    EXPECT_EQ(0, InstalledProducts());
    // The settings the tool's run made (a host's, not registration's).
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QZ");
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QZ");
}

// Without any pnputil, as under Wine.
TEST_F(Installer, InstallAndUninstallCanBeRepeated) {
    ASSERT_EQ(0u, Msiexec(L"/i", L"install-1"));
    EXPECT_NE(std::string::npos,
              ReadFileText(LogPath(L"install-1")).find("pnputil could not be started (error 2)"));
    EXPECT_EQ(0u, Msiexec(L"/i", L"install-2"));
    ExpectState("installed");
    EXPECT_EQ(1, InstalledProducts());

    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall-1"));
    const MsiexecRun again = Msiexec(L"/x", L"uninstall-2");
    EXPECT_TRUE(again == 0u || again == kUnknownProduct) << ::testing::PrintToString(again);
    ExpectState("removed");

    ASSERT_EQ(0u, Msiexec(L"/i", L"install-3"));
    ExpectState("installed");
    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall-3"));
    ExpectState("removed");
    EXPECT_EQ(0, InstalledProducts());
}

// The newer version removes the older one before it registers the same
// classes, so the older one's unregistration cannot undo the newer's.
TEST_F(Installer, NewerVersionReplacesTheInstalledOne) {
    ASSERT_EQ(0u, Msiexec(L"/i", L"install-current"));
    ASSERT_EQ(0u, Msiexec(L"/i", L"install-next", QZ_NEXT_PACKAGE_PATH));
    ExpectState("installed");
    EXPECT_EQ(1, InstalledProducts());

    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall-next", QZ_NEXT_PACKAGE_PATH));
    ExpectState("removed");
    EXPECT_EQ(0, InstalledProducts());
}

// A package rebuilt at the same version is another product that replaces the
// installed one: one entry among the installed programs, and its files.
TEST_F(Installer, RebuiltPackageOfTheSameVersionUpgradesTheInstalledOne) {
    ASSERT_NE(PackageValue(QZ_PACKAGE_PATH,
                           L"SELECT `Value` FROM `Property` WHERE `Property` = 'ProductCode'"),
              PackageValue(QZ_REBUILT_PACKAGE_PATH,
                           L"SELECT `Value` FROM `Property` WHERE `Property` = 'ProductCode'"));
    ASSERT_EQ(0u, Msiexec(L"/i", L"install-built"));
    const std::wstring first = InstalledProduct();
    // A file that the upgrade must put back.
    const std::wstring inf = InstallDir() + L"\\driver\\qzcamera.inf";
    const std::string shipped = ReadFileText(inf);
    ASSERT_FALSE(shipped.empty());
    HANDLE f = CreateFileW(inf.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    CloseHandle(f);

    ASSERT_EQ(0u, Msiexec(L"/i", L"install-rebuilt", QZ_REBUILT_PACKAGE_PATH));
    EXPECT_EQ(1, InstalledProducts());
    EXPECT_NE(first, InstalledProduct());
    EXPECT_EQ(std::wstring(QZ_VERSION_TEXT), InstalledVersion());
    EXPECT_EQ(shipped, ReadFileText(inf));
    ExpectState("installed");

    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall-rebuilt", QZ_REBUILT_PACKAGE_PATH));
    ExpectState("removed");
    EXPECT_EQ(0, InstalledProducts());
}

// An older version does not install over a newer one.
TEST_F(Installer, OlderVersionIsRefused) {
    ASSERT_EQ(0u, Msiexec(L"/i", L"install-newer", QZ_NEXT_PACKAGE_PATH));
    const std::wstring newer = InstalledVersion();
    EXPECT_NE(0u, Msiexec(L"/i", L"install-older"));
    EXPECT_EQ(1, InstalledProducts());
    EXPECT_EQ(newer, InstalledVersion());
    ExpectState("installed");
    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall-newer", QZ_NEXT_PACKAGE_PATH));
    ExpectState("removed");
    EXPECT_EQ(0, InstalledProducts());
}

// Entries that earlier builds wrote into a user's own classes (for a user
// without the rights to write machine-wide) go with the uninstallation, as
// the user who runs it; another program's entry there stays.
TEST_F(Installer, UninstallRemovesTheUsersOwnCameraEntries) {
    const std::wstring instances =
        L"Software\\Classes\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance";
    auto plant = [&](const wchar_t* name, const wchar_t* clsid, bool identity) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(HKEY_CURRENT_USER, (instances + L"\\" + name).c_str(), 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        RegSetValueExW(key, L"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                       static_cast<DWORD>((wcslen(name) + 1) * sizeof(wchar_t)));
        RegSetValueExW(key, L"CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid),
                       static_cast<DWORD>((wcslen(clsid) + 1) * sizeof(wchar_t)));
        if (identity)
            RegSetValueExW(key, L"QZCameraSerial", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(L"OLD1"), 5 * sizeof(wchar_t));
        RegCloseKey(key);
    };
    ASSERT_EQ(0u, Msiexec(L"/i", L"install-user-entries"));
    plant(L"QZ USB Camera QZU3-500D-C OLD1", L"{99E41A66-C8A4-456E-B301-BD01D93928B0}", true);
    plant(L"Other Camera", L"{12345678-1234-1234-1234-123456789ABC}", false);
    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall-user-entries"));
    EXPECT_FALSE(UserKeyExists((instances + L"\\QZ USB Camera QZU3-500D-C OLD1").c_str()));
    EXPECT_TRUE(UserKeyExists((instances + L"\\Other Camera").c_str()));
    RegDeleteTreeW(HKEY_CURRENT_USER, (instances + L"\\Other Camera").c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, (instances + L"\\Other Camera").c_str());
    ExpectState("removed");
}

#endif

// One version everywhere: each binary the package installs, the 32-bit
// qzcapture the build makes beside it, the package's ProductVersion and File
// table, and the driver package's DriverVer.
TEST_F(Installer, EveryBinaryAndThePackageShowTheOneVersion) {
    const std::wstring version = QZ_VERSION_TEXT;
    const std::wstring expected = version + L"\n" + version + L"\n" + version + L"\n" + version;
    ASSERT_EQ(0u, Msiexec(L"/i", L"install-version"));
    EXPECT_EQ(version, InstalledVersion());
    const std::wstring dir = InstallDir();
    const std::pair<const wchar_t*, std::wstring> files[] = {
        {L"QZVideoSource64.dll", dir + L"\\QZVideoSource.dll"},
        {L"QZVideoSource32.dll", ProgramFilesX86() + L"\\QZ\\QZVideoSource\\QZVideoSource.dll"},
        {L"qzcapture.exe", dir + L"\\qzcapture.exe"},
        {L"qzcapturew.exe", dir + L"\\qzcapturew.exe"},
        {nullptr, WindowsPath(QZ_TOOL32_PATH)},
    };
    for (const auto& [id, path] : files) {
        EXPECT_EQ(expected, VersionOf(path)) << Narrow(path);
        if (id) {
            EXPECT_EQ(version, PackageValue(QZ_PACKAGE_PATH,
                                            std::wstring(L"SELECT `Version` FROM `File` WHERE "
                                                         L"`File` = '") +
                                                id + L"'"))
                << Narrow(id);
        }
    }
    EXPECT_EQ(version, PackageValue(QZ_PACKAGE_PATH,
                                    L"SELECT `Value` FROM `Property` WHERE `Property` = "
                                    L"'ProductVersion'"));
    const std::string inf = ReadFileText(dir + L"\\driver\\qzcamera.inf");
    const size_t driverVer = inf.find("\nDriverVer");
    ASSERT_NE(std::string::npos, driverVer) << inf;
    const std::string line =
        inf.substr(driverVer + 1, inf.find_first_of("\r\n", driverVer + 1) - driverVer - 1);
    EXPECT_EQ("," + Narrow(version), line.substr(line.find(','))) << line;
    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall-version"));
    ExpectState("removed");
}

// "QZ Camera Settings" in the Start menu runs the launcher without a console,
// which runs qzcapture; both carry the application manifest.
TEST_F(Installer, StartMenuEntryAndManifest) {
    EXPECT_EQ(
        L"QZ Camera Settings",
        PackageValue(QZ_PACKAGE_PATH,
                     L"SELECT `Name` FROM `Shortcut` WHERE `Directory_` = 'ProgramMenuFolder'"));
    EXPECT_EQ(L"[INSTALLDIR64]qzcapturew.exe",
              PackageValue(QZ_PACKAGE_PATH,
                           L"SELECT `Target` FROM `Shortcut` WHERE `Shortcut` = "
                           L"'CameraSettings'"));
    const std::wstring arguments = PackageValue(
        QZ_PACKAGE_PATH, L"SELECT `Arguments` FROM `Shortcut` WHERE `Shortcut` = 'CameraSettings'");
    EXPECT_EQ(L"preview --props", arguments) << Narrow(arguments);

    ASSERT_EQ(0u, Msiexec(L"/i", L"install-menu"));
    // The machine's Start menu (Wine's installer puts a machine-wide
    // package's shortcuts into the user's).
    std::vector<std::wstring> links;
    for (REFKNOWNFOLDERID folder : {FOLDERID_CommonPrograms, FOLDERID_Programs})
        links.push_back(KnownFolder(folder) + L"\\QZ Camera Settings.lnk");
    auto linked = [&] {
        int n = 0;
        for (const std::wstring& link : links)
            n += GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
        return n;
    };
    EXPECT_EQ(1, linked());

    // The launcher is a program of the Windows subsystem: no console window.
    const std::pair<const wchar_t*, WORD> programs[] = {
        {L"qzcapture.exe", IMAGE_SUBSYSTEM_WINDOWS_CUI},
        {L"qzcapturew.exe", IMAGE_SUBSYSTEM_WINDOWS_GUI}};
    for (const auto& [name, subsystem] : programs) {
        const std::wstring path = InstallDir() + L"\\" + name;
        const std::string bytes = ReadFileText(path);
        IMAGE_DOS_HEADER dos = {};
        IMAGE_NT_HEADERS64 nt = {};
        ASSERT_GT(bytes.size(), sizeof dos);
        std::memcpy(&dos, bytes.data(), sizeof dos);
        ASSERT_GT(bytes.size(), dos.e_lfanew + sizeof nt);
        std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof nt);
        EXPECT_EQ(subsystem, nt.OptionalHeader.Subsystem) << Narrow(name);
        HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_TRUE(image) << Narrow(path);
        HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
        ASSERT_TRUE(found) << Narrow(path);
        const char* data = static_cast<const char*>(LockResource(LoadResource(image, found)));
        const std::string manifest(data, SizeofResource(image, found));
        for (const char* part : {"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                                 "level=\"asInvoker\"", "PerMonitorV2", "true/pm"})
            EXPECT_NE(std::string::npos, manifest.find(part)) << Narrow(name) << ": " << part;
        FreeLibrary(image);
    }
    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall-menu"));
    EXPECT_EQ(0, linked());
    ExpectState("removed");
}

}  // namespace
