/*
 * Keeps a busy flag and a queue of waiting starts under one mutex: enter claims the gate or
 * queues, leave passes the gate straight to the next waiter, and withdraw removes one owner's
 * waiters; each runs its step only after the lock is released.
 */
#include "Platform/CardService/ReaderStartGate.h"

#include <algorithm>

namespace platform {

void ReaderStartGate::enter(const void* owner, Step start, Step cancel) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (busy_) {
            waiting_.push_back({owner, std::move(start), std::move(cancel)});
            return;
        }
        busy_ = true;
    }
    start();
}

void ReaderStartGate::leave() {
    Step next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.empty()) {
            busy_ = false;
            return;
        }
        // The gate stays busy here because the next start inherits it; busy_ is cleared only when
        // the queue is empty.
        next = std::move(waiting_.front().start);
        waiting_.pop_front();
    }
    next();
}

void ReaderStartGate::withdraw(const void* owner) {
    std::vector<Step> cancels;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto kept = std::stable_partition(waiting_.begin(), waiting_.end(),
                                          [owner](const Waiter& w) { return w.owner != owner; });
        for (auto it = kept; it != waiting_.end(); ++it) cancels.push_back(std::move(it->cancel));
        waiting_.erase(kept, waiting_.end());
    }
    for (Step& cancel : cancels) cancel();
}

size_t ReaderStartGate::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

}  // namespace platform
