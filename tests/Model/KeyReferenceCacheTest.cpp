/*
 * Tests KeyReferenceCache's apdu keys: each carries a distinct 32-bit reference and 16 random
 * bytes, stays readable until more than kMaximumKeys have been issued and then goes oldest first,
 * and is not made when the random source fails. ScriptedRandom feeds exact bytes so reference
 * collisions and source failures can be forced, and LogCapture collects what a failure logs. A
 * clock handed to the constructor drives the expiry of document-key copies, and the shared cache
 * is checked under concurrent first use.
 */
#include "Model/KeyReferenceCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Crypto/SecureRandom.h"
#include "tools/LogCapture.h"
#include "tools/ScriptedRandom.h"
#include "Platform/PlainLog.h"
#include "Util/CommonUtil.h"

namespace {

ByteBuffer hex(std::string_view text) { return CommonUtil::dataFromHexString(text); }

using testtools::ScriptedRandom;

class KeyReferenceCacheTest : public ::testing::Test {
protected:
    // The captured log lines, in order; FailingRandomSourceMakesNoKey compares them whole.
    std::vector<std::string> lines() const { return log_.lines(); }

private:
    testtools::LogCapture log_;
};

TEST_F(KeyReferenceCacheTest, IssuedKeysAreKeptAndDiffer) {
    KeyReferenceCache cache;
    const auto a = cache.generateApduKeyReference();
    const auto b = cache.generateApduKeyReference();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->referenceNumber(), b->referenceNumber());
    EXPECT_NE(a->data(), b->data());
    EXPECT_EQ(a->data(), cache.getApduKey(a->referenceNumber()));
    EXPECT_EQ(a->data(), cache.getApduKey(a->referenceNumber()));  // never consumed
    EXPECT_EQ(b->data(), cache.getApduKey(b->referenceNumber()));

    // 32 uppercase hex digits: each key is 16 bytes, written as hex.
    const std::regex data("^[0-9A-F]{32}$");
    for (int i = 0; i < 50; ++i) {
        const auto key = cache.generateApduKeyReference();
        ASSERT_TRUE(key);
        const nlohmann::json body = key->jsonDict();
        ASSERT_EQ(2u, body.size());
        ASSERT_TRUE(body["ref"].is_number_unsigned());
        // The reference must fit in 32 bits.
        ASSERT_LE(body["ref"].get<std::uint64_t>(), 4294967295u);
        ASSERT_TRUE(std::regex_match(body["data"].get<std::string>(), data)) << body.dump();
    }
}

TEST_F(KeyReferenceCacheTest, TakenReferenceIsDrawnAgainWithTheSameKeyBytes) {
    KeyReferenceCache cache;
    {
        // The cache draws a 4-byte reference and then 16 key bytes, so this issues reference 7
        // with these bytes.
        ScriptedRandom random(hex("00000007" "000102030405060708090A0B0C0D0E0F"));
        const auto first = cache.generateApduKeyReference();
        ASSERT_TRUE(first);
        EXPECT_EQ(7u, first->referenceNumber());
    }
    // Reference 7 is already taken, so after drawing the new key bytes the cache draws another
    // reference, 8, and gives it those same bytes, while key 7 keeps its own.
    ScriptedRandom random(hex("00000007" "FFEEDDCCBBAA99887766554433221100" "00000008"));
    const auto second = cache.generateApduKeyReference();
    ASSERT_TRUE(second);
    EXPECT_EQ(8u, second->referenceNumber());
    EXPECT_EQ(hex("FFEEDDCCBBAA99887766554433221100"), second->data());
    EXPECT_EQ(hex("000102030405060708090A0B0C0D0E0F"), cache.getApduKey(7));
}

TEST_F(KeyReferenceCacheTest, RegressionKeysPastTheBoundLetTheOldestGo) {
    // Every getref kept its key for the life of the process: 1,000,000 getrefs took pellix
    // from 12 to 94 MiB resident. The cache now holds the last kMaximumKeys keys issued; the
    // ones before them go, oldest first, and every key it holds is found as before.
    constexpr std::size_t kPast = 1000;
    KeyReferenceCache cache;
    std::vector<std::shared_ptr<const ApduKeyRef>> keys;
    for (std::size_t i = 0; i < KeyReferenceCache::kMaximumKeys + kPast; ++i) {
        keys.push_back(cache.generateApduKeyReference());
        ASSERT_TRUE(keys.back());
    }
    // The first kPast keys must all be gone and every later one still found. Comparing bytes
    // rather than presence covers a dropped reference that was issued again for a newer key.
    std::size_t gone = 0, found = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // A reference let go may have been drawn again for a later key, with bytes of its own.
        const bool kept = cache.getApduKey(keys[i]->referenceNumber()) == keys[i]->data();
        (i < kPast ? gone : found) += i < kPast ? !kept : kept;
    }
    EXPECT_EQ(kPast, gone);
    EXPECT_EQ(KeyReferenceCache::kMaximumKeys, found);
}

