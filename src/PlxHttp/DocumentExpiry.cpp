#include "PlxHttp/DocumentExpiry.h"

#include <algorithm>

#include "Platform/Format.h"
#include "PlxHttp/HttpScardResponse.h"

std::shared_ptr<DocumentExpiry> DocumentExpiry::shared() {
    static const std::shared_ptr<DocumentExpiry> expiry = [] {
        std::shared_ptr<DocumentExpiry> made(new DocumentExpiry());
        made->cache_->setExpiryHandler(&DocumentExpiry::removeDocumentFiles);
        return made;
    }();
    return expiry;
}

DocumentExpiry::DocumentExpiry()
    : cache_(SessionKeyCache::sharedCache()), queue_(platform::DispatchQueue::createSerial("DocumentExpiry")) {}

void DocumentExpiry::removeDocumentFiles(const std::vector<std::uint64_t>& references) {
    for (std::uint64_t reference : references) {
        auto path = HttpScardResponse::documentPath(platform::format("%llu", static_cast<unsigned long long>(reference)));
        if (!path) return;  // no temporary directory: no file to remove either
        // A key whose file is not there (deleted, or never written) is no failure.
        HttpScardResponse::removeDocumentFile(*path);
    }
}

void DocumentExpiry::scheduleSweep() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A sweep that is due by the time the newest key expires serves it too: a flood of
    // documents costs no look at every key.
    if (dueAt_ && *dueAt_ <= cache_->now() + cache_->keyLifetime() + kSweepSlack) return;
    scheduleLocked();
}

void DocumentExpiry::sweep(std::uint64_t generation) {
    cache_->cleanup();
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    dueAt_.reset();
    scheduleLocked();
}

void DocumentExpiry::scheduleLocked() {
    auto next = cache_->nextExpiry();
    if (!next) return;
    const auto now = cache_->now();
    // Never later than a whole lifetime from now, whatever the cache's clock says.
    const auto delay = std::clamp<std::chrono::nanoseconds>(*next - now, std::chrono::nanoseconds::zero(), cache_->keyLifetime()) + kSweepSlack;
    if (dueAt_ && *dueAt_ <= now + delay) return;
    dueAt_ = now + delay;
    queue_->after(delay, [self = shared_from_this(), generation = ++generation_] { self->sweep(generation); });
}
