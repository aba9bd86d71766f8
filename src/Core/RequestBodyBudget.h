// What request bodies may hold in memory at once, across every connection that shares the
// budget: the server's connections share the process's budget (HTTPServer) unless a test gives
// them a smaller one.
//
// A connection takes a body's bytes from the budget before it reads them - the declared length
// when the header ends, each chunk's size when its size line comes - and gives them back when
// the request has been answered or has ended otherwise. A take that would pass the limit
// fails, and the connection refuses the body instead of reading it.
//
// Large bodies (beyond smallBodyLength in all) may hold at most limit - smallBodyReserve among
// them: however many large bodies hold the budget, small ones (an API call, a small document)
// still find smallBodyReserve bytes of room.
//
// Bodies of at most apiBodyLength bytes in all - the body of an API call - take nothing from
// the budget and are never refused: a connection holds one body at a time, so they hold at most
// apiBodyLength for every connection the server's bound allows, memory reckoned with the
// connections' own. Bodies that fill the budget, however many, then leave every connection
// still free its API calls. A body that grows past apiBodyLength takes all it holds at once.
//
// Thread-safe: connections on any queue take and give back at once. A Reservation belongs to
// one connection (its queue) and is not itself locked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

class RequestBodyBudget {
public:
    // smallBodyReserve must not exceed limit, nor apiBodyLength smallBodyLength or limit.
    RequestBodyBudget(uint64_t limit, uint64_t smallBodyReserve, uint64_t smallBodyLength, uint64_t apiBodyLength = 0);
    RequestBodyBudget(const RequestBodyBudget&) = delete;
    RequestBodyBudget& operator=(const RequestBodyBudget&) = delete;

    uint64_t limit() const { return limit_; }
    uint64_t smallBodyReserve() const { return smallBodyReserve_; }
    uint64_t smallBodyLength() const { return smallBodyLength_; }
    uint64_t apiBodyLength() const { return apiBodyLength_; }
    // The bytes held now, by all bodies and by the large ones (bodies of an API call's length
    // are not counted).
    uint64_t used() const;
    uint64_t usedByLargeBodies() const;

    // The bytes one request holds: given back, once, when it is released or destroyed.
    class Reservation {
    public:
        Reservation() = default;
        explicit Reservation(std::shared_ptr<RequestBodyBudget> budget) : budget_(std::move(budget)) {}
        ~Reservation() { release(); }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        // Adds bytes to what the request holds. True without taking anything while the request
        // holds at most apiBodyLength. Else false, with nothing changed, when they do not fit:
        // the budget would pass its limit, or the request, large once it holds more than
        // smallBodyLength, would take the large bodies past theirs. Always true without a
        // budget.
        bool take(uint64_t bytes);
        // Gives back everything the request holds.
        void release();
        // What the request holds, counted in the budget or not.
        uint64_t bytes() const { return bytes_; }

    private:
        std::shared_ptr<RequestBodyBudget> budget_;
        uint64_t bytes_ = 0;
        bool counted_ = false;  // the bytes are taken from the budget
        bool large_ = false;
    };

private:
    // A request that holds `held` bytes (counted among the large ones when `wasLarge`) asks for
    // `more`; it is large afterwards when `nowLarge`.
    bool take(uint64_t held, bool wasLarge, uint64_t more, bool nowLarge);
    void give(uint64_t bytes, bool large);

    const uint64_t limit_;
    const uint64_t smallBodyReserve_;
    const uint64_t smallBodyLength_;
    const uint64_t apiBodyLength_;
    mutable std::mutex mutex_;
    uint64_t used_ = 0;       // guarded by mutex_
    uint64_t largeUsed_ = 0;  // guarded by mutex_
};
