// Faults a test can inject: failed, hung and short control requests, bulk
// reads that time out, stray and lost reads, and unplugging the camera
// (at once or after a number of frames, for a time).
#include <chrono>
#include <mutex>

#include "emulator/emulator_internal.h"

namespace qz::emu {

void EmulatedCamera::Impl::GoAway() {
    plugged = false;
    ++epoch;
    DropFrame();
    strayRemaining = 0;
    cv.notify_all();
}

void EmulatedCamera::Impl::ComeBack() {
    plugged = true;
    streamNext = Clock::now();
    cv.notify_all();
}

// A frame was sent: the scheduled unplug may be due.
void EmulatedCamera::Impl::FrameSent() {
    if (unplugSteps.empty() || !plugged) return;
    if (framesCompleted - unplugFrom < unplugSteps.front().afterFrames) return;
    replugAt = Clock::now() + std::chrono::milliseconds(unplugSteps.front().forMs);
    replugDue = true;
    unplugSteps.erase(unplugSteps.begin());
    GoAway();
}

// A host reaches for the camera: a scheduled replug that is due happens.
void EmulatedCamera::Impl::Tick() {
    if (!replugDue || Clock::now() < replugAt) return;
    replugDue = false;
    unplugFrom = framesCompleted;
    ComeBack();
}

void EmulatedCamera::FailControlRequests(u32 count, int code) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->failCount = count;
    impl_->failCode = code;
}

void EmulatedCamera::HangControlRequests(u32 count) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->hangCount = count;
}

void EmulatedCamera::ShortenControlReplies(u32 count, u32 bytes, int code) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->shortCount = count;
    impl_->shortBytes = bytes;
    impl_->shortCode = code;
}

void EmulatedCamera::SetBulkTimeouts(u32 count) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->timeoutCount = count;
    impl_->cv.notify_all();
}

void EmulatedCamera::ClearBulkTimeouts() { SetBulkTimeouts(0); }

void EmulatedCamera::InjectStrayRead(u32 bytes) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->strayPending = bytes;
    impl_->cv.notify_all();
}

void EmulatedCamera::DropNextRead() {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->dropNext = true;
}

void EmulatedCamera::Unplug() {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->GoAway();
}

void EmulatedCamera::Replug() {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->replugDue = false;
    impl_->ComeBack();
}

bool EmulatedCamera::IsPlugged() const {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->Tick();
    return impl_->plugged;
}

void EmulatedCamera::ScheduleUnplug(u64 afterFrames, u32 forMs) {
    std::lock_guard<std::mutex> g(impl_->m);
    if (impl_->unplugSteps.empty() && !impl_->replugDue) impl_->unplugFrom = impl_->framesCompleted;
    impl_->unplugSteps.push_back(UnplugStep{afterFrames, forMs});
}

}  // namespace qz::emu
