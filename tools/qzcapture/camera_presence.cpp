#include "camera_presence.h"

#include <windows.h>

namespace {

std::wstring Devices(const std::vector<QzUsbDevice>& list, bool (*pick)(const QzUsbDevice&)) {
    std::wstring ids;
    for (const QzUsbDevice& d : list) {
        if (!pick(d)) continue;
        if (!ids.empty()) ids += L", ";
        ids += d.hardwareId;
    }
    return ids;
}

}  // namespace

NoCameraDiagnosis DiagnoseNoCamera(IUsbDeviceList& devices, const std::wstring& inf) {
    const std::vector<QzUsbDevice> found = devices.QzDevices();
    NoCameraDiagnosis d;
    if (found.empty()) {
        d.exitCode = kExitNotPluggedIn;
        d.message =
            L"no camera attached: no QZ camera is plugged in (USB\\VID_515A&PID_500C or "
            L"USB\\VID_515A&PID_0036)";
        return d;
    }
    const std::wstring unbound = Devices(found, [](const QzUsbDevice& x) { return !x.winusb; });
    const std::wstring noInterface =
        Devices(found, [](const QzUsbDevice& x) { return x.winusb && !x.ourInterface; });
    if (!unbound.empty() || !noInterface.empty()) {
        d.exitCode = kExitNotBound;
        d.message = !unbound.empty()
                        ? L"no camera attached: a QZ camera is plugged in (" + unbound +
                              L") but not bound to the WinUSB driver"
                        : L"no camera attached: a QZ camera is bound to WinUSB (" + noInterface +
                              L") but has not the device interface of the QZ driver package";
        d.message +=
            L"; install the driver package as an administrator:\n  pnputil /add-driver \"" + inf +
            L"\" /install";
        return d;
    }
    d.exitCode = kExitInUse;
    d.message = L"no camera attached: the QZ camera (" +
                Devices(found, [](const QzUsbDevice&) { return true; }) +
                L") is bound but cannot be opened: it is in use by another program; close that "
                L"program and try again";
    return d;
}

std::wstring DriverPackagePath() {
    wchar_t self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n < MAX_PATH ? n : 0);
    const size_t slash = path.find_last_of(L'\\');
    if (slash != std::wstring::npos) {
        path = path.substr(0, slash + 1) + L"driver\\qzcamera.inf";
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return path;
    }
    return L"qzcamera.inf";
}
