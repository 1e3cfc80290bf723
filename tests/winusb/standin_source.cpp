#include "standin_source.h"

#include <windows.h>

#include <vector>

namespace qzstandin {

namespace {

template <class Fn>
Fn Lookup(HMODULE module, const char* name) {
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                  : nullptr;
}

std::vector<QzStandInInterface> List() {
    const Exports& e = StandIn();
    if (!e.list) return {};
    std::vector<QzStandInInterface> entries(256);
    const u32 n = e.list(entries.data(), static_cast<u32>(entries.size()));
    entries.resize(n < entries.size() ? n : entries.size());
    return entries;
}

}  // namespace

const Exports& StandIn() {
    static const Exports exports = [] {
        Exports e;
        HMODULE m = GetModuleHandleW(L"winusb.dll");
        e.attach = Lookup<QzStandInAttachFn>(m, "QzStandIn_Attach");
        e.detach = Lookup<QzStandInDetachFn>(m, "QzStandIn_Detach");
        e.list = Lookup<QzStandInListFn>(m, "QzStandIn_List");
        e.handles = Lookup<QzStandInHandlesFn>(m, "QzStandIn_Handles");
        e.haltImageEndpoint =
            Lookup<QzStandInHaltImageEndpointFn>(m, "QzStandIn_HaltImageEndpoint");
        e.uncancellableControls =
            Lookup<QzStandInUncancellableControlsFn>(m, "QzStandIn_UncancellableControls");
        return e;
    }();
    return exports;
}

u32 StandInInterfaceSource::Count() {
    const size_t n = List().size();
    return static_cast<u32>(n > 255 ? 255 : n);
}

u32 StandInInterfaceSource::Describe(u32 n, WinUsbInterface* out) {
    const std::vector<QzStandInInterface> entries = List();
    if (n >= entries.size()) return kUsbErrorNoMoreItems;
    const QzStandInInterface& e = entries[n];
    out->path = e.path;
    out->driverName = e.name;
    out->usbAddress = e.address;
    return kUsbOk;
}

std::unique_ptr<IUsbBackend> CreateStandInBackend() {
    return CreateWinUsbBackend(std::make_unique<StandInInterfaceSource>());
}

}  // namespace qzstandin
