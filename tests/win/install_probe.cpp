// Looks at one registry view (the bitness of this program) and at this
// bitness's program files after the installer ran, and prints every way in
// which they differ from what is expected, one line each. The installer tests
// run it in both bitnesses.
//
//   qz_install_probe record MODULE         the COM classes registered for MODULE,
//                                          one "{CLSID} name" line each
//   qz_install_probe installed CLSID...    the package is installed: its files,
//                                          these classes and both filter entries
//   qz_install_probe removed CLSID...      nothing of the package is left
//
// Exit code 0 when nothing is wrong, 1 when something is, 2 on bad usage.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <windows.h>
#include <dshow.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <uuids.h>

#include "win_test_support.h"

using qztest::Com;

namespace {

const wchar_t kFilterClsid[] = L"{99E41A66-C8A4-456E-B301-BD01D93928B0}";
const wchar_t kFilterName[] = L"QZ USB Camera";
#ifdef _WIN64
const wchar_t kView[] = L"64-bit view: ";
#else
const wchar_t kView[] = L"32-bit view: ";
#endif

int g_problems = 0;

void Print(const std::wstring& line) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, text.data(), n, nullptr, nullptr);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

void Problem(const std::wstring& what) {
    ++g_problems;
    Print(kView + what);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// A string value, or empty when missing.
std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* name) {
    wchar_t value[1024] = {};
    DWORD bytes = sizeof(value) - sizeof(wchar_t);
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) !=
        ERROR_SUCCESS)
        return L"";
    return value;
}

bool KeyExists(HKEY root, const std::wstring& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

struct ClassEntry {
    std::wstring clsid;
    std::wstring name;
    std::wstring server;
};

// Every COM class whose in-process server path satisfies the test.
template <class Match>
std::vector<ClassEntry> ClassesServedBy(Match match) {
    std::vector<ClassEntry> found;
    HKEY classes = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &classes) != ERROR_SUCCESS)
        return found;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        const LONG rc =
            RegEnumKeyExW(classes, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;
        const std::wstring server =
            ReadString(classes, std::wstring(name) + L"\\InprocServer32", nullptr);
        if (!server.empty() && match(server))
            found.push_back({name, ReadString(classes, name, nullptr), server});
    }
    RegCloseKey(classes);
    return found;
}

// Where the installer puts this bitness's module.
std::wstring InstallDirectory() {
    PWSTR base = nullptr;
    std::wstring dir;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &base))) dir = base;
    CoTaskMemFree(base);
    return dir + L"\\QZ\\QZVideoSource";
}

bool FileExists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The machine field of a PE file's header, 0 when it cannot be read.
WORD PeMachine(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    IMAGE_DOS_HEADER dos = {};
    IMAGE_FILE_HEADER file = {};
    DWORD got = 0, signature = 0;
    WORD machine = 0;
    if (ReadFile(f, &dos, sizeof dos, &got, nullptr) && got == sizeof dos &&
        dos.e_magic == IMAGE_DOS_SIGNATURE &&
        SetFilePointer(f, dos.e_lfanew, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
        ReadFile(f, &signature, sizeof signature, &got, nullptr) && got == sizeof signature &&
        signature == IMAGE_NT_SIGNATURE && ReadFile(f, &file, sizeof file, &got, nullptr) &&
        got == sizeof file)
        machine = file.Machine;
    CloseHandle(f);
    return machine;
}

#ifdef _WIN64
constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_AMD64;
#else
constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_I386;
#endif

void ExpectFileOfOwnBitness(const std::wstring& path) {
    if (!FileExists(path)) {
        Problem(L"missing file " + path);
        return;
    }
    if (PeMachine(path) != kOwnMachine) Problem(L"not a module of this bitness: " + path);
}

int Record(const std::wstring& module) {
    for (const ClassEntry& c :
         ClassesServedBy([&](const std::wstring& server) { return SameText(server, module); }))
        Print(c.clsid + L" " + c.name);
    return 0;
}

// The filter as the system device enumerator lists it in the video input
// category, created from the installed module.
void CheckFilterListed(const std::wstring& module) {
    qztest::Listed video = qztest::FindInCategory(CLSID_VideoInputDeviceCategory, kFilterName);
    if (video.count != 1) {
        Problem(L"video input devices list \"QZ USB Camera\" " + std::to_wstring(video.count) +
                L" times");
        return;
    }
    if (!SameText(video.clsid, kFilterClsid))
        Problem(L"the video input entry names class " + video.clsid);
    const int filters = qztest::FindInCategory(CLSID_LegacyAmFilterCategory, kFilterName).count;
    if (filters != 1)
        Problem(L"DirectShow filters list \"QZ USB Camera\" " + std::to_wstring(filters) +
                L" times");

    Com<IBaseFilter> filter;
    const HRESULT hr =
        video.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.OutVoid());
    if (FAILED(hr) || !filter) {
        wchar_t text[16];
        swprintf(text, 16, L"%08lX", static_cast<unsigned long>(hr));
        Problem(L"the listed filter cannot be created: " + std::wstring(text));
        return;
    }
    if (!qztest::FindPinByDirection(filter.Get(), PINDIR_OUTPUT))
        Problem(L"the created filter has no output pin");
    wchar_t loaded[MAX_PATH] = {};
    HMODULE handle = GetModuleHandleW(L"QZVideoSource.dll");
    if (!handle || !GetModuleFileNameW(handle, loaded, MAX_PATH) || !SameText(loaded, module))
        Problem(L"the filter was not created from " + module + L" but from \"" + loaded + L"\"");
}

