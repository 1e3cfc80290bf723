// qzcapture against the emulated cameras: runs qzcapture.exe as users do,
// with the emulator DLL registered, and checks its output, its exit codes and
// the frames it writes against the emulator's image model.
#include <windows.h>
#include <dshow.h>
#include <ocidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulated_camera.h"
#include "interfaces/qz_camera_interfaces.h"
#include "imaging/conversion_kernels.h"
#include "imaging/defect_pixels.h"
#include "imaging/image_parameters.h"
#include "settings/parameter_records.h"
#include "preview_graph.h"
#include "preview_pages.h"

namespace {

std::wstring Env(const wchar_t* name) {
    wchar_t buf[1024];
    const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
    return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

struct RunResult {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;  // stdout and stderr together
};

// Runs a command line with the given emulated cameras; waits at most two minutes.
RunResult RunCommand(const std::wstring& commandLine, const wchar_t* cameras,
                     const wchar_t* fps = L"0", const wchar_t* desktop = nullptr) {
    RunResult r;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return r;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    if (cameras) SetEnvironmentVariableW(L"QZ_EMULATED_CAMERAS", cameras);
    SetEnvironmentVariableW(L"QZ_EMULATED_FPS", fps);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring desktopName = desktop ? desktop : L"";
    if (desktop) si.lpDesktop = desktopName.data();
    PROCESS_INFORMATION pi = {};
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(writeEnd);
    if (started) {
        // Read while the program runs and stop once it has ended and its output
        // is drained: a helper it started (Wine starts the desktop's
        // explorer.exe from the first program that needs one) inherits the
        // pipe and keeps it open, so the end of the pipe may never come.
        char buf[4096];
        const DWORD start = GetTickCount();
        bool ended = false;
        for (;;) {
            DWORD available = 0, n = 0;
            while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
                   ReadFile(readEnd, buf, available < sizeof(buf) ? available : sizeof(buf), &n, nullptr) && n > 0)
                r.out.append(buf, n);
            if (ended || GetTickCount() - start > 120000) break;
            ended = WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0;
        }
        if (ended) GetExitCodeProcess(pi.hProcess, &r.exitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(readEnd);
    return r;
}

RunResult Qz(const std::wstring& args, const wchar_t* cameras = L"500D-C",
             const wchar_t* fps = L"0", const wchar_t* desktop = nullptr) {
    return RunCommand(L"\"" + Env(L"QZCAPTURE_EXE") + L"\" " + args, cameras, fps, desktop);
}

bool Contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// An environment variable of the programs started while it lives.
struct ScopedEnv {
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) { SetEnvironmentVariableW(name, value); }
    ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }
    const wchar_t* name_;
};

// The cameras' stored settings (HKCU\Software\QZ and below), kept in memory
// so that the tests leave the registry as they found it for the other test
// programs of the prefix.
struct RegistryTree {
    struct Value {
        std::wstring name;
        DWORD type;
        std::vector<BYTE> data;
    };
    std::vector<Value> values;
    std::vector<std::pair<std::wstring, RegistryTree>> subkeys;

    static bool Read(HKEY key, RegistryTree& tree) {
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            DWORD nameLen = 256, type = 0, size = 0;
            if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
            Value v{std::wstring(name, nameLen), type, std::vector<BYTE>(size)};
            nameLen = 256;
            if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, v.data.data(), &size) != ERROR_SUCCESS)
                return false;
            v.data.resize(size);
            tree.values.push_back(v);
        }
        for (DWORD i = 0;; ++i) {
            DWORD nameLen = 256;
            if (RegEnumKeyExW(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            HKEY sub = nullptr;
            if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) return false;
            tree.subkeys.emplace_back(std::wstring(name, nameLen), RegistryTree());
            const bool ok = Read(sub, tree.subkeys.back().second);
            RegCloseKey(sub);
            if (!ok) return false;
        }
        return true;
    }
    void Write(HKEY key) const {
        for (const auto& v : values)
            RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
        for (const auto& [name, tree] : subkeys) {
            HKEY sub = nullptr;
            if (RegCreateKeyExW(key, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) ==
                ERROR_SUCCESS) {
                tree.Write(sub);
                RegCloseKey(sub);
            }
        }
    }
};

class QzCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HKEY key = nullptr;
        hadSettings_ = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QZ", 0, KEY_READ, &key) == ERROR_SUCCESS;
        if (hadSettings_) {
            ASSERT_TRUE(RegistryTree::Read(key, savedSettings_));
            RegCloseKey(key);
        }
        // regsvr32 of our own bitness: a 32-bit process gets the 32-bit one.
        const RunResult reg = RunCommand(L"regsvr32.exe /s \"" + Env(L"QZ_DLL") + L"\"", nullptr);
        ASSERT_EQ(reg.exitCode, 0u) << reg.out;
    }
    static void TearDownTestSuite() {
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QZ");
        HKEY key = nullptr;
        if (hadSettings_ && RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\QZ", 0, nullptr, 0, KEY_ALL_ACCESS,
                                            nullptr, &key, nullptr) == ERROR_SUCCESS) {
            savedSettings_.Write(key);
            RegCloseKey(key);
        }
    }
    static inline bool hadSettings_ = false;
    static inline RegistryTree savedSettings_;
};

// ---- listing and formats -------------------------------------------------

TEST_F(QzCapture, ListShowsBothEmulatedCamerasWithAddressesAndSerials) {
    const RunResult r = Qz(L"list", L"500D-C,36D-M");
    ASSERT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "QZ USB Camera")) << r.out;
    EXPECT_TRUE(Contains(r.out, "2 camera(s) attached")) << r.out;
    EXPECT_TRUE(Contains(r.out, "serial \"QZEMU0001\", USB address 1")) << r.out;
    EXPECT_TRUE(Contains(r.out, "serial \"QZEMU0002\", USB address 2")) << r.out;
}

TEST_F(QzCapture, ListShowsEachCamerasEntryAndTheCameraItOpens) {
    const RunResult r = Qz(L"list", L"500D-C,36D-M");
    ASSERT_EQ(r.exitCode, 0u) << r.out;
    // The generic entry on a line of its own (the console may end lines with CR LF).
    EXPECT_TRUE(Contains(r.out, "  QZ USB Camera\r\n") || Contains(r.out, "  QZ USB Camera\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "  QZ USB Camera QZU3-500D-C QZEMU0001: opens QZU3-500D-C, serial "
                         "\"QZEMU0001\", USB address 1"))
        << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "  QZ USB Camera QZU2-36D-M QZEMU0002: opens QZU2-36D-M, serial "
                         "\"QZEMU0002\", USB address 2"))
        << r.out;
    // Each camera has its entry: no advice to make them.
    EXPECT_FALSE(Contains(r.out, "has no video input device of its own")) << r.out;
    // A camera unplugged since: its entry is gone at the next listing.
    const RunResult later = Qz(L"list", L"36D-M");
    ASSERT_EQ(later.exitCode, 0u) << later.out;
    EXPECT_FALSE(Contains(later.out, "QZU3-500D-C")) << later.out;
    EXPECT_TRUE(Contains(later.out, "  QZ USB Camera QZU2-36D-M QZEMU0001: opens QZU2-36D-M"))
        << later.out;
}

TEST_F(QzCapture, ListWithoutCameraStillListsTheFilter) {
    const RunResult r = Qz(L"list", L"");
    ASSERT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "QZ USB Camera")) << r.out;
    EXPECT_TRUE(Contains(r.out, "0 camera(s) attached")) << r.out;
    // Why: nothing of ours on the bus of this machine.
    EXPECT_TRUE(Contains(r.out, "no QZ camera is plugged in")) << r.out;
}

