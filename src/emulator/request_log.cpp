// The camera's log of the control requests and resets it received.
#include <algorithm>
#include <cstring>

#include "emulator/emulator_internal.h"

namespace qz::emu {

LoggedRequest& EmulatedCamera::Impl::NewLogEntry() {
    size_t slot;
    if (logCount < log.size()) {
        slot = (logStart + logCount) % log.size();
        ++logCount;
    } else {
        slot = logStart;
        logStart = (logStart + 1) % log.size();
    }
    LoggedRequest& e = log[slot];
    e = LoggedRequest{};
    e.time = Clock::now();
    return e;
}

void EmulatedCamera::Impl::LogControl(const UsbSetupPacket& setup, const u8* data, bool accepted) {
    LoggedRequest& e = NewLogEntry();
    e.kind = LoggedRequest::Kind::Control;
    e.requestType = setup.requestType;
    e.request = setup.request;
    e.value = setup.value;
    e.index = setup.index;
    e.length = setup.length;
    e.accepted = accepted;
    if (data) std::memcpy(e.data.data(), data, std::min<size_t>(setup.length, e.data.size()));
}

std::vector<LoggedRequest> EmulatedCamera::RequestLog() const {
    std::lock_guard<std::mutex> g(impl_->m);
    std::vector<LoggedRequest> out;
    out.reserve(impl_->logCount);
    for (size_t i = 0; i < impl_->logCount; ++i) {
        out.push_back(impl_->log[(impl_->logStart + i) % impl_->log.size()]);
    }
    return out;
}

std::vector<LoggedRequest> EmulatedCamera::RequestsWithCode(u8 code) const {
    std::vector<LoggedRequest> all = RequestLog();
    std::vector<LoggedRequest> out;
    for (const LoggedRequest& e : all) {
        if (e.kind == LoggedRequest::Kind::Control && e.request == code) out.push_back(e);
    }
    return out;
}

size_t EmulatedCamera::CountRequests(u8 code) const { return RequestsWithCode(code).size(); }

size_t EmulatedCamera::CountResets() const {
    std::vector<LoggedRequest> all = RequestLog();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const LoggedRequest& e) {
        return e.kind == LoggedRequest::Kind::Reset;
    }));
}

void EmulatedCamera::ClearRequestLog() {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->logStart = impl_->logCount = 0;
}

}  // namespace qz::emu