TEST_F(KeyReferenceCacheTest, FailingRandomSourceMakesNoKey) {
    KeyReferenceCache cache;
    struct Case {
        const char* name;
        ByteBuffer bytes;  // what the source gives before it fails
    };
    // Each case runs dry at a different step, and each must yield nullptr.
    const Case cases[] = {
        {"no reference", {}},
        {"reference but no key bytes", hex("00000009")},
        {"taken reference, then no new one", hex("00000009" "000102030405060708090A0B0C0D0E0F")},
    };
    {
        // Takes reference 9, so the third case collides with it and needs a further reference that
        // the source no longer has.
        ScriptedRandom random(hex("00000009" "00000000000000000000000000000009"));
        ASSERT_TRUE(cache.generateApduKeyReference());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRandom random(c.bytes);
        EXPECT_EQ(nullptr, cache.generateApduKeyReference());
    }
    EXPECT_FALSE(cache.getApduKey(0));
    // One line per failing case, each with the same message.
    const std::vector<std::string> expected(3, "Failed to generate an apdu key: random source failed");
    EXPECT_EQ(expected, lines());
}

TEST_F(KeyReferenceCacheTest, UnknownReference) {
    KeyReferenceCache cache;
    EXPECT_FALSE(cache.getApduKey(0));
    EXPECT_FALSE(cache.getApduKey(12345));
}

// The dormant document-key copies run on a list of this cache's own.
TEST_F(KeyReferenceCacheTest, DocumentKeyCopiesHaveTheirOwnList) {
    platform::BootClock::time_point now{};
    // The cache reads time from this clock, so the test moves time without waiting.
    KeyReferenceCache cache([&] { return now; });
    const auto key = cache.generateKeyReference();
    ASSERT_TRUE(key);
    // While its copy is held, the reference does not count as a unique pair.
    EXPECT_FALSE(cache.isUniquePair(key->referenceNumber(), {}));
    EXPECT_EQ(key->data(), cache.getKey(key->referenceNumber()));
    // The copy lives in this cache only, not in the shared session key cache.
    EXPECT_FALSE(SessionKeyCache::sharedCache()->getKey(key->referenceNumber()));
    // Moving 301 s on and running cleanup drops the copy, and the pair counts as unique again.
    now += std::chrono::seconds(301);
    cache.cleanup();
    EXPECT_TRUE(cache.isUniquePair(key->referenceNumber(), key->data()));
}

// The shared cache is made once even when first used from many threads at once.
TEST_F(KeyReferenceCacheTest, SharedCacheFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 50;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<KeyReferenceCache>> seen(kThreads);
    std::vector<std::vector<std::shared_ptr<const ApduKeyRef>>> keys(kThreads);
    // Every thread spins on this flag, so their first sharedCache calls overlap.
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            seen[static_cast<std::size_t>(t)] = KeyReferenceCache::sharedCache();
            for (int i = 0; i < kKeys; ++i) keys[static_cast<std::size_t>(t)].push_back(seen[static_cast<std::size_t>(t)]->generateApduKeyReference());
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    std::set<std::uint32_t> references;
    for (int t = 0; t < kThreads; ++t) {
        // Every thread must have got the same instance.
        EXPECT_EQ(seen[0], seen[static_cast<std::size_t>(t)]);
        for (const auto& key : keys[static_cast<std::size_t>(t)]) {
            ASSERT_TRUE(key);
            references.insert(key->referenceNumber());
            EXPECT_EQ(key->data(), KeyReferenceCache::sharedCache()->getApduKey(key->referenceNumber()));
        }
    }
    // 8 threads times 50 keys gives 400 references, all distinct, each still readable from the
    // shared cache.
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kKeys), references.size());
}

}  // namespace