int Installed(const std::set<std::wstring>& expected) {
    const std::wstring dir = InstallDirectory();
    const std::wstring module = dir + L"\\QZVideoSource.dll";
    ExpectFileOfOwnBitness(module);
#ifdef _WIN64
    ExpectFileOfOwnBitness(dir + L"\\qzcapture.exe");
    if (!FileExists(dir + L"\\driver\\qzcamera.inf"))
        Problem(L"missing file " + dir + L"\\driver\\qzcamera.inf");
#endif

    std::set<std::wstring> registered;
    for (const ClassEntry& c :
         ClassesServedBy([&](const std::wstring& server) { return SameText(server, module); })) {
        registered.insert(c.clsid);
        if (!expected.count(c.clsid)) Problem(L"unexpected class " + c.clsid + L" " + c.name);
        const std::wstring threading = ReadString(
            HKEY_CLASSES_ROOT, L"CLSID\\" + c.clsid + L"\\InprocServer32", L"ThreadingModel");
        if (threading != L"Both")
            Problem(L"class " + c.clsid + L" has threading model \"" + threading + L"\"");
    }
    for (const std::wstring& clsid : expected) {
        if (registered.count(clsid)) continue;
        const std::wstring server =
            ReadString(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid + L"\\InprocServer32", nullptr);
        Problem(L"class " + clsid + L" is not served by " + module +
                (server.empty() ? L"" : L" but by " + server));
    }
    CheckFilterListed(module);
    return g_problems ? 1 : 0;
}

int Removed(const std::set<std::wstring>& expected) {
    const std::wstring dir = InstallDirectory();
    if (DirectoryExists(dir)) Problem(L"folder left: " + dir);
    const std::wstring vendor = dir.substr(0, dir.find_last_of(L'\\'));
    if (DirectoryExists(vendor)) Problem(L"folder left: " + vendor);

    for (const std::wstring& clsid : expected) {
        if (KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid)) Problem(L"class key left: " + clsid);
    }
    // No video input device entry of ours, machine-wide or the user's.
    const std::wstring instances = L"CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance";
    for (const auto& [root, path] :
         {std::pair{HKEY_CLASSES_ROOT, instances},
          std::pair{HKEY_CURRENT_USER, L"Software\\Classes\\" + instances}}) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD length = 256;
            if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            if (SameText(ReadString(key, name, L"CLSID"), kFilterClsid))
                Problem(L"device entry left: " + path + L"\\" + name);
        }
        RegCloseKey(key);
    }
    // The Start-menu entry's key path.
    if (KeyExists(HKEY_LOCAL_MACHINE, L"Software\\QZ\\QZVideoSource"))
        Problem(L"key left: HKEY_LOCAL_MACHINE\\Software\\QZ\\QZVideoSource");
    for (const ClassEntry& c : ClassesServedBy(
             [&](const std::wstring& server) { return StartsWith(server, dir + L"\\"); }))
        Problem(L"class " + c.clsid + L" still served by " + c.server);

    for (REFCLSID category : {CLSID_VideoInputDeviceCategory, CLSID_LegacyAmFilterCategory}) {
        const int n = qztest::FindInCategory(category, kFilterName).count;
        if (n != 0)
            Problem(L"a device category still lists \"QZ USB Camera\" " + std::to_wstring(n) +
                    L" times");
    }
    return g_problems ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring mode = argv[1];
    if (mode == L"record") return argc == 3 ? Record(argv[2]) : 2;

    std::set<std::wstring> expected;
    for (int i = 2; i < argc; ++i) expected.insert(argv[i]);
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    int result = 2;
    if (mode == L"installed") result = Installed(expected);
    if (mode == L"removed") result = Removed(expected);
    CoUninitialize();
    std::fflush(stdout);
    return result;
}
