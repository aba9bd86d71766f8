// The process-wide cache of masking keys: hands out ApduKeyRef keys (getref) and finds their
// bytes again when a PIN-protected APDU names them. A key is never consumed by use: it stays
// valid, for any number of APDUs, while the cache holds it. The cache holds the kMaximumKeys
// keys issued last: a page asks for a key and uses it within seconds, while a page in a loop
// or any local program could otherwise make the process grow by a key per request for as
// long as it likes. Past the bound the oldest key goes first; its reference may later be
// drawn again for a new key.
//
// When the secure random source fails no key can be made: generateApduKeyReference then
// returns nullptr (never a key of zeros) and logs "Failed to generate an apdu key: random
// source failed". The getref reply for that case is the error body
// {"errorcode": kNoKeyErrorCode, "errordetail": 0} in place of {"ref", "data"}: 201 is the
// card layer's code for "the platform service is not available", which pages already treat
// as a failure, and a body without "ref" and "data" cannot be mistaken for a key.
//
// It also carries, unused by the system, copies of the document-key operations
// (generateKeyReference, isUniquePair, getKey, cleanup) that behave exactly as those of
// SessionKeyCache on a key list of this cache's own.
//
// Thread safety: every operation may be called from any thread; the cache guards its state
// with a lock of its own (today all callers run on the one connection queue). The shared
// instance is made once, on first use, and lives until the process ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "Model/ApduKeyRef.h"
#include "Model/SessionKeyReference.h"
#include "Util/Bytes.h"
#include "Util/SessionKeyCache.h"

class KeyReferenceCache {
public:
    // The getref reply's "errorcode" when no key could be made ("errordetail" 0).
    static constexpr std::int64_t kNoKeyErrorCode = 201;
    // How many keys the cache holds (some 4 MiB of them).
    static constexpr std::size_t kMaximumKeys = 65536;

    static std::shared_ptr<KeyReferenceCache> sharedCache();

    // A cache of its own (tests). The clock only matters to the dormant document-key copies.
    explicit KeyReferenceCache(KeyClock clock = {});

    KeyReferenceCache(const KeyReferenceCache&) = delete;
    KeyReferenceCache& operator=(const KeyReferenceCache&) = delete;

    // A new masking key, stored before it is returned, the oldest key going when the cache is
    // full; its reference is none of the keys the cache holds. nullptr when the random source
    // fails.
    std::shared_ptr<const ApduKeyRef> generateApduKeyReference();

    // The 16 key bytes of the key with this reference, or nil.
    std::optional<ByteBuffer> getApduKey(std::uint32_t referenceNumber) const;

    // The dormant document-key copies (see SessionKeyCache).
    std::shared_ptr<const SessionKeyReference> generateKeyReference() { return keyReferences_.generateKeyReference(); }
    bool isUniquePair(std::uint64_t referenceNumber, const ByteBuffer& data) const {
        return keyReferences_.isUniquePair(referenceNumber, data);
    }
    std::optional<ByteBuffer> getKey(std::uint64_t referenceNumber) { return keyReferences_.getKey(referenceNumber); }
    void cleanup() { keyReferences_.cleanup(); }

private:
    // The key bytes, kept in place: a key is 16 bytes, each in a block of its own would double
    // what the cache holds.
    using KeyBytes = std::array<std::uint8_t, 16>;

    SessionKeyCache keyReferences_;  // has its own lock
    mutable std::mutex mutex_;
    // The key bytes by reference, and the references oldest first; guarded by mutex_.
    std::unordered_map<std::uint32_t, KeyBytes> apduKeyDict_;
    std::deque<std::uint32_t> issueOrder_;
};
