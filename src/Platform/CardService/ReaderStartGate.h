// Lets the session starts of one reader's cards run one at a time.
//
// A session start may block for as long as another program holds the reader's transaction
// (a browser's security module, a card daemon, a second pellix), and the caller gives up
// waiting long before that. Without a gate every later page would begin one more blocked start,
// each holding a thread and a connection to the card service. With it, at most one start per
// reader is under way; later starts wait their turn here, holding no thread, and a start whose
// card was let go before its turn came (withdraw) is never made.
//
// Every operation may be called from any thread. The gate runs a start or a cancel on the
// thread of the call that makes it due (enter, leave or withdraw), never under its own lock;
// both should only post work to the card's queue.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace platform {

class ReaderStartGate {
public:
    using Step = std::function<void()>;

    // Runs `start` now when no start of the reader is under way, else when its turn comes.
    // `start` must call leave() once the start is over (whatever its outcome). `cancel` runs
    // instead of `start` when the start is withdrawn before its turn. `owner` names the card
    // that withdraw() finds it by.
    void enter(const void* owner, Step start, Step cancel);
    // The start under way is over: the next waiting start runs.
    void leave();
    // The owner's waiting starts are not made; their cancels run. A start already under way is
    // not affected (its card sees for itself that it was let go).
    void withdraw(const void* owner);

    // Starts waiting for their turn (for tests).
    size_t waiting() const;

private:
    struct Waiter {
        const void* owner;
        Step start;
        Step cancel;
    };

    mutable std::mutex mutex_;
    bool busy_ = false;            // guarded by mutex_
    std::deque<Waiter> waiting_;   // guarded by mutex_
};

}  // namespace platform