// A qzcapture run in a process of its own that goes on while the test looks
// at it; ended (if it has not ended itself) when the object goes.
class BackgroundRun {
  public:
    BackgroundRun(const std::wstring& args, const wchar_t* cameras) {
        SetEnvironmentVariableW(L"QZ_EMULATED_CAMERAS", cameras);
        SetEnvironmentVariableW(L"QZ_EMULATED_FPS", L"30");
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        std::wstring line = L"\"" + Env(L"QZCAPTURE_EXE") + L"\" " + args;
        started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &si, &pi_) != 0;
    }
    ~BackgroundRun() {
        if (!started_) return;
        if (WaitForSingleObject(pi_.hProcess, 0) != WAIT_OBJECT_0)
            TerminateProcess(pi_.hProcess, 99);
        WaitForSingleObject(pi_.hProcess, 60000);
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }
    bool Started() const { return started_; }
    bool Running() const {
        return started_ && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT;
    }

  private:
    bool started_ = false;
    PROCESS_INFORMATION pi_ = {};
};

// Whether a process holds the emulated camera, as the module's emulator
// marks a camera it has open for other processes.
bool CameraHeld(const qz::emu::EmulatedCamera& camera) {
    const std::string key = camera.HoldKey();
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, std::wstring(key.begin(), key.end()).c_str());
    if (!h) return false;
    CloseHandle(h);
    return true;
}

TEST_F(QzCapture, ListNamesTheCameraAnotherProgramStreams) {
    const wchar_t* cameras = L"500D-C,36D-M";
    qz::emu::EmulatedBus bus;
    ASSERT_TRUE(bus.Configure("500D-C,36D-M"));
    struct Case {
        const wchar_t* grab;
        int held;
        const wchar_t* entry;  // the held camera's own entry
        const char* inUse[2];  // the generic entry's line and the camera's own entry's
        const char* free[2];
    };
    const Case cases[] = {
        {L"grab --camera 0 --seconds 100",
         0,
         L"QZ USB Camera QZU3-500D-C QZEMU0001",
         {"camera 0: USB address 1, in use by another program",
          "  QZ USB Camera QZU3-500D-C QZEMU0001: in use by another program"},
         {"camera 1: QZU2-36D-M, serial \"QZEMU0002\", USB address 2",
          "  QZ USB Camera QZU2-36D-M QZEMU0002: opens QZU2-36D-M, serial \"QZEMU0002\", USB "
          "address 2"}},
        // The generic entry opens the free camera first and then switches to
        // the one in use.
        {L"grab --camera 1 --seconds 100",
         1,
         L"QZ USB Camera QZU2-36D-M QZEMU0002",
         {"camera 1: USB address 2, in use by another program",
          "  QZ USB Camera QZU2-36D-M QZEMU0002: in use by another program"},
         {"camera 0: QZU3-500D-C, serial \"QZEMU0001\", USB address 1",
          "  QZ USB Camera QZU3-500D-C QZEMU0001: opens QZU3-500D-C, serial \"QZEMU0001\", USB "
          "address 1"}},
    };
    // Each camera's entry is made while both cameras are free.
    ASSERT_EQ(Qz(L"list", cameras).exitCode, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        const qz::emu::EmulatedCamera& held = *bus.Camera(c.held);
        const qz::emu::EmulatedCamera& other = *bus.Camera(1 - c.held);
        BackgroundRun streaming(c.grab, cameras);
        ASSERT_TRUE(streaming.Started()) << GetLastError();
        // A switch opens the new camera before it lets go of the first one:
        // the streaming program holds only its camera once it streams.
        const auto settled = [&] { return CameraHeld(held) && !CameraHeld(other); };
        const DWORD start = GetTickCount();
        while (!settled() && streaming.Running() && GetTickCount() - start < 60000)
            WaitForSingleObject(GetCurrentProcess(), 20);
        ASSERT_TRUE(settled()) << "the streaming program never held its camera alone";

        const RunResult r = Qz(L"list", cameras);
        EXPECT_EQ(r.exitCode, 0u) << r.out;
        EXPECT_TRUE(Contains(r.out, "2 camera(s) attached")) << r.out;
        for (const char* line : c.inUse)
            EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
        for (const char* line : c.free) EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
        EXPECT_FALSE(Contains(r.out, "cannot be opened")) << r.out;
        EXPECT_FALSE(Contains(r.out, "opens no camera")) << r.out;

        // What needs the camera itself says it is in use and exits with 5,
        // by its number and by its own entry; the other camera grabs.
        const RunResult byNumber =
            Qz(L"grab --frames 1 --camera " + std::to_wstring(c.held), cameras, L"30");
        EXPECT_EQ(byNumber.exitCode, 5u) << byNumber.out;
        EXPECT_TRUE(Contains(byNumber.out, ("camera " + std::to_string(c.held) +
                                            " is in use by another program")
                                               .c_str()))
            << byNumber.out;
        const RunResult byEntry = Qz(L"grab --frames 1 --device \"" + std::wstring(c.entry) + L"\"",
                                     cameras, L"30");
        EXPECT_EQ(byEntry.exitCode, 5u) << byEntry.out;
        EXPECT_TRUE(Contains(byEntry.out, "the camera is in use by another program")) << byEntry.out;
        const RunResult otherGrab =
            Qz(L"grab --frames 1 --camera " + std::to_wstring(1 - c.held), cameras, L"30");
        EXPECT_EQ(otherGrab.exitCode, 0u) << otherGrab.out;
        EXPECT_TRUE(Contains(otherGrab.out, "frames delivered 1")) << otherGrab.out;
        // Still streaming when the listing ended: the camera was in use throughout.
        EXPECT_TRUE(streaming.Running());
    }
}

// Without a camera the filter streams black frames and refuses every value:
// the commands say there is no camera instead of passing that off as the
// camera's, and fail; the black frames only when asked for.
TEST_F(QzCapture, CommandsWithoutCameraSaySoAndFail) {
    const wchar_t* commands[] = {L"grab --frames 1", L"formats", L"set exposure=1000", L"get",
                                 L"formats --device \"QZ USB Camera\"", L"grab --camera 0"};
    for (const wchar_t* args : commands) {
        const RunResult r = Qz(args, L"");
        EXPECT_EQ(r.exitCode, 3u) << r.out;
        EXPECT_TRUE(Contains(r.out, "no camera attached: no QZ camera is plugged in")) << r.out;
        EXPECT_FALSE(Contains(r.out, "E_ACCESSDENIED")) << r.out;
        EXPECT_FALSE(Contains(r.out, "frames delivered")) << r.out;
    }
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring dir = std::wstring(temp) + L"qzcapture-black";
    const RunResult black = Qz(L"grab --black-frames --frames 2 --out \"" + dir + L"\"", L"");
    EXPECT_EQ(black.exitCode, 0u) << black.out;
    EXPECT_TRUE(Contains(black.out, "format 800 x 600 RGB24")) << black.out;
    EXPECT_TRUE(Contains(black.out, "frames written 2")) << black.out;
    DeleteFileW((dir + L"\\frame-0001.bmp").c_str());
    DeleteFileW((dir + L"\\frame-0002.bmp").c_str());
    RemoveDirectoryW(dir.c_str());
    // With a camera the option changes nothing.
    const RunResult camera = Qz(L"grab --black-frames --frames 1", L"36D-M");
    EXPECT_EQ(camera.exitCode, 0u) << camera.out;
    EXPECT_TRUE(Contains(camera.out, "format 640 x 480 RGB24")) << camera.out;
}

struct FormatCase {
    const wchar_t* cameras;
    const wchar_t* args;
    const char* count;
    const char* largest;
};

TEST_F(QzCapture, FormatsPerModel) {
    const FormatCase cases[] = {
        {L"500D-C", L"formats", "5 format(s)", "2592 x 1944, 24 bit, 15116544 bytes"},
        {L"36D-M", L"formats", "2 format(s)", "752 x 480, 24 bit, 1082880 bytes"},
        {L"500D-C,36D-C", L"formats --camera 1", "2 format(s)", "752 x 480"},
    };
    for (const auto& c : cases) {
        const RunResult r = Qz(c.args, c.cameras);
        ASSERT_EQ(r.exitCode, 0u) << r.out;
        EXPECT_TRUE(Contains(r.out, c.count)) << r.out;
        EXPECT_TRUE(Contains(r.out, c.largest)) << r.out;
    }
}

