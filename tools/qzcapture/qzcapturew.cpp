// qzcapturew: qzcapture without a console window, for the Start menu. Runs
// the qzcapture.exe beside it with the same arguments and no console, and
// shows what it said in a message box when it failed.
#include <windows.h>

#include <string>

namespace {

// The command line after the program's own name, as it was given.
std::wstring Arguments() {
    const wchar_t* line = GetCommandLineW();
    bool quoted = false;
    for (; *line; ++line) {
        if (*line == L'"') quoted = !quoted;
        if (!quoted && (*line == L' ' || *line == L'\t')) break;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

std::wstring ToolPath() {
    wchar_t self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n < MAX_PATH ? n : 0);
    path.resize(path.find_last_of(L'\\') + 1);
    return path + L"qzcapture.exe";
}

void Show(const std::wstring& text) {
    MessageBoxW(nullptr, text.c_str(), L"QZ Camera Settings", MB_OK | MB_ICONWARNING);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring tool = ToolPath();
    std::wstring command = L"\"" + tool + L"\" " + Arguments();
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return 1;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = writeEnd;
    si.hStdInput = nullptr;
    PROCESS_INFORMATION pi = {};
    const BOOL started = CreateProcessW(tool.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        Show(L"Cannot start " + tool + L" (error " + std::to_wstring(GetLastError()) + L").");
        return 1;
    }
    // Read while it runs, and stop once it has ended and the pipe is drained:
    // a program it started may hold the pipe open after it.
    std::string output;
    for (bool ended = false;;) {
        char buffer[4096];
        DWORD available = 0, got = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
               ReadFile(readEnd, buffer, available < sizeof buffer ? available : sizeof buffer, &got,
                        nullptr) &&
               got > 0)
            output.append(buffer, got);
        if (ended) break;
        ended = WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0;
    }
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(readEnd);
    if (code != 0) {
        // qzcapture writes its messages in the system's code page.
        const int n = MultiByteToWideChar(CP_ACP, 0, output.data(), static_cast<int>(output.size()),
                                          nullptr, 0);
        std::wstring text(n > 0 ? n : 0, L'\0');
        if (n > 0)
            MultiByteToWideChar(CP_ACP, 0, output.data(), static_cast<int>(output.size()),
                                text.data(), n);
        Show(text.empty() ? L"qzcapture failed (exit code " + std::to_wstring(code) + L")." : text);
    }
    return static_cast<int>(code);
}
