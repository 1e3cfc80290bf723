#pragma once
// Writes changed parameter stores back to their keys soon after a change, so
// a host process that is killed loses next to nothing. A burst of changes (a
// slider being dragged, automatic exposure every few frames) becomes one
// write of each store per delay, never a write per change.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "settings/qz_types.h"

class CParameterStore;

class CStoreWriter {
  public:
    // A change reaches the key at most this long after it was made.
    static constexpr std::chrono::milliseconds kDefaultDelay{500};

    explicit CStoreWriter(std::chrono::milliseconds delay = kDefaultDelay);
    // Stops the thread, writing what is still scheduled.
    ~CStoreWriter();
    CStoreWriter(const CStoreWriter&) = delete;
    CStoreWriter& operator=(const CStoreWriter&) = delete;

    // `store` has a change its key does not hold yet: it is written back
    // within the delay of the first change not yet written. Starts the
    // writer's thread when it is not running. Any thread.
    void Schedule(CParameterStore* store);

    // Writes every scheduled store now and ends the thread (joined here). A
    // later Schedule starts it again. Not from the writer's own thread.
    void Stop();

    bool Running();
    // Write-backs done so far (each is one store's five values).
    u64 Writes();
    // Waits until `count` write-backs have been done in all, at most `bound`.
    bool AwaitWrites(u64 count, std::chrono::milliseconds bound);

  private:
    void Run();
    void WriteAll(std::vector<CParameterStore*>& stores);

    const std::chrono::milliseconds delay_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::vector<CParameterStore*> pending_;
    std::chrono::steady_clock::time_point due_{};
    bool stopping_ = false;
    u64 writes_ = 0;
    std::thread thread_;  // owned here: started by Schedule, joined by Stop
};
