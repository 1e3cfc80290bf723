// The MSI installed and removed silently, as an administrator's deployment
// does it, in a prefix that holds nothing else of ours. What the package must
// register is read from the modules themselves: in each registry view, the
// classes that the build's module registers through regsvr32. The probe
// program of each bitness then checks its own view.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <knownfolders.h>
#include <msi.h>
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

struct Outcome {
    DWORD code = 0xFFFFFFFF;
    std::string output;
};

// Runs a program to its end; its standard output and error when captured.
Outcome RunProgram(std::wstring command, bool capture) {
    Outcome out;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    if (capture) {
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return out;
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = writeEnd;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION pi = {};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, capture, 0,
                                        nullptr, nullptr, &si, &pi);
    if (writeEnd) CloseHandle(writeEnd);
    if (!started) {
        if (readEnd) CloseHandle(readEnd);
        out.output = "could not start the program";
        return out;
    }
    if (readEnd) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
            out.output.append(buffer, got);
        CloseHandle(readEnd);
    }
    if (WaitForSingleObject(pi.hProcess, 300000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &out.code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return out;
}

std::wstring ProgramFiles() {
    PWSTR dir = nullptr;
    std::wstring path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &dir))) path = dir;
    CoTaskMemFree(dir);
    return path;
}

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

    static DWORD Msiexec(const wchar_t* action, const std::wstring& log,
                         const wchar_t* package = QZ_PACKAGE_PATH) {
        const std::wstring command = Quoted(SystemProgram(false, L"msiexec.exe")) + L" " + action +
                                     L" " + Quoted(WindowsPath(package)) + L" /qn /l*v " +
                                     Quoted(LogPath(log));
        return RunProgram(command, false).code;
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
            EXPECT_EQ(0u, probe.code) << v.name << " view is not " << state << ":\n"
                                      << probe.output;
        }
    }

    static std::vector<View> views_;
};

std::vector<View> Installer::views_;

TEST_F(Installer, SilentInstallRegistersBothViewsAndUninstallLeavesNothing) {
    // pnputil refusing the driver package (unsigned, say) leaves the filter
    // installed.
    FakePnputil pnputil;
    ASSERT_TRUE(pnputil.Installed());
    ASSERT_EQ(0u, Msiexec(L"/i", L"install"));
    ExpectState("installed");
    EXPECT_EQ(1, InstalledProducts());
    const std::wstring inf = ProgramFiles() + L"\\QZ\\QZVideoSource\\driver\\qzcamera.inf";
    EXPECT_EQ("/add-driver\n" + Narrow(inf) + "\n/install\npresent\n", ReadFileText(pnputil.Log()));

    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall"));
    ExpectState("removed");
    EXPECT_EQ(0, InstalledProducts());
}

// Without any pnputil, as under Wine.
TEST_F(Installer, InstallAndUninstallCanBeRepeated) {
    ASSERT_EQ(0u, Msiexec(L"/i", L"install-1"));
    EXPECT_EQ(0u, Msiexec(L"/i", L"install-2"));
    ExpectState("installed");
    EXPECT_EQ(1, InstalledProducts());

    ASSERT_EQ(0u, Msiexec(L"/x", L"uninstall-1"));
    const DWORD again = Msiexec(L"/x", L"uninstall-2");
    EXPECT_TRUE(again == 0 || again == kUnknownProduct) << again;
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

}  // namespace