// ---- grabbing ------------------------------------------------------------

struct Bmp {
    int width = 0, height = 0, bits = 0;
    std::vector<unsigned char> pixels;
};

bool ReadBmp(const std::wstring& path, Bmp& bmp) {
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return false;
    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER info = {};
    bool ok = std::fread(&file, sizeof(file), 1, f) == 1 && std::fread(&info, sizeof(info), 1, f) == 1 &&
              file.bfType == 0x4D42 && info.biCompression == BI_RGB && info.biWidth > 0 && info.biHeight > 0 &&
              info.biWidth <= 8192 && info.biHeight <= 8192;
    if (ok) {
        bmp.width = info.biWidth;
        bmp.height = info.biHeight;
        bmp.bits = info.biBitCount;
        const size_t size = static_cast<size_t>((bmp.width * 3 + 3) & ~3) * bmp.height;
        bmp.pixels.resize(size);
        ok = std::fseek(f, static_cast<long>(file.bfOffBits), SEEK_SET) == 0 &&
             std::fread(bmp.pixels.data(), 1, size, f) == size && file.bfSize == file.bfOffBits + size;
    }
    std::fclose(f);
    return ok;
}

// The frame the driver must deliver for a window of the sensor (an unbinned
// preset) at the given register values with the given effects (no tone or
// saturation table): the emulator's raw image, the camera's defective pixels
// replaced, converted.
std::vector<unsigned char> ExpectedWindow(qz::emu::CameraKind kind,
                                          const qz::emu::ImageSettings& settings,
                                          qz::emu::Scene scene, const qz::emu::FrameGeometry& g,
                                          u32 effects = 0, float gamma = 1.0f) {
    const auto& traits = qz::emu::TraitsOf(kind);
    const int w = static_cast<int>(g.width), h = static_cast<int>(g.height);
    std::vector<u8> raw(g.FrameBytes());
    qz::emu::ImageModel(kind, scene).Render(g, settings, raw.data());
    std::vector<u32> table, kept(traits.defectCount + 1);
    for (u32 i = 0; i < traits.defectCount; ++i)
        table.push_back(static_cast<u32>(traits.defects[i][1]) << 16 | traits.defects[i][0]);
    const int n =
        qz::SelectDefects(table.data(), static_cast<int>(table.size()), static_cast<int>(g.x),
                          static_cast<int>(g.y), w, h, kept.data());
    qz::ReplaceDefects(raw.data(), w, h, kept.data(), n);
    const int stride = qz::OutputStride(w);
    std::vector<unsigned char> out(static_cast<size_t>(stride) * h, 0);
    static u8 identity[256], saturation[65536];
    u8 gammaTable[256];
    for (int i = 0; i < 256; ++i) identity[i] = static_cast<u8>(i);
    qz::BuildGammaTable(gamma, gammaTable);
    const qz::ConversionTables tables = {gammaTable, identity, saturation};
    if (qz::emu::IsMonochrome(kind))
        qz::ConvertMonoImage(raw.data(), w, h, out.data(), stride, effects, tables, nullptr);
    else
        qz::ConvertColorImage(raw.data(), w, h, out.data(), stride, effects, tables, nullptr);
    return out;
}

// The same for the full sensor.
std::vector<unsigned char> ExpectedFrame(qz::emu::CameraKind kind,
                                         const qz::emu::ImageSettings& settings,
                                         qz::emu::Scene scene, u32 effects = 0,
                                         float gamma = 1.0f) {
    const auto& traits = qz::emu::TraitsOf(kind);
    qz::emu::FrameGeometry g;
    g.width = traits.sensorWidth;
    g.height = traits.sensorHeight;
    return ExpectedWindow(kind, settings, scene, g, effects, gamma);
}

struct GrabCase {
    const wchar_t* camera;
    qz::emu::CameraKind kind;
    const wchar_t* format;
    const wchar_t* setup;  // qzcapture set arguments that give a known state
    qz::emu::ImageSettings registers;
    qz::emu::Scene scene = qz::emu::Scene::kRamp;
};

TEST_F(QzCapture, GrabWritesFramesEqualToTheExpectedImage) {
    const GrabCase cases[] = {
        {L"500D-C", qz::emu::CameraKind::k500DColor, L"2592x1944",
         L"set paramset=defaults gamma=off contrast=off saturation=off mirror=off flip=off grey=off negative=off "
         L"autoexposure=off exposure=1943 gains=21,16,22 paramset=save:A paramset=A",
         {1943, 21, 16, 22, 8}},
        {L"36D-M", qz::emu::CameraKind::k36DMono, L"752x480",
         L"set paramset=defaults gamma=off contrast=off mirror=off flip=off negative=off autoexposure=off "
         L"exposure=479 monogain=30 paramset=save:A paramset=A",
         {479, 0, 0, 0, 30}},
        {L"36D-C", qz::emu::CameraKind::k36DColor, L"752x480",
         L"set paramset=defaults gamma=off contrast=off saturation=off mirror=off flip=off grey=off negative=off "
         L"autoexposure=off exposure=479 gains=21,16,22 paramset=save:A paramset=A",
         {479, 21, 16, 22, 30},
         qz::emu::Scene::kChart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene == qz::emu::Scene::kChart ? "chart" : "ramp");
        ScopedEnv scene(L"QZ_EMULATED_SCENE", c.scene == qz::emu::Scene::kChart ? L"chart" : L"ramp");
        const RunResult setup = Qz(c.setup, c.camera);
        ASSERT_EQ(setup.exitCode, 0u) << setup.out;
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        const std::wstring out = std::wstring(dir) + L"qzcapture-test-" + c.camera;
        for (int i = 1; i <= 3; ++i) DeleteFileW((out + L"\\frame-000" + std::to_wstring(i) + L".bmp").c_str());
        const RunResult r = Qz(L"grab --format " + std::wstring(c.format) + L" --frames 3 --out \"" + out + L"\"", c.camera);
        ASSERT_EQ(r.exitCode, 0u) << r.out;
        EXPECT_TRUE(Contains(r.out, "frames delivered 3")) << r.out;
        EXPECT_TRUE(Contains(r.out, "frames written 3")) << r.out;
        EXPECT_TRUE(Contains(r.out, "frames per second")) << r.out;
        // Three frames on one delivering thread: a figure, not "unknown".
        double cpuMs = -1;
        const size_t at = r.out.find("processing per frame ");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(std::sscanf(r.out.c_str() + at, "processing per frame %lf ms CPU", &cpuMs), 1)
            << r.out;
        EXPECT_GE(cpuMs, 0) << r.out;
        const auto expected = ExpectedFrame(c.kind, c.registers, c.scene);
        for (int i = 1; i <= 3; ++i) {
            Bmp bmp;
            ASSERT_TRUE(ReadBmp(out + L"\\frame-000" + std::to_wstring(i) + L".bmp", bmp)) << i;
            const auto& traits = qz::emu::TraitsOf(c.kind);
            EXPECT_EQ(bmp.width, static_cast<int>(traits.sensorWidth));
            EXPECT_EQ(bmp.height, static_cast<int>(traits.sensorHeight));
            EXPECT_EQ(bmp.bits, 24);
            ASSERT_EQ(bmp.pixels.size(), expected.size());
            size_t firstDiff = 0;
            while (firstDiff < expected.size() && bmp.pixels[firstDiff] == expected[firstDiff]) ++firstDiff;
            EXPECT_EQ(firstDiff, expected.size()) << "frame " << i << " differs first at byte " << firstDiff;
        }
    }
}

