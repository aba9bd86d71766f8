/*
 * Counts request-body bytes held across connections under one mutex. Each body's Reservation keeps
 * its bytes uncounted while they stay within apiBodyLength, then counts them all in used_, and
 * while the body exceeds smallBodyLength also in largeUsed_, which may reach only limit less the
 * small-body reserve. release gives back exactly what was counted and resets the reservation.
 */
#include "Core/RequestBodyBudget.h"

#include <stdexcept>

RequestBodyBudget::RequestBodyBudget(uint64_t limit, uint64_t smallBodyReserve, uint64_t smallBodyLength,
                                     uint64_t apiBodyLength)
    : limit_(limit), smallBodyReserve_(smallBodyReserve), smallBodyLength_(smallBodyLength), apiBodyLength_(apiBodyLength) {
    if (smallBodyReserve > limit) throw std::invalid_argument("RequestBodyBudget: reserve beyond the limit");
    if (apiBodyLength > smallBodyLength || apiBodyLength > limit) {
        throw std::invalid_argument("RequestBodyBudget: API body length beyond the small length or the limit");
    }
}

uint64_t RequestBodyBudget::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

uint64_t RequestBodyBudget::usedByLargeBodies() const {
    std::lock_guard lock(mutex_);
    return largeUsed_;
}

bool RequestBodyBudget::take(uint64_t held, bool wasLarge, uint64_t more, bool nowLarge) {
    std::lock_guard lock(mutex_);
    // Compared as a difference so the sum cannot wrap; used_ never passes limit_ because it grows
    // only here.
    if (more > limit_ - used_) return false;
    if (nowLarge) {
        // A body that has just become large brings what it held as a small one along.
        const uint64_t joining = wasLarge ? more : held + more;
        const uint64_t largeRoom = limit_ - smallBodyReserve_;
        // With limit 256 MiB and reserve 32 MiB, large bodies share 224 MiB; the first test keeps
        // the subtraction from wrapping.
        if (largeUsed_ > largeRoom || joining > largeRoom - largeUsed_) return false;
        largeUsed_ += joining;
    }
    used_ += more;
    return true;
}

void RequestBodyBudget::give(uint64_t bytes, bool large) {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    if (large) largeUsed_ -= bytes;
}

bool RequestBodyBudget::Reservation::take(uint64_t bytes) {
    if (!budget_ || bytes == 0) return true;
    // Never more than any budget can hold: the sums below cannot wrap.
    if (bytes > budget_->limit() - bytes_) return false;
    const uint64_t total = bytes_ + bytes;
    // With apiBodyLength 8 KiB, chunks of 5 and 2 KiB stay uncounted; a further 4 KiB makes 11
    // KiB, and all 11 KiB are taken at once.
    if (!counted_ && total <= budget_->apiBodyLength()) {
        bytes_ = total;
        return true;
    }
    // A body that has just passed an API call's length brings what it held uncounted along.
    const uint64_t held = counted_ ? bytes_ : 0;
    const uint64_t more = counted_ ? bytes : total;
    const bool nowLarge = total > budget_->smallBodyLength();
    // On refusal the reservation keeps its earlier state.
    if (!budget_->take(held, large_, more, nowLarge)) return false;
    bytes_ = total;
    counted_ = true;
    large_ = nowLarge;
    return true;
}

void RequestBodyBudget::Reservation::release() {
    // The fields are reset, so a second release gives nothing back.
    if (budget_ && counted_) budget_->give(bytes_, large_);
    bytes_ = 0;
    counted_ = false;
    large_ = false;
}
