// Delayed write-back of changed parameter stores.
#include "settings/store_writer.h"

#include <algorithm>

#include "settings/parameter_store.h"

CStoreWriter::CStoreWriter(std::chrono::milliseconds delay) : delay_(delay) {}

CStoreWriter::~CStoreWriter() { Stop(); }

void CStoreWriter::Schedule(CParameterStore* store) {
    if (store == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!stopping_) {
            if (std::find(pending_.begin(), pending_.end(), store) != pending_.end()) return;
            if (pending_.empty()) due_ = std::chrono::steady_clock::now() + delay_;
            pending_.push_back(store);
            if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
            wake_.notify_all();
            return;
        }
    }
    // The thread is ending right now: write on the caller's thread instead.
    store->WriteBack();
    std::lock_guard<std::mutex> guard(lock_);
    ++writes_;
    written_.notify_all();
}

void CStoreWriter::Stop() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!thread_.joinable()) return;
        stopping_ = true;
        ending = std::move(thread_);
    }
    wake_.notify_all();
    ending.join();  // the thread writes what is scheduled before it ends
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = false;
}

bool CStoreWriter::Running() {
    std::lock_guard<std::mutex> guard(lock_);
    return thread_.joinable() || stopping_;
}

u64 CStoreWriter::Writes() {
    std::lock_guard<std::mutex> guard(lock_);
    return writes_;
}

void CStoreWriter::WriteAll(std::vector<CParameterStore*>& stores) {
    // Outside the writer's lock: a write-back takes the store's own locks,
    // which cameras hold while they schedule.
    for (CParameterStore* store : stores) store->WriteBack();
    std::lock_guard<std::mutex> guard(lock_);
    writes_ += stores.size();
    written_.notify_all();
}

bool CStoreWriter::AwaitWrites(u64 count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(lock_);
    return written_.wait_for(guard, bound, [&] { return writes_ >= count; });
}

void CStoreWriter::Run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || !pending_.empty(); });
        if (!stopping_) wake_.wait_until(guard, due_, [&] { return stopping_; });
        std::vector<CParameterStore*> due;
        due.swap(pending_);
        const bool last = stopping_;
        guard.unlock();
        WriteAll(due);
        guard.lock();
        if (last && pending_.empty()) return;
    }
}
