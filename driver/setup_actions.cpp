// The installer's own custom actions (qzsetup.dll, carried in the package's
// Binary table and never installed).
//
// AddDriverPackage (deferred, as the system): adds the driver package with
// pnputil and writes the command, pnputil's output and its exit code to the
// installer's log, so that a package pnputil refused (an unsigned one) or a
// missing pnputil shows there. Its CustomActionData is
// "<pnputil path>|<INF path>". The installation goes on whatever pnputil
// says: the filter works without the cameras bound, and qzcapture tells the
// user what to run.
//
// RemoveUserCameraEntries (deferred, as the user who runs the installer):
// removes the video input device entries of our cameras from that user's
// own classes, which builds before this one wrote for users without the
// rights to write them machine-wide. The module's unregistration runs as the
// system and cannot reach them; this build writes entries machine-wide only.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

namespace {

std::wstring Property(MSIHANDLE install, const wchar_t* name) {
    DWORD length = 0;
    wchar_t empty[1] = {};
    if (MsiGetPropertyW(install, name, empty, &length) != ERROR_MORE_DATA) return L"";
    std::wstring value(length + 1, L'\0');
    length += 1;
    if (MsiGetPropertyW(install, name, value.data(), &length) != ERROR_SUCCESS) return L"";
    value.resize(length);
    return value;
}

// One line of the installer's log.
void Log(MSIHANDLE install, const std::wstring& text) {
    PMSIHANDLE record = MsiCreateRecord(1);
    // The text goes in as a field of its own: brackets in it are not
    // formatting.
    MsiRecordSetStringW(record, 0, L"[1]");
    MsiRecordSetStringW(record, 1, text.c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

std::wstring Decode(const std::string& bytes) {
    const int n =
        MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(n > 0 ? n : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                            n);
    return text;
}

// Each line of a program's output, prefixed.
void LogLines(MSIHANDLE install, const std::wstring& output) {
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find_first_of(L"\r\n", at);
        if (end == std::wstring::npos) end = output.size();
        if (end > at) Log(install, L"pnputil: " + output.substr(at, end - at));
        at = end + 1;
    }
}

constexpr wchar_t kUserInstances[] =
    L"Software\\Classes\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance";
constexpr wchar_t kFilterClsid[] = L"{99E41A66-C8A4-456E-B301-BD01D93928B0}";

// An entry of one of our cameras: the filter's CLSID and a camera identity.
bool OwnEntry(HKEY instances, const wchar_t* name) {
    wchar_t clsid[64] = {};
    DWORD bytes = sizeof clsid - sizeof(wchar_t);
    return RegGetValueW(instances, name, L"CLSID", RRF_RT_REG_SZ, nullptr, clsid, &bytes) ==
               ERROR_SUCCESS &&
           _wcsicmp(clsid, kFilterClsid) == 0 &&
           RegGetValueW(instances, name, L"QZCameraSerial", RRF_RT_ANY, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall RemoveUserCameraEntries(MSIHANDLE install) {
    HKEY instances = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserInstances, 0, KEY_READ | KEY_WRITE, &instances) !=
        ERROR_SUCCESS)
        return ERROR_SUCCESS;
    std::vector<std::wstring> own;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        const LONG rc =
            RegEnumKeyExW(instances, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_SUCCESS && OwnEntry(instances, name)) own.emplace_back(name);
    }
    for (const std::wstring& name : own) {
        const LONG rc = RegDeleteTreeW(instances, name.c_str());
        RegDeleteKeyW(instances, name.c_str());
        Log(install, L"The user's camera entry " + name +
                         (rc == ERROR_SUCCESS
                              ? L" is removed"
                              : L" could not be removed (error " + std::to_wstring(rc) + L")"));
    }
    RegCloseKey(instances);
    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall AddDriverPackage(MSIHANDLE install) {
    const std::wstring data = Property(install, L"CustomActionData");
    const size_t bar = data.find(L'|');
    if (bar == std::wstring::npos) {
        Log(install, L"AddDriverPackage: no pnputil and INF paths in \"" + data + L"\"");
        return ERROR_SUCCESS;
    }
    const std::wstring pnputil = data.substr(0, bar);
    const std::wstring inf = data.substr(bar + 1);
    std::wstring command = L"\"" + pnputil + L"\" /add-driver \"" + inf + L"\" /install";
    Log(install, L"Adding the driver package: " + command);

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        Log(install,
            L"pnputil was not run: no pipe (error " + std::to_wstring(GetLastError()) + L")");
        return ERROR_SUCCESS;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    const BOOL started = CreateProcessW(pnputil.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    const DWORD startError = GetLastError();
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        Log(install, L"pnputil could not be started (error " + std::to_wstring(startError) +
                         L"): the cameras are not bound to WinUSB; run the command above as an "
                         L"administrator");
        return ERROR_SUCCESS;
    }
    // Read until it has ended and its output is drained (a program it started
    // may keep the pipe open); at most ten minutes.
    std::string output;
    const ULONGLONG deadline = GetTickCount64() + 600000;
    for (bool ended = false;;) {
        char buffer[4096];
        DWORD available = 0, got = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
               ReadFile(readEnd, buffer, available < sizeof buffer ? available : sizeof buffer,
                        &got, nullptr) &&
               got > 0)
            output.append(buffer, got);
        if (ended || GetTickCount64() > deadline) break;
        ended = WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0;
    }
    CloseHandle(readEnd);
    LogLines(install, Decode(output));
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (code == STILL_ACTIVE)
        Log(install, L"pnputil did not end within ten minutes");
    else if (code == 0)
        Log(install, L"pnputil exit code 0: the driver package is added");
    else
        Log(install, L"pnputil exit code " + std::to_wstring(code) +
                         L": the driver package was refused (an unsigned package?), the cameras "
                         L"are not bound to WinUSB");
    return ERROR_SUCCESS;
}