TEST_F(QzCapture, GrabFromACamerasEntryByName) {
    ASSERT_EQ(Qz(L"list", L"500D-C,36D-M").exitCode, 0u);
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    const std::wstring out = std::wstring(dir) + L"qzcapture-test-device";
    DeleteFileW((out + L"\\frame-0001.bmp").c_str());
    const RunResult r =
        Qz(L"grab --device \"QZ USB Camera QZU2-36D-M QZEMU0002\" --format 752x480 --frames 2 "
           L"--out \"" +
               out + L"\"",
           L"500D-C,36D-M");
    ASSERT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "frames written 2")) << r.out;
    Bmp bmp;
    ASSERT_TRUE(ReadBmp(out + L"\\frame-0001.bmp", bmp));
    EXPECT_EQ(bmp.width, 752);
    EXPECT_EQ(bmp.height, 480);
}

// ---- settings ------------------------------------------------------------

struct RoundTrip {
    const wchar_t* cameras;
    const wchar_t* assignment;
    const wchar_t* name;
    const char* shown;
};

TEST_F(QzCapture, SetThenGetInANewProcessShowsTheValue) {
    // Each qzcapture run is a process of its own. A camera opens with its
    // active parameter set, so the value is saved into set A, which is made
    // the active one; the resolution is kept by itself.
    const RoundTrip cases[] = {
        {L"500D-C", L"exposure=1000", L"exposure", "exposure=1000"},
        {L"500D-C", L"gains=30,16,25", L"gains", "gains=30,16,25"},
        {L"500D-C", L"gamma=2.0", L"gamma", "gamma=2.000 (on)"},
        {L"500D-C", L"mirror=on", L"mirror", "mirror=on"},
        {L"500D-C", L"mirror=off", L"mirror", "mirror=off"},
        {L"500D-C", L"aetarget=120", L"aetarget", "aetarget=120"},
        {L"36D-M", L"monogain=40", L"monogain", "monogain=40"},
        {L"500D-C", L"resolution=7", L"resolution", "resolution=preset 7"},
        {L"500D-C", L"resolution=0", L"resolution", "resolution=preset 0"},
        {L"500D-C", L"exposure=1943", L"exposure", "exposure=1943"},
    };
    for (const auto& c : cases) {
        const RunResult set = Qz(std::wstring(L"set ") + c.assignment + L" paramset=save:A paramset=A", c.cameras);
        ASSERT_EQ(set.exitCode, 0u) << set.out;
        const RunResult get = Qz(std::wstring(L"get ") + c.name, c.cameras);
        ASSERT_EQ(get.exitCode, 0u) << get.out;
        EXPECT_TRUE(Contains(get.out, c.shown)) << get.out;
    }
}

// A program whose user has no keys of ours (as the Frame Server's service
// account for the virtual camera) finds the settings in the machine-wide
// copy that `vcam add` makes of the user's keys; without the copy it has the
// defaults.
TEST_F(QzCapture, WithoutTheUsersKeysTheMachineCopyHoldsTheSettings) {
    auto dropMachineCopy = [] {
        HKEY software = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                          &software) != ERROR_SUCCESS)
            return;
        RegDeleteTreeW(software, L"QZ");
        RegCloseKey(software);
    };
    const RunResult set = Qz(L"set aetarget=123 paramset=save:A paramset=A");
    ASSERT_EQ(set.exitCode, 0u) << set.out;
    HKEY from = nullptr, to = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QZ", 0, KEY_READ, &from), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\QZ", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &to, nullptr),
              ERROR_SUCCESS);
    const LONG copied = RegCopyTreeW(from, nullptr, to);
    RegCloseKey(from);
    RegCloseKey(to);
    EXPECT_EQ(copied, ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QZ"), ERROR_SUCCESS);
    const RunResult copy = Qz(L"get aetarget");
    EXPECT_EQ(copy.exitCode, 0u) << copy.out;
    EXPECT_TRUE(Contains(copy.out, "aetarget=123")) << copy.out;
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QZ");
    dropMachineCopy();
    const RunResult none = Qz(L"get aetarget");
    EXPECT_EQ(none.exitCode, 0u) << none.out;
    EXPECT_FALSE(Contains(none.out, "aetarget=123")) << none.out;
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QZ");
}

struct Refusal {
    const wchar_t* cameras;
    const wchar_t* args;
    DWORD exitCode;
    const char* says;
};

TEST_F(QzCapture, RefusedValuesAndBadArgumentsFailWithAReason) {
    const std::wstring longGet = L"get " + std::wstring(5000, L'x');
    const Refusal cases[] = {
        {L"500D-C", L"set monogain=10", 1, "E_ACCESSDENIED"},
        {L"36D-M", L"set gains=20,16,20", 1, "E_ACCESSDENIED"},
        {L"500D-C", L"set resolution=1,0,100,100", 1, "E_ACCESSDENIED"},
        {L"500D-C", L"set mode=2", 1, "E_ACCESSDENIED"},
        {L"500D-C", L"set trigger=1", 1, "E_ACCESSDENIED"},
        {L"500D-C", L"set exposure=abc", 2, "bad value"},
        {L"500D-C", L"set nosuch=1", 2, "unknown setting"},
        {L"500D-C", L"set settle=abc", 2, "settle needs a positive number of seconds"},
        {L"500D-C", L"set settle=0", 2, "settle needs a positive number of seconds"},
        {L"500D-C", L"set", 2, "usage"},
        {L"500D-C", L"bogus", 2, "unknown command"},
        {L"500D-C", L"grab --frames abc", 2, "usage"},
        {L"500D-C", L"grab --frames", 2, "usage"},
        {L"500D-C", L"grab --format 12", 2, "usage"},
        {L"500D-C", L"grab --format 123x45 --frames 1", 1, "not available"},
        {L"500D-C", L"formats --camera 7", 2, "there is no camera 7"},
        {L"500D-C", L"grab --device", 2, "usage"},
        {L"500D-C", L"grab --camera 0 --device \"QZ USB Camera\"", 2, "exclude each other"},
        {L"500D-C", L"formats --device \"QZ USB Camera nosuch\"", 2, "no \"QZ USB Camera nosuch\" video input device"},
        {L"500D-C", longGet.c_str(), 2, "unknown setting"},
        {L"", L"get exposure", 3, "no camera attached"},
        {L"500D-C", L"vcam", 2, "vcam needs add, remove or list"},
        {L"500D-C", L"vcam bogus", 2, "unexpected argument 'bogus'"},
        {L"500D-C", L"vcam add --camera", 2, "needs a camera serial number"},
        {L"500D-C", L"vcam remove --camera QZA1", 2, "unexpected argument '--camera'"},
        {L"500D-C", L"vcam list add", 2, "unexpected argument 'add'"},
        {L"500D-C", L"preview --props --pin-props", 2, "--props and --pin-props exclude each other"},
        {L"500D-C", L"preview --snapshot", 2, "needs a file name"},
        {L"500D-C", L"preview --frames 3", 2, "unexpected argument '--frames'"},
        {L"500D-C", L"preview --format 123x45 --seconds 1", 1, "not available"},
    };
    for (const auto& c : cases) {
        const RunResult r = Qz(c.args, c.cameras);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        EXPECT_TRUE(Contains(r.out, c.says)) << r.out;
    }
}

// What a "settled after" line reports.
struct Settled {
    bool found = false;
    int exposure = 0, red = 0, green = 0, blue = 0;
};

Settled SettledAt(const std::string& out, size_t& from) {
    Settled s;
    const size_t at = out.find("settled after", from);
    if (at == std::string::npos) return s;
    from = at + 1;
    long frames = 0;
    s.found = std::sscanf(out.c_str() + at, "settled after %ld frames: exposure=%d gains=%d,%d,%d", &frames,
                          &s.exposure, &s.red, &s.green, &s.blue) == 5;
    return s;
}

