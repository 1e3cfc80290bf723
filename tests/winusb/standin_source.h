#pragma once
// The test programs' side of the stand-in winusb.dll: its test exports and
// the WinUSB backend's list of device interfaces taken from it.
#include <memory>

#include "device/usb/winusb/winusb_backend.h"
#include "standin/standin_api.h"

namespace qzstandin {

struct Exports {
    QzStandInAttachFn attach = nullptr;
    QzStandInDetachFn detach = nullptr;
    QzStandInListFn list = nullptr;
    QzStandInHandlesFn handles = nullptr;
    QzStandInHaltImageEndpointFn haltImageEndpoint = nullptr;
    QzStandInUncancellableControlsFn uncancellableControls = nullptr;
    bool Complete() const {
        return attach && detach && list && handles && haltImageEndpoint && uncancellableControls;
    }
};

// The test exports of the winusb.dll this process has loaded; all null when
// it is not the stand-in.
const Exports& StandIn();

// The present interfaces as the stand-in lists them.
class StandInInterfaceSource final : public IWinUsbInterfaceSource {
  public:
    u32 Count() override;
    u32 Describe(u32 n, WinUsbInterface* out) override;
};

// The product's WinUSB backend over the stand-in's devices.
std::unique_ptr<IUsbBackend> CreateStandInBackend();

}  // namespace qzstandin
