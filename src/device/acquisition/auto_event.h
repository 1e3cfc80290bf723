#pragma once
// An auto-reset event: Set() lets exactly one waiter through (or the next
// one to arrive) and the event falls back to not signalled as it releases it.
#include <chrono>
#include <condition_variable>
#include <mutex>

class CAutoResetEvent {
  public:
    explicit CAutoResetEvent(bool initiallySignalled = false) : signalled_(initiallySignalled) {}
    CAutoResetEvent(const CAutoResetEvent&) = delete;
    CAutoResetEvent& operator=(const CAutoResetEvent&) = delete;

    // Signals the event; a waiter (present or future) consumes the signal.
    void Set() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            signalled_ = true;
        }
        changed_.notify_one();
    }

    // Back to not signalled without releasing anybody.
    void Reset() {
        std::lock_guard<std::mutex> guard(mutex_);
        signalled_ = false;
    }

    // Waits without limit and consumes the signal.
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return signalled_; });
        signalled_ = false;
    }

    // Waits at most the given time; true when the signal was consumed.
    bool WaitFor(int milliseconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds),
                               [this] { return signalled_; }))
            return false;
        signalled_ = false;
        return true;
    }

    // Tests the event without waiting; a signal found is consumed.
    bool TryWait() {
        std::lock_guard<std::mutex> guard(mutex_);
        const bool was = signalled_;
        signalled_ = false;
        return was;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_;
};