TEST_F(QzCapture, SettleRunsTheCameraUntilTheExposureAndTheGainsStayTheSame) {
    // The test chart, which the camera's defaults over-expose and show far
    // too yellow: the automatic exposure brings its mean to the target, then
    // the white balance raises blue to green.  The steps measure only frames
    // the camera made after their last change had reached it, so the end
    // points are the same however busy the machine is.
    ScopedEnv scene(L"QZ_EMULATED_SCENE", L"chart");
    const RunResult r =
        Qz(L"set paramset=defaults autoexposure=on settle=60 whitebalance=1 settle=60 autoexposure=off");
    ASSERT_EQ(r.exitCode, 0u) << r.out;
    size_t from = 0;
    const Settled exposed = SettledAt(r.out, from);
    ASSERT_TRUE(exposed.found) << r.out;
    // The automatic exposure leaves the gains as the defaults have them.
    EXPECT_EQ(std::vector<int>({exposed.red, exposed.green, exposed.blue}), std::vector<int>({21, 16, 22}))
        << r.out;
    EXPECT_EQ(exposed.exposure, 1079) << r.out;
    const Settled balanced = SettledAt(r.out, from);
    ASSERT_TRUE(balanced.found) << r.out;
    // Blue raised well above the defaults' 22, and the exposure brought back
    // to the target for the brighter frame.
    EXPECT_EQ(std::vector<int>({balanced.red, balanced.green, balanced.blue}), std::vector<int>({21, 16, 32}))
        << r.out;
    EXPECT_EQ(balanced.exposure, 1003) << r.out;
    EXPECT_TRUE(Contains(r.out, "autoexposure=off: ok")) << r.out;
}

// Wine, like Windows 10, has no MFCreateVirtualCamera: every vcam action says
// so in one line and fails before it writes anything for all users.
TEST_F(QzCapture, VcamWithoutTheVirtualCameraApiExplainsAndFails) {
    for (const wchar_t* args :
         {L"vcam add", L"vcam add --camera QZA1", L"vcam remove", L"vcam list"}) {
        const RunResult r = Qz(args);
        EXPECT_EQ(r.exitCode, 1u) << r.out;
        EXPECT_TRUE(Contains(r.out, "no virtual cameras")) << r.out;
        EXPECT_TRUE(Contains(r.out, "Windows 11")) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        HKEY key = nullptr;
        EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\QZ\\VirtualCamera", 0,
                                KEY_READ | KEY_WOW64_64KEY, &key),
                  ERROR_SUCCESS)
            << "vcam wrote the machine-wide key";
        if (key) RegCloseKey(key);
    }
}

// A Windows without Media Foundation (N editions without the Media Feature
// Pack, Windows Server without the feature), run with Wine's overrides that
// take it away: the module registers and the DirectShow side lists and
// streams; the media source's class and vcam say what is missing.
using WithoutMediaFoundation = QzCapture;

TEST_F(WithoutMediaFoundation, TheDirectShowSideWorksAndTheSourceSaysWhy) {
    const RunResult probe = RunCommand(L"\"" + Env(L"QZ_ACTIVATION_PROBE") + L"\"", nullptr);
    EXPECT_EQ(probe.exitCode, 0u) << probe.out;
    // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), and the prefix really has none.
    ASSERT_TRUE(Contains(probe.out, "activation 0x8007007E, mfplat loaded no, loadable no"))
        << probe.out;
    const RunResult reg = RunCommand(L"regsvr32.exe /s \"" + Env(L"QZ_DLL") + L"\"", nullptr);
    EXPECT_EQ(reg.exitCode, 0u) << reg.out;
    const RunResult list = Qz(L"list");
    EXPECT_EQ(list.exitCode, 0u) << list.out;
    EXPECT_TRUE(Contains(list.out, "1 camera(s) attached")) << list.out;
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    const std::wstring out = std::wstring(dir) + L"qzcapture-test-nomf";
    const RunResult grab = Qz(L"grab --frames 3 --out \"" + out + L"\"");
    EXPECT_EQ(grab.exitCode, 0u) << grab.out;
    EXPECT_TRUE(Contains(grab.out, "frames delivered 3")) << grab.out;
    for (const wchar_t* args : {L"vcam list", L"vcam add"}) {
        const RunResult vcam = Qz(args);
        EXPECT_EQ(vcam.exitCode, 1u) << vcam.out;
        EXPECT_TRUE(Contains(vcam.out, "Media Foundation is missing")) << vcam.out;
    }
}

// With Media Foundation the class makes its object.
TEST_F(QzCapture, WithMediaFoundationTheActivationClassIsMade) {
    const RunResult probe = RunCommand(L"\"" + Env(L"QZ_ACTIVATION_PROBE") + L"\"", nullptr);
    EXPECT_EQ(probe.exitCode, 0u) << probe.out;
    EXPECT_TRUE(Contains(probe.out, "activation 0x00000000,")) << probe.out;
}

TEST_F(QzCapture, HelpDocumentsEverySetting) {
    const RunResult r = Qz(L"help");
    ASSERT_EQ(r.exitCode, 0u) << r.out;
    for (const char* name : {"exposure", "autoexposure", "aetarget", "monogain", "gains", "whitebalance", "gamma",
                             "contrast", "saturation", "mirror", "flip", "grey", "negative", "speed", "framerate",
                             "mode", "framespertrigger", "trigger", "paramset", "resolution", "camera", "serial",
                             "settle"})
        EXPECT_TRUE(Contains(r.out, name)) << name;
}

// ---- preview -------------------------------------------------------------

// The preview under a display: the window found from outside as a user sees
// it, its pictures read through the Video Renderer (--snapshot) and compared
// with the emulator's image model. The previews run on a desktop of the test
// program's own, which it looks at: the prefix's default desktop may have
// been started before a display was there.
const std::wstring& PreviewDesktop() {
    static const std::wstring name = L"qz-preview-tests-" + std::to_wstring(GetCurrentProcessId());
    static HDESK desktop = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    return desktop ? name : *new std::wstring();
}

class QzPreview : public QzCapture {
  protected:
    void SetUp() override {
        ASSERT_FALSE(PreviewDesktop().empty());
        HDESK desktop = OpenDesktopW(PreviewDesktop().c_str(), 0, FALSE, GENERIC_ALL);
        ASSERT_TRUE(desktop && SetThreadDesktop(desktop));
    }
};

constexpr wchar_t kPreviewClass[] = L"QZCapturePreview";
constexpr int kStatusLine = 100;
constexpr UINT kSnapshotMessage = WM_APP + 2;
constexpr wchar_t kPreviewFps[] = L"30";

