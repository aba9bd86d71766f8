#include "Core/RequestBodyBudget.h"

#include <stdexcept>

RequestBodyBudget::RequestBodyBudget(uint64_t limit, uint64_t smallBodyReserve, uint64_t smallBodyLength)
    : limit_(limit), smallBodyReserve_(smallBodyReserve), smallBodyLength_(smallBodyLength) {
    if (smallBodyReserve > limit) throw std::invalid_argument("RequestBodyBudget: reserve beyond the limit");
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
    if (more > limit_ - used_) return false;
    if (nowLarge) {
        // A body that has just become large brings what it held as a small one along.
        const uint64_t joining = wasLarge ? more : held + more;
        const uint64_t largeRoom = limit_ - smallBodyReserve_;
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
    const bool nowLarge = bytes_ + bytes > budget_->smallBodyLength();
    if (!budget_->take(bytes_, large_, bytes, nowLarge)) return false;
    bytes_ += bytes;
    large_ = nowLarge;
    return true;
}

void RequestBodyBudget::Reservation::release() {
    if (!budget_ || bytes_ == 0) return;
    budget_->give(bytes_, large_);
    bytes_ = 0;
    large_ = false;
}
