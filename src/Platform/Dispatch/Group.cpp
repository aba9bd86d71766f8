/*
 * Counts pending members under a mutex. The leave that brings the count to zero wakes every waiter
 * and posts the queued notifiers to their queues outside the lock. wait blocks on the condition
 * variable marked as a blocking call, and notify queues its task or posts it at once when nothing
 * is pending.
 */
#include "Platform/Dispatch/Group.h"

#include <algorithm>

#include "Platform/Dispatch/BlockingCall.h"
#include "Platform/Dispatch/detail/Pool.h"
#include "Platform/PlainLog.h"

namespace platform {

void Group::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_;
}

void Group::leave() {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, Task>> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_ == 0) {
            // An unbalanced leave would make later waits return early; keep the count at 0.
            plainLog("Dispatch group: leave without a matching enter ignored");
            return;
        }
        if (--pending_ > 0) return;
        // Notifiers are taken under the lock, so one registered after this sees a zero count and
        // posts itself.
        ready.swap(notifiers_);
        cv_.notify_all();
    }
    for (auto& [queue, task] : ready) queue->async(std::move(task));
}

void Group::async(const std::shared_ptr<DispatchQueue>& queue, Task task) {
    enter();
    // A member that throws is reported before it leaves, so that a waiter sees all of it done.
    queue->async([this, label = queue->label(), task = std::move(task)] {
        detail::runTaskCatching(task, label);
        leave();
    });
}

bool Group::wait(std::optional<std::chrono::nanoseconds> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_ == 0) return true;
    // A zero or negative time-out returns false without waiting.
    if (timeout && *timeout <= std::chrono::nanoseconds::zero()) return false;
    BlockingCall blocking;
    if (!timeout) {
        cv_.wait(lock, [this] { return pending_ == 0; });
        return true;
    }
    // The time-out is capped at a hundred years so that adding it to now cannot overflow the
    // clock's duration.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::min(*timeout, std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 100))));
    return cv_.wait_until(lock, deadline, [this] { return pending_ == 0; });
}

void Group::notify(const std::shared_ptr<DispatchQueue>& queue, Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_ > 0) {
            notifiers_.emplace_back(queue, std::move(task));
            return;
        }
    }
    queue->async(std::move(task));
}

}  // namespace platform
