// Ordinary failures of cards and readers, for the real-stack card tests: a card that takes a
// command and never answers, another program that holds a reader's transaction, a look at a
// reader as another program sees it, and a check that a call returns in time without leaving
// the test stuck when it does not.
#pragma once

#include <PCSC/winscard.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/VirtualCard.h"

namespace testcard {

// The reader's PC/SC event state as another program sees it.
inline DWORD readerFlags(const char* reader) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 0;
    SCARD_READERSTATE state{};
    state.szReader = reader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    SCardGetStatusChange(context, 0, &state, 1);
    SCardReleaseContext(context);
    return state.dwEventState;
}

// Makes a virtual card mute for the commands `silent` picks: they are taken and never
// answered, until release() (then answered 6F 00). Every other command gets `answer`'s reply.
// Declare it after the VirtualCard it serves, so that it is destroyed (and lets the card's
// thread go) before the card is removed.
class Silence {
public:
    using Pick = std::function<bool(const Bytes& command)>;

    Silence(VirtualCard& card, Pick silent, VirtualCard::Handler answer = nullptr) : state_(std::make_shared<State>()) {
        card.setHandler([state = state_, silent = std::move(silent), answer = std::move(answer)](const Bytes& command) -> Bytes {
            if (silent(command)) {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->holding++;
                state->released.wait(lock, [&] { return state->free; });
                return {0x6F, 0x00};
            }
            return answer ? answer(command) : Bytes{0x90, 0x00};
        });
    }
    ~Silence() { release(); }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;

    // Commands taken and not answered so far (answered ones included after release()).
    int held() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->holding;
    }
    void release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->free = true;
        state_->released.notify_all();
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable released;
        int holding = 0;
        bool free = false;
    };
    std::shared_ptr<State> state_;
};

// Another program's hold on a reader: a PC/SC context of its own, connected in shared mode,
// inside a transaction, as a browser's security module or a card daemon holds it.
class ForeignTransaction {
public:
    explicit ForeignTransaction(const char* reader) {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) return;
        DWORD protocol = 0;
        if (SCardConnect(context_, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle_, &protocol) !=
            SCARD_S_SUCCESS)
            return;
        held_ = SCardBeginTransaction(handle_) == SCARD_S_SUCCESS;
    }
    ~ForeignTransaction() {
        end();
        if (handle_) SCardDisconnect(handle_, SCARD_LEAVE_CARD);
        if (context_) SCardReleaseContext(context_);
    }
    ForeignTransaction(const ForeignTransaction&) = delete;
    ForeignTransaction& operator=(const ForeignTransaction&) = delete;

    bool held() const { return held_; }
    void end() {
        if (held_) SCardEndTransaction(handle_, SCARD_LEAVE_CARD);
        held_ = false;
    }
private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE handle_ = 0;
    bool held_ = false;
};

// Runs `call` on a thread of its own and tells whether it returned within `limit`. A call that
// does not is left to return whenever it can (what it uses must outlive it: pass shared
// state), so that a test of a hang fails instead of hanging.
template <class F>
bool returnsWithin(std::chrono::milliseconds limit, F call) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([done, call = std::move(call)]() mutable {
        call();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(done->mutex);
    return done->cv.wait_for(lock, limit, [&] { return done->done; });
}

}  // namespace testcard
