// The QZ cameras on the USB bus as SetupAPI lists them: every present device
// of the USB enumerator with one of the cameras' hardware ids, its function
// driver (the "Service" property), and whether one of the present device
// interfaces of the camera driver's class belongs to it.
#include <windows.h>
#include <setupapi.h>

#include <cwchar>
#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "camera_presence.h"
#include "device/usb/usb_ids.h"

namespace {

// The device interface class that the driver package gives the cameras.
const GUID kCameraInterfaceClass = {
    0x034C71AF, 0x50E8, 0x46F6, {0xA1, 0xB0, 0xD2, 0x05, 0x79, 0x40, 0x26, 0xDC}};

constexpr u16 kProductIds[] = {kProductId500D, kProductId36D};

std::wstring Upper(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

std::wstring InstanceId(HDEVINFO set, SP_DEVINFO_DATA* device) {
    wchar_t id[512] = {};
    if (!SetupDiGetDeviceInstanceIdW(set, device, id, 512, nullptr)) return L"";
    return Upper(id);
}

// A string or multi-string property; a multi-string's strings one by one.
std::vector<std::wstring> Strings(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    std::vector<std::wstring> out;
    std::vector<BYTE> buffer(2048);
    DWORD type = 0, size = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, buffer.data(),
                                           static_cast<DWORD>(buffer.size() - 4), &size))
        return out;
    buffer.resize(size + 4, 0);  // ends in two wide zeros whatever the property held
    const wchar_t* at = reinterpret_cast<const wchar_t*>(buffer.data());
    const wchar_t* end = at + size / sizeof(wchar_t);
    while (at < end && *at) {
        out.emplace_back(at);
        if (type != REG_MULTI_SZ) break;
        at += out.back().size() + 1;
    }
    return out;
}

// The instance ids of the devices that have a present interface of the class.
std::set<std::wstring> DevicesWithInterface() {
    std::set<std::wstring> ids;
    HDEVINFO set = SetupDiGetClassDevsW(&kCameraInterfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return ids;
    for (DWORD i = 0; i < 256; ++i) {
        SP_DEVICE_INTERFACE_DATA iface = {};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kCameraInterfaceClass, i, &iface)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
            continue;
        }
        // The device the interface belongs to comes with the interface's
        // details, which take a buffer of the size asked for first.
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<BYTE> buffer(needed);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, &device))
            continue;
        ids.insert(InstanceId(set, &device));
    }
    SetupDiDestroyDeviceInfoList(set);
    return ids;
}

// The camera's hardware id ("USB\VID_515A&PID_500C") when one of the device's
// ids is of a QZ camera, else empty.
std::wstring CameraHardwareId(const std::vector<std::wstring>& ids) {
    for (u16 product : kProductIds) {
        wchar_t wanted[32];
        std::swprintf(wanted, 32, L"USB\\VID_%04X&PID_%04X", kCameraVendorId, product);
        for (const std::wstring& id : ids) {
            const std::wstring upper = Upper(id);
            const size_t n = std::wcslen(wanted);
            if (upper.compare(0, n, wanted) == 0 && (upper.size() == n || upper[n] == L'&'))
                return wanted;
        }
    }
    return L"";
}

class CSetupApiDeviceList final : public IUsbDeviceList {
  public:
    std::vector<QzUsbDevice> QzDevices() override {
        std::vector<QzUsbDevice> found;
        HDEVINFO set =
            SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE) return found;
        const std::set<std::wstring> withInterface = DevicesWithInterface();
        for (DWORD i = 0; i < 4096; ++i) {
            SP_DEVINFO_DATA device = {};
            device.cbSize = sizeof device;
            if (!SetupDiEnumDeviceInfo(set, i, &device)) {
                if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
                continue;
            }
            QzUsbDevice camera;
            camera.hardwareId = CameraHardwareId(Strings(set, &device, SPDRP_HARDWAREID));
            if (camera.hardwareId.empty()) continue;
            const std::vector<std::wstring> service = Strings(set, &device, SPDRP_SERVICE);
            camera.winusb = !service.empty() && _wcsicmp(service[0].c_str(), L"WinUSB") == 0;
            camera.ourInterface = withInterface.count(InstanceId(set, &device)) != 0;
            found.push_back(camera);
        }
        SetupDiDestroyDeviceInfoList(set);
        return found;
    }
};

}  // namespace

std::unique_ptr<IUsbDeviceList> SystemUsbDeviceList() {
    return std::make_unique<CSetupApiDeviceList>();
}
