// Stands in for Windows's pnputil in the installer tests (Wine has none). It
// writes its arguments, one a line, to pnputil.log beside itself, then
// "present" or "missing" for the file its second argument names, and fails
// the way pnputil does when it refuses a package (an unsigned one, say),
// saying so on its standard output.
#include <cstdio>
#include <string>

#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring log = self;
    log.resize(log.find_last_of(L'\\') + 1);
    log += L"pnputil.log";
    std::wstring text;
    for (int i = 1; i < argc; ++i) text += std::wstring(argv[i]) + L"\n";
    const bool present = argc > 2 && GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES;
    text += present ? L"present\n" : L"missing\n";
    // UTF-8, no byte-order mark.
    std::string bytes(text.size() * 3, '\0');
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                            static_cast<int>(bytes.size()), nullptr, nullptr);
    HANDLE out = CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return 2;
    DWORD written = 0;
    WriteFile(out, bytes.data(), static_cast<DWORD>(n > 0 ? n : 0), &written, nullptr);
    CloseHandle(out);
    std::fputs("Adding driver package:  qzcamera.inf\n", stdout);
    std::fputs(
        "Failed to add driver package: The third-party INF does not contain digital "
        "signature information.\n",
        stdout);
    return 1;
}
