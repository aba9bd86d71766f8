/*
 * Issues and looks up masking keys under the cache's own lock. generateApduKeyReference draws a
 * reference and 16 key bytes, stores the bytes by reference and appends the reference to
 * issueOrder_, so the oldest key can be evicted once kMaximumKeys are held. getApduKey copies the
 * stored bytes back out.
 */
#include "Model/KeyReferenceCache.h"

#include <algorithm>

#include "Platform/PlainLog.h"
#include "Util/CommonUtil.h"

namespace {

// A generator that keeps handing out references already issued is broken; give up rather
// than spin.
constexpr int kMaxDraws = 64;

}  // namespace

std::shared_ptr<KeyReferenceCache> KeyReferenceCache::sharedCache() {
    // A function-local static, so it is made once on the first call, with initialisation that C++
    // makes thread-safe, and is shared by every later caller.
    static const std::shared_ptr<KeyReferenceCache> cache = std::make_shared<KeyReferenceCache>();
    return cache;
}

KeyReferenceCache::KeyReferenceCache(KeyClock clock) : keyReferences_(std::move(clock)) {}

std::shared_ptr<const ApduKeyRef> KeyReferenceCache::generateApduKeyReference() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::uint32_t> reference = CommonUtil::getRandomUInt32();
    // The key bytes are drawn once; only the reference is drawn again while it is taken.
    const std::optional<ByteBuffer> data = reference ? CommonUtil::getRandomData(16) : std::nullopt;
    // The loop ends, and nullptr follows, when the key bytes could not be drawn or came back at
    // the wrong size, when a reference draw failed, or after kMaxDraws references that were all
    // already taken.
    for (int draw = 0; data && data->size() == KeyBytes().size() && reference && draw < kMaxDraws; ++draw) {
        if (!apduKeyDict_.contains(*reference)) {
            // Evicting before inserting keeps the map at kMaximumKeys at most; issueOrder_ holds
            // each stored reference once, so its front is always the oldest key still in the map.
            if (issueOrder_.size() >= kMaximumKeys) {
                apduKeyDict_.erase(issueOrder_.front());
                issueOrder_.pop_front();
            }
            KeyBytes bytes;
            std::copy(data->begin(), data->end(), bytes.begin());
            apduKeyDict_.emplace(*reference, bytes);
            issueOrder_.push_back(*reference);
            return std::make_shared<const ApduKeyRef>(*reference, *data);
        }
        reference = CommonUtil::getRandomUInt32();
    }
    platform::plainLog("Failed to generate an apdu key: random source failed");
    return nullptr;
}

std::optional<ByteBuffer> KeyReferenceCache::getApduKey(std::uint32_t referenceNumber) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = apduKeyDict_.find(referenceNumber);
    if (it == apduKeyDict_.end()) return std::nullopt;
    // A copy is returned, so a later eviction erasing the map entry cannot touch what the caller
    // holds.
    return ByteBuffer(it->second.begin(), it->second.end());
}
