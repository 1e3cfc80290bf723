// The auto-reset event: one signal releases one wait, a signal given before
// the wait is kept, Reset drops it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device/acquisition/auto_event.h"

namespace {

TEST(AutoResetEvent, SignalIsConsumedByOneWait) {
    CAutoResetEvent event;
    EXPECT_FALSE(event.TryWait());
    EXPECT_FALSE(event.WaitFor(0));
    event.Set();
    event.Set();  // not counted: still one signal
    EXPECT_TRUE(event.TryWait());
    EXPECT_FALSE(event.TryWait());
    event.Set();
    EXPECT_TRUE(event.WaitFor(0));
    EXPECT_FALSE(event.WaitFor(-5));
}

TEST(AutoResetEvent, ResetDropsTheSignal) {
    CAutoResetEvent event(true);
    event.Reset();
    EXPECT_FALSE(event.TryWait());
    CAutoResetEvent signalled(true);
    EXPECT_TRUE(signalled.TryWait());
}

TEST(AutoResetEvent, EachSetReleasesOneWaiter) {
    CAutoResetEvent event;
    CAutoResetEvent done;
    std::atomic<int> released{0};
    constexpr int kWaiters = 3;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            event.Wait();
            ++released;
            done.Set();
        });
    for (int i = 1; i <= kWaiters; ++i) {
        event.Set();
        done.Wait();  // one waiter went through
        EXPECT_EQ(released.load(), i);
    }
    for (auto& t : waiters) t.join();
    EXPECT_FALSE(event.TryWait());
}

TEST(AutoResetEvent, SignalBeforeWaitIsKept) {
    CAutoResetEvent event;
    event.Set();
    std::thread waiter([&] { event.Wait(); });
    waiter.join();
    EXPECT_FALSE(event.TryWait());
}

}  // namespace
