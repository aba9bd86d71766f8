// Marks a call that may block for long outside the dispatch layer's own waits: a card-service
// call that waits for a card that does not answer, or for another program to let go of a
// reader. While a BlockingCall lives on a pool worker, the pool counts that worker as blocked
// and lets another thread take its place, so that every other queue goes on however long the
// call takes. On any other thread it does nothing.
//
// Semaphore and Group mark their own waits with it; outside the dispatch layer it is for the
// calls the layer cannot see. Each blocked call keeps its thread, so callers bound how many
// such calls can be pending at once. Calls may nest: the worker counts as blocked until the
// outermost ends.
#pragma once

namespace platform {

class BlockingCall {
public:
    BlockingCall();
    ~BlockingCall();
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

private:
    bool active_;
};

}  // namespace platform