struct TopWindowSearch {
    const wchar_t* className;
    const wchar_t* text;  // null: any
    HWND found;
};
BOOL CALLBACK TakeTopWindow(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<TopWindowSearch*>(param);
    wchar_t name[64] = {}, text[128] = {};
    GetClassNameW(hwnd, name, 64);
    if (!IsWindowVisible(hwnd) || std::wcscmp(name, search->className) != 0) return TRUE;
    if (search->text) {
        SendMessageTimeoutW(hwnd, WM_GETTEXT, 128, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 5000,
                            nullptr);
        if (std::wcscmp(text, search->text) != 0) return TRUE;
    }
    search->found = hwnd;
    return FALSE;
}
HWND WaitForTopWindow(const wchar_t* className, const wchar_t* text = nullptr) {
    for (int i = 0; i < 600; ++i) {
        TopWindowSearch search = {className, text, nullptr};
        EnumWindows(TakeTopWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found) return search.found;
        Sleep(50);
    }
    return nullptr;
}
std::wstring WindowText(HWND hwnd) {
    wchar_t text[512] = {};
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 5000,
                        nullptr);
    return text;
}
HWND Descendant(HWND root, int id) {
    for (HWND c = GetWindow(root, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        if (GetDlgCtrlID(c) == id) return c;
        if (HWND below = Descendant(c, id)) return below;
    }
    return nullptr;
}
// Polls until done() holds, at most 30 s.
template <class Condition>
bool Await(Condition done) {
    for (int i = 0; i < 600; ++i) {
        if (done()) return true;
        Sleep(50);
    }
    return false;
}

// The rate the status line shows, -1 before it shows one.
double StatusFps(const std::wstring& status) {
    const size_t at = status.find(L" fps");
    if (at == std::wstring::npos) return -1;
    size_t from = status.rfind(L' ', at - 1);
    from = from == std::wstring::npos ? 0 : from + 1;
    wchar_t* end = nullptr;
    const double v = std::wcstod(status.c_str() + from, &end);
    return end == status.c_str() + at ? v : -1;
}

// qzcapture preview running on a thread of the test.
class PreviewRun {
  public:
    PreviewRun(const std::wstring& args, const wchar_t* cameras) {
        thread_ = std::thread([this, args, cameras] {
            result_ = Qz(L"preview " + args, cameras, kPreviewFps, PreviewDesktop().c_str());
        });
    }
    ~PreviewRun() {
        if (thread_.joinable()) Finish();
    }
    // Closes the window, if it is still open, and waits for the program.
    const RunResult& Finish() {
        if (HWND w = Window(false)) PostMessageW(w, WM_CLOSE, 0, 0);
        thread_.join();
        return result_;
    }
    const RunResult& Wait() {
        thread_.join();
        return result_;
    }
    HWND Window(bool wait = true) {
        if (!window_ && wait) window_ = WaitForTopWindow(kPreviewClass);
        if (window_ && !IsWindow(window_)) window_ = nullptr;
        return window_;
    }

  private:
    std::thread thread_;
    RunResult result_;
    HWND window_ = nullptr;
};

std::wstring SnapshotPath(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    const std::wstring path = std::wstring(dir) + L"qzcapture-preview-" + name + L".bmp";
    DeleteFileW(path.c_str());
    return path;
}

// Asks the running preview for a picture of a frame made from now on.
bool Snapshot(HWND preview, const std::wstring& path, Bmp& bmp) {
    DeleteFileW(path.c_str());
    if (!PostMessageW(preview, kSnapshotMessage, 0, 0)) return false;
    return Await([&] { return ReadBmp(path, bmp); });
}

// Where in the picture it first differs from the expected one.
size_t FirstDifference(const std::vector<unsigned char>& got,
                       const std::vector<unsigned char>& expected) {
    if (got.size() != expected.size()) return 0;
    size_t i = 0;
    while (i < expected.size() && got[i] == expected[i]) ++i;
    return i;
}

struct KnownState {
    const wchar_t* camera;
    qz::emu::CameraKind kind;
    const char* model;
    const wchar_t* setup;  // qzcapture set arguments
    qz::emu::ImageSettings registers;
    const wchar_t* format;  // the full sensor
};
const KnownState kColour500 = {
    L"500D-C",
    qz::emu::CameraKind::k500DColor,
    "QZU3-500D-C",
    L"set paramset=defaults gamma=off contrast=off saturation=off mirror=off flip=off grey=off "
    L"negative=off "
    L"autoexposure=off exposure=1943 gains=21,16,22 paramset=save:A paramset=A",
    {1943, 21, 16, 22, 8},
    L"2592x1944"};
const KnownState kMono36 = {
    L"36D-M",
    qz::emu::CameraKind::k36DMono,
    "QZU2-36D-M",
    L"set paramset=defaults gamma=off contrast=off mirror=off flip=off negative=off "
    L"autoexposure=off exposure=479 monogain=30 paramset=save:A paramset=A",
    {479, 0, 0, 0, 30},
    L"752x480"};
const KnownState kColour36 = {L"36D-C",
                              qz::emu::CameraKind::k36DColor,
                              "QZU2-36D-C",
                              L"set paramset=defaults gamma=off contrast=off saturation=off "
                              L"mirror=off flip=off grey=off negative=off "
                              L"autoexposure=off exposure=479 gains=21,16,22 paramset=save:A "
                              L"mirror=on paramset=save:B mirror=off "
                              L"paramset=A",
                              {479, 21, 16, 22, 30},
                              L"752x480"};

TEST_F(QzPreview, ShowsTheLivePictureWithTheCamerasStatus) {
    for (const KnownState* c : {&kColour500, &kMono36}) {
        SCOPED_TRACE(c->model);
        const RunResult setup = Qz(c->setup, c->camera);
        ASSERT_EQ(setup.exitCode, 0u) << setup.out;
        // The rate the emulated camera runs at in these settings: the one
        // the emulator is set to, since the default frame-rate register is
        // at most the model's full-rate one and the defaults run the sensor
        // at its high speed level. (A rate another program measured before
        // is no measure of this run's: on a loaded machine it came out a
        // few per cent lower, in another window of time.)
        const auto& traits = qz::emu::TraitsOf(c->kind);
        ASSERT_LE(traits.defaultFrameRateValue, traits.fullRateFrameRateValue);
        const double rate = std::wcstod(kPreviewFps, nullptr);
        ASSERT_GT(rate, 0);
        const std::wstring snapshot = SnapshotPath(c->camera);
        PreviewRun run(L"--format " + std::wstring(c->format) + L" --seconds 10 --snapshot \"" +
                           snapshot + L"\"",
                       c->camera);
        HWND preview = run.Window();
        ASSERT_TRUE(preview) << run.Finish().out;
        // The renderer's window sits inside ours, beside the status line.
        HWND status = GetDlgItem(preview, kStatusLine);
        ASSERT_TRUE(status);
        RECT client = {};
        GetClientRect(preview, &client);
        MapWindowPoints(preview, nullptr, reinterpret_cast<POINT*>(&client), 2);
        int videos = 0;
        for (HWND child = GetWindow(preview, GW_CHILD); child;
             child = GetWindow(child, GW_HWNDNEXT)) {
            if (child == status || !IsWindowVisible(child)) continue;
            RECT r = {};
            GetWindowRect(child, &r);
            EXPECT_TRUE(r.left >= client.left && r.right <= client.right && r.top >= client.top &&
                        r.bottom <= client.bottom);
            EXPECT_GT(r.right - r.left, 100);
            ++videos;
        }
        EXPECT_EQ(1, videos);
        // Once a second the status line tells the camera and the rate it runs at.
        std::wstring line;
        EXPECT_TRUE(Await([&] {
            line = WindowText(status);
            return StatusFps(line) > 0;
        })) << std::string(line.begin(), line.end());
        const std::string shown(line.begin(), line.end());
        EXPECT_TRUE(Contains(shown, c->model)) << shown;
        EXPECT_NEAR(rate, StatusFps(line), rate / 10) << shown;
        EXPECT_TRUE(Contains(shown, (std::to_string(traits.sensorWidth) + " x " +
                                     std::to_string(traits.sensorHeight))
                                        .c_str()))
            << shown;

        // It closes by itself after the time given, with the picture it showed.
        const RunResult& r = run.Wait();
        EXPECT_EQ(r.exitCode, 0u) << r.out;
        Bmp bmp;
        ASSERT_TRUE(ReadBmp(snapshot, bmp)) << r.out;
        EXPECT_EQ(bmp.width, static_cast<int>(traits.sensorWidth));
        EXPECT_EQ(bmp.height, static_cast<int>(traits.sensorHeight));
        EXPECT_EQ(FirstDifference(bmp.pixels,
                                  ExpectedFrame(c->kind, c->registers, qz::emu::Scene::kRamp)),
                  bmp.pixels.size());
        DeleteFileW(snapshot.c_str());
    }
}

TEST_F(QzPreview, ChangesOnTheImagePageAndSetsFromTheBarShowAtOnce) {
    const KnownState& c = kColour36;
    const RunResult setup = Qz(c.setup, c.camera);
    ASSERT_EQ(setup.exitCode, 0u) << setup.out;
    const std::wstring snapshot = SnapshotPath(L"props");
    PreviewRun run(
        L"--format " + std::wstring(c.format) + L" --props --snapshot \"" + snapshot + L"\"",
        c.camera);
    HWND preview = run.Window();
    ASSERT_TRUE(preview) << run.Finish().out;
    HWND frame = WaitForTopWindow(L"#32770", L"\u76f8\u673a\u8bbe\u7f6e");
    ASSERT_TRUE(frame);
    // Owned by the preview, beside it, not over it.
    EXPECT_TRUE(Await([&] { return GetWindow(frame, GW_OWNER) == preview; }));
    RECT p = {}, f = {};
    EXPECT_TRUE(Await([&] {
        GetWindowRect(preview, &p);
        GetWindowRect(frame, &f);
        return f.left >= p.right - 1;
    })) << f.left
        << " " << p.right;
    HWND page = Descendant(frame, 102);
    ASSERT_TRUE(page);
    HWND bar = GetDlgItem(frame, 101);
    ASSERT_TRUE(bar);

    Bmp bmp;
    ASSERT_TRUE(Snapshot(preview, snapshot, bmp));
    EXPECT_EQ(
        FirstDifference(bmp.pixels, ExpectedFrame(c.kind, c.registers, qz::emu::Scene::kRamp)),
        bmp.pixels.size());

    struct Change {
        const char* what;
        int control;   // a check box clicked, or the gamma slider moved
        int position;  // for the slider
        u32 effects;   // what the picture shows afterwards
        float gamma;
    };
    const Change changes[] = {
        {"mirror", 1021, 0, EFFECT_MIRROR, 1.0f},
        {"negative", 1024, 0, EFFECT_MIRROR | EFFECT_NEGATIVE, 1.0f},
        {"gamma 2.0", 1014, 20, EFFECT_MIRROR | EFFECT_NEGATIVE | EFFECT_GAMMA, 2.0f},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        HWND control = GetDlgItem(page, change.control);
        ASSERT_TRUE(control);
        if (change.position) {
            SendMessageW(control, 0x0405 /* TBM_SETPOS */, TRUE, change.position);
            SendMessageW(page, WM_HSCROLL, MAKEWPARAM(5 /* TB_THUMBTRACK */, change.position),
                         reinterpret_cast<LPARAM>(control));
        } else {
            SendMessageW(control, BM_CLICK, 0, 0);
        }
        ASSERT_TRUE(Snapshot(preview, snapshot, bmp));
        EXPECT_EQ(
            FirstDifference(bmp.pixels, ExpectedFrame(c.kind, c.registers, qz::emu::Scene::kRamp,
                                                      change.effects, change.gamma)),
            bmp.pixels.size());
    }
    // Set B, saved with the mirror alone, loaded from the bar.
    SendMessageW(GetDlgItem(bar, 1002), BM_CLICK, 0, 0);
    ASSERT_TRUE(Snapshot(preview, snapshot, bmp));
    EXPECT_EQ(FirstDifference(bmp.pixels, ExpectedFrame(c.kind, c.registers, qz::emu::Scene::kRamp,
                                                        EFFECT_MIRROR)),
              bmp.pixels.size());

    // Closing the preview closes the frame and ends the program.
    const RunResult& r = run.Finish();
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_FALSE(IsWindow(frame));
    DeleteFileW(snapshot.c_str());
}

bool StatusShows(HWND status, const char* what) {
    const std::wstring text = WindowText(status);
    return Contains(std::string(text.begin(), text.end()), what);
}

// The camera list of the device page in the preview's pin frame, once shown.
HWND AwaitCameraList() {
    HWND list = nullptr;
    Await([&] {
        TopWindowSearch search = {L"#32770", nullptr, nullptr};
        EnumWindows(TakeTopWindow, reinterpret_cast<LPARAM>(&search));
        list = search.found ? Descendant(search.found, 1039) : nullptr;
        return list != nullptr;
    });
    return list;
}

// Chooses the item of the camera list as a user does.
void PickCamera(HWND list, int item) {
    SendMessageW(list, CB_SETCURSEL, item, 0);
    SendMessageW(GetParent(list), WM_COMMAND, MAKEWPARAM(1039, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
}

// Puts the camera (the one `select` picks) into a resolution preset, which
// it keeps beside its parameter sets; a preset it is in already is not asked
// for again, since the camera refuses that.
void UsePreset(const wchar_t* select, const wchar_t* cameras, int preset) {
    const RunResult now = Qz(L"get " + std::wstring(select) + L"resolution", cameras);
    ASSERT_EQ(now.exitCode, 0u) << now.out;
    const std::string line = "resolution=preset " + std::to_string(preset);
    if (Contains(now.out, (line + "\n").c_str()) || Contains(now.out, (line + "\r").c_str()))
        return;
    const RunResult set =
        Qz(L"set " + std::wstring(select) + L"resolution=" + std::to_wstring(preset), cameras);
    ASSERT_EQ(set.exitCode, 0u) << set.out;
}

TEST_F(QzPreview, ACameraSwitchOnTheDevicePageShowsTheOtherCamera) {
    const wchar_t* cameras = L"500D-C,36D-M";
    for (const wchar_t* setup :
         {L"set paramset=defaults gamma=off contrast=off saturation=off mirror=off flip=off "
          L"grey=off negative=off "
          L"autoexposure=off exposure=1943 gains=21,16,22 paramset=save:A paramset=A",
          L"set --camera 1 paramset=defaults gamma=off contrast=off mirror=off flip=off "
          L"negative=off "
          L"autoexposure=off exposure=479 monogain=30 paramset=save:A paramset=A"}) {
        const RunResult r = Qz(setup, cameras);
        ASSERT_EQ(r.exitCode, 0u) << r.out;
    }
    // The second camera in its full sensor, whatever an earlier run left.
    UsePreset(L"--camera 1 ", cameras, 0);
    const std::wstring snapshot = SnapshotPath(L"switch");
    PreviewRun run(L"--format 2592x1944 --pin-props --snapshot \"" + snapshot + L"\"", cameras);
    HWND preview = run.Window();
    ASSERT_TRUE(preview) << run.Finish().out;
    HWND status = GetDlgItem(preview, kStatusLine);
    ASSERT_TRUE(Await([&] { return StatusShows(status, "2592 x 1944"); }));
    HWND list = AwaitCameraList();
    ASSERT_TRUE(list);
    ASSERT_EQ(2, SendMessageW(list, CB_GETCOUNT, 0, 0));
    // The user picks the second camera.
    PickCamera(list, 1);
    std::string line;
    EXPECT_TRUE(Await([&] {
        const std::wstring text = WindowText(status);
        line.assign(text.begin(), text.end());
        return Contains(line, "QZU2-36D-M") && Contains(line, "752 x 480");
    })) << line;
    Bmp bmp;
    ASSERT_TRUE(Snapshot(preview, snapshot, bmp));
    EXPECT_EQ(bmp.width, 752);
    EXPECT_EQ(bmp.height, 480);
    EXPECT_EQ(FirstDifference(bmp.pixels, ExpectedFrame(qz::emu::CameraKind::k36DMono,
                                                        kMono36.registers, qz::emu::Scene::kRamp)),
              bmp.pixels.size());
    const RunResult& r = run.Finish();
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    DeleteFileW(snapshot.c_str());
}

// From the small camera to the large one, whose frames the renderer's
// buffers of the small one cannot hold, and back.
TEST_F(QzPreview, ASwitchToTheLargerCameraAndBackShowsEachAtItsSize) {
    const wchar_t* cameras = L"500D-C,36D-M";
    for (const std::wstring& setup :
         {std::wstring(kColour500.setup), L"set --camera 1 " + std::wstring(kMono36.setup + 4)}) {
        const RunResult r = Qz(setup, cameras);
        ASSERT_EQ(r.exitCode, 0u) << r.out;
    }
    // Each camera opens in its full sensor.
    UsePreset(L"", cameras, 0);
    UsePreset(L"--camera 1 ", cameras, 0);
    const std::wstring snapshot = SnapshotPath(L"grow");
    PreviewRun run(L"--camera 1 --format 752x480 --pin-props --snapshot \"" + snapshot + L"\"",
                   cameras);
    HWND preview = run.Window();
    ASSERT_TRUE(preview) << run.Finish().out;
    HWND status = GetDlgItem(preview, kStatusLine);
    ASSERT_TRUE(Await([&] { return StatusShows(status, "752 x 480"); }));
    HWND list = AwaitCameraList();
    ASSERT_TRUE(list);
    ASSERT_EQ(2, SendMessageW(list, CB_GETCOUNT, 0, 0));
    struct Switch {
        int item;  // in the device page's list
        const char* model;
        qz::emu::CameraKind kind;
        const qz::emu::ImageSettings* registers;
        int width, height;
    };
    const Switch switches[] = {
        {0, "QZU3-500D-C", qz::emu::CameraKind::k500DColor, &kColour500.registers, 2592, 1944},
        {1, "QZU2-36D-M", qz::emu::CameraKind::k36DMono, &kMono36.registers, 752, 480},
    };
    for (const Switch& to : switches) {
        SCOPED_TRACE(to.model);
        PickCamera(list, to.item);
        const std::string size = std::to_string(to.width) + " x " + std::to_string(to.height);
        std::string line;
        EXPECT_TRUE(Await([&] {
            const std::wstring text = WindowText(status);
            line.assign(text.begin(), text.end());
            return Contains(line, to.model) && Contains(line, size.c_str());
        })) << line;
        Bmp bmp;
        ASSERT_TRUE(Snapshot(preview, snapshot, bmp));
        EXPECT_EQ(bmp.width, to.width);
        EXPECT_EQ(bmp.height, to.height);
        EXPECT_EQ(FirstDifference(bmp.pixels,
                                  ExpectedFrame(to.kind, *to.registers, qz::emu::Scene::kRamp)),
                  bmp.pixels.size());
    }
    const RunResult& r = run.Finish();
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    DeleteFileW(snapshot.c_str());
}

// The resolution page applies on OK or Apply, which Wine's property frame
// never calls: the preview's graph and what the preview hands the pin's pages
// run here, with the module loaded into this program, and the page is applied
// as a frame that applies does.
constexpr CLSID kResolutionPage = {
    0x202b9c7a, 0xe77a, 0x401b, {0xb7, 0x2f, 0xe3, 0x22, 0x47, 0x94, 0x4c, 0x36}};
constexpr int kPresetList = 1045;

class NoSite : public IPropertyPageSite {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = riid == IID_IUnknown || riid == IID_IPropertyPageSite ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP OnStatusChange(DWORD) override { return S_OK; }
    STDMETHODIMP GetLocaleID(LCID* locale) override {
        if (!locale) return E_POINTER;
        *locale = LOCALE_USER_DEFAULT;
        return S_OK;
    }
    STDMETHODIMP GetPageContainer(IUnknown** container) override {
        if (container) *container = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP TranslateAccelerator(MSG*) override { return E_NOTIMPL; }
};

// Serves the windows of this thread while waiting for the condition.
template <class Condition>
bool Pump(Condition done) {
    for (int i = 0; i < 3000; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) return true;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return false;
}

TEST_F(QzPreview, APresetFromTheResolutionPageShowsAtItsSizeBothWays) {
    const KnownState& c = kColour500;
    const RunResult setup = Qz(c.setup, c.camera);
    ASSERT_EQ(setup.exitCode, 0u) << setup.out;
    UsePreset(L"", c.camera, 7);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ScopedEnv cameras(L"QZ_EMULATED_CAMERAS", c.camera);
    ScopedEnv fps(L"QZ_EMULATED_FPS", kPreviewFps);
    std::wstring path = Env(L"QZ_DLL");
    std::replace(path.begin(), path.end(), L'/', L'\\');
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_TRUE(module) << GetLastError();
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();
    auto getClassObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    auto canUnloadNow = reinterpret_cast<CanUnloadNow>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_TRUE(getClassObject && canUnloadNow);
    {
        ComPtr<IClassFactory> filterFactory, pageFactory;
        ASSERT_EQ(S_OK, getClassObject(CLSID_QZUSBCameraFilter, IID_IClassFactory,
                                       filterFactory.PutVoid()));
        ASSERT_EQ(S_OK, getClassObject(kResolutionPage, IID_IClassFactory, pageFactory.PutVoid()));
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(S_OK, filterFactory->CreateInstance(nullptr, IID_IBaseFilter, filter.PutVoid()));
        ComPtr<IEnumPins> pins;
        ComPtr<IPin> pin;
        ASSERT_EQ(S_OK, filter->EnumPins(pins.Put()));
        ASSERT_EQ(S_OK, pins->Next(1, pin.Put(), nullptr));

        HWND host = CreateWindowExW(0, L"Static", L"preview", WS_POPUP | WS_VISIBLE, 0, 0, 1000,
                                    700, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(host);
        PreviewGraph graph;
        std::wstring error;
        ASSERT_EQ(S_OK, graph.Build(filter.Get(), host, error))
            << std::string(error.begin(), error.end());
        ASSERT_TRUE(SUCCEEDED(graph.Run()));
        graph.Place(RECT{0, 0, 640, 480});
        PinPagesObject* object = PinPagesObject::Create(
            pin.Get(),
            [&](const std::function<HRESULT()>& change) { return graph.ChangeSource(change); });
        ASSERT_TRUE(object);

        ComPtr<IPropertyPage> page;
        ASSERT_EQ(S_OK, pageFactory->CreateInstance(nullptr, IID_IPropertyPage, page.PutVoid()));
        NoSite site;
        ASSERT_EQ(S_OK, page->SetPageSite(&site));
        IUnknown* objects[] = {static_cast<ICameraResolutionFunction*>(object)};
        ASSERT_EQ(S_OK, page->SetObjects(1, objects));
        RECT area = {640, 0, 1000, 700};
        ASSERT_EQ(S_OK, page->Activate(host, &area, FALSE));
        HWND dialog = FindWindowExW(host, nullptr, L"#32770", nullptr);
        ASSERT_TRUE(dialog);
        HWND list = GetDlgItem(dialog, kPresetList);
        ASSERT_TRUE(list);

        struct Step {
            int preset;  // in the 5-megapixel camera's list
            qz::emu::FrameGeometry window;
        };
        // The preview starts in the camera's small window; the full sensor's
        // frames outgrow the renderer's buffers of it.
        const Step steps[] = {
            {-1, {970, 732, 640, 480, false}},
            {0, {0, 0, 2592, 1944, false}},
            {7, {970, 732, 640, 480, false}},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.preset);
            if (step.preset >= 0) {
                SendMessageW(list, CB_SETCURSEL, step.preset, 0);
                SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(kPresetList, CBN_SELCHANGE),
                             reinterpret_cast<LPARAM>(list));
                ASSERT_EQ(S_OK, page->Apply());
            }
            const VideoSize wanted = {static_cast<int>(step.window.width),
                                      static_cast<int>(step.window.height)};
            EXPECT_TRUE(Pump([&] { return graph.RendererSize() == wanted; }));
            VideoSize size;
            std::vector<unsigned char> pixels;
            ASSERT_EQ(S_OK, graph.CurrentImage(size, pixels));
            EXPECT_EQ(wanted, size);
            EXPECT_EQ(FirstDifference(pixels, ExpectedWindow(c.kind, c.registers,
                                                             qz::emu::Scene::kRamp, step.window)),
                      pixels.size());
        }

        page->Deactivate();
        page->SetObjects(0, nullptr);
        page->SetPageSite(nullptr);
        page.Reset();
        object->Release();
        graph.Release();
        DestroyWindow(host);
    }
    // The module goes, writing the stored settings before the suite puts
    // back the ones it found.
    EXPECT_EQ(S_OK, canUnloadNow());
    if (canUnloadNow() == S_OK) FreeLibrary(module);
    CoUninitialize();
}

TEST_F(QzPreview, WithoutCameraTheWindowSaysSo) {
    PreviewRun run(L"--seconds 3", L"");
    HWND preview = run.Window();
    ASSERT_TRUE(preview) << run.Finish().out;
    EXPECT_EQ(L"no camera", WindowText(GetDlgItem(preview, kStatusLine)));
    EXPECT_EQ(L"QZ USB Camera - no camera", WindowText(preview));
    const RunResult& r = run.Wait();
    EXPECT_EQ(r.exitCode, 3u) << r.out;
    EXPECT_TRUE(Contains(r.out, "no QZ camera is plugged in")) << r.out;
}

}  // namespace
