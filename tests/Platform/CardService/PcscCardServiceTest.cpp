// The PC/SC backend against the real stack: pcscd with the vpcd driver's virtual readers and
// the virtual test card.
#include "Platform/CardService/PcscSlotManager.h"

#include <gtest/gtest.h>

#include <PCSC/pcsclite.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "Platform/CardService/PcscError.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/Semaphore.h"
#include "tools/CardFaults.h"
#include "tools/Eventually.h"
#include "tools/PcscTestEnvironment.h"
#include "tools/ProcessThreads.h"
#include "tools/VirtualCard.h"

namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::CardSlotState;
using testcard::VirtualCard;

using testtools::eventually;

std::shared_ptr<platform::CardSlot> lookup(platform::CardSlotManager& manager, const std::string& name) {
    platform::Semaphore done;
    std::shared_ptr<platform::CardSlot> found;
    manager.getSlotWithName(name, [&](std::shared_ptr<platform::CardSlot> slot) {
        found = std::move(slot);
        done.signal();
    });
    EXPECT_TRUE(done.wait(5s));
    return found;
}

struct Exchange {
    std::optional<Bytes> data;
    uint16_t sw = 0;
    std::optional<platform::Error> error;
};

// The reply to one command, or nothing when none came within the limit. A reply that comes
// later lands in state of its own.
std::optional<Exchange> sendWithin(std::chrono::milliseconds limit, platform::SmartCard& card, uint8_t cla, uint8_t ins,
                                   uint8_t p1, uint8_t p2, std::optional<Bytes> data, std::optional<int> le) {
    struct Pending {
        platform::Semaphore done;
        Exchange result;
    };
    auto pending = std::make_shared<Pending>();
    card.setCla(cla);
    card.sendIns(ins, p1, p2, std::move(data), le,
                 [pending](std::optional<Bytes> d, uint16_t sw, std::optional<platform::Error> e) {
                     pending->result = {std::move(d), sw, std::move(e)};
                     pending->done.signal();
                 });
    if (!pending->done.wait(limit)) return std::nullopt;
    return pending->result;
}

Exchange send(platform::SmartCard& card, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, std::optional<Bytes> data,
              std::optional<int> le) {
    std::optional<Exchange> result = sendWithin(10s, card, cla, ins, p1, p2, std::move(data), le);
    EXPECT_TRUE(result) << "no reply within 10 s";
    return result.value_or(Exchange{});
}

// The success flag of a session start, or nothing when no reply came within the limit.
std::optional<bool> beginWithin(std::chrono::milliseconds limit, platform::SmartCard& card) {
    struct Pending {
        platform::Semaphore done;
        bool ok = false;
    };
    auto pending = std::make_shared<Pending>();
    card.beginSession([pending](bool success, std::optional<platform::Error>) {
        pending->ok = success;
        pending->done.signal();
    });
    if (!pending->done.wait(limit)) return std::nullopt;
    return pending->ok;
}

bool begin(platform::SmartCard& card) {
    std::optional<bool> ok = beginWithin(10s, card);
    EXPECT_TRUE(ok) << "no reply within 10 s";
    return ok.value_or(false);
}

class PcscCardServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        PELLIX_REQUIRE_PCSC();
        platform::PcscSlotManager::Options options;
        options.pollInterval = 200ms;  // lets the destructor end the monitor quickly
        manager = platform::PcscSlotManager::create(options);
    }

    // Inserts the card and waits until its reader holds a valid card; the reader, or nullptr
    // (with the failure noted) when it never does.
    std::shared_ptr<platform::CardSlot> insertedIn(VirtualCard& card, const char* reader) {
        if (!card.insert()) {
            ADD_FAILURE() << "the virtual card could not be inserted in " << reader;
            return nullptr;
        }
        auto slot = lookup(*manager, reader);
        if (!slot || !eventually([&] { return slot->state() == CardSlotState::ValidCard; })) {
            ADD_FAILURE() << reader << " does not hold a valid card";
            return nullptr;
        }
        return slot;
    }

    std::shared_ptr<platform::PcscSlotManager> manager;
};

TEST_F(PcscCardServiceTest, ListsBothVirtualReadersAndFollowsTheCard) {
    auto names = manager->slotNames();
    EXPECT_NE(std::find(names.begin(), names.end(), testcard::kFirstReader), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), testcard::kSecondReader), names.end());
    auto first = lookup(*manager, testcard::kFirstReader);
    auto second = lookup(*manager, testcard::kSecondReader);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(lookup(*manager, "No Such Reader"), nullptr);
    EXPECT_EQ(first->state(), CardSlotState::Empty);
    EXPECT_EQ(first->makeSmartCard(), nullptr);

    std::mutex mutex;
    std::vector<CardSlotState> seen;
    auto observation = first->observeState([&](const std::shared_ptr<platform::CardSlot>& slot) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(slot->state());
    });
    VirtualCard card(VirtualCard::kFirstReaderPort);
    ASSERT_TRUE(card.insert());
    EXPECT_TRUE(eventually([&] { return first->state() == CardSlotState::ValidCard; }));
    EXPECT_EQ(second->state(), CardSlotState::Empty);
    card.remove();
    EXPECT_TRUE(eventually([&] { return first->state() == CardSlotState::Empty; }));
    // The state is set before the observers hear of it, so wait for the delivery too.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() >= 3 && seen.back() == CardSlotState::Empty;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), CardSlotState::Empty);  // the initial delivery
    EXPECT_NE(std::find(seen.begin(), seen.end(), CardSlotState::ValidCard), seen.end());
    EXPECT_EQ(seen.back(), CardSlotState::Empty);
}

TEST_F(PcscCardServiceTest, SessionExchangesApdusAsTheCardSendsThem) {
    VirtualCard virtualCard(VirtualCard::kSecondReaderPort);
    virtualCard.setHandler([](const Bytes& command) -> Bytes {
        if (command == Bytes{0x00, 0xB0, 0x00, 0x00, 0x04}) return {0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00};
        if (command == Bytes{0x00, 0xB2, 0x00, 0x00, 0x00}) return {0x61, 0x03};      // more data waiting
        if (command == Bytes{0x00, 0xC0, 0x00, 0x00, 0x03}) return {0x01, 0x02, 0x03, 0x90, 0x00};
        if (command == Bytes{0x00, 0xCA, 0x00, 0x00, 0x00}) return {0x6C, 0x02};      // wrong Le
        if (command == Bytes{0x00, 0xCA, 0x00, 0x00, 0x02}) return {0xAB, 0xCD, 0x90, 0x00};
        return {0x6A, 0x82};
    });
    auto slot = insertedIn(virtualCard, testcard::kSecondReader);
    ASSERT_TRUE(slot);
    auto card = slot->makeSmartCard();
    ASSERT_TRUE(card);

    // Outside a session nothing is sent.
    EXPECT_TRUE(send(*card, 0x00, 0xB0, 0, 0, std::nullopt, 4).error);

    ASSERT_TRUE(begin(*card));
    auto read = send(*card, 0x00, 0xB0, 0, 0, std::nullopt, 4);
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.data, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(read.sw, 0x9000);
    auto missing = send(*card, 0x00, 0xA4, 0x02, 0x0C, Bytes{0x13, 0x00}, std::nullopt);
    EXPECT_FALSE(missing.data);
    EXPECT_EQ(missing.sw, 0x6A82);
    auto chained = send(*card, 0x00, 0xB2, 0, 0, std::nullopt, 0);
    EXPECT_EQ(chained.data, (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(chained.sw, 0x9000);
    auto retried = send(*card, 0x00, 0xCA, 0, 0, std::nullopt, 0);
    EXPECT_EQ(retried.data, (Bytes{0xAB, 0xCD}));

    // The card is held only inside the session.
    EXPECT_TRUE(testcard::readerFlags(testcard::kSecondReader) & SCARD_STATE_INUSE);
    card->endSession();
    EXPECT_TRUE(eventually([] { return !(testcard::readerFlags(testcard::kSecondReader) & (SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE)); }));
    EXPECT_TRUE(send(*card, 0x00, 0xB0, 0, 0, std::nullopt, 4).error);
}

TEST_F(PcscCardServiceTest, RemovalMidSessionFailsTheExchangeWithThePcscCode) {
    VirtualCard virtualCard(VirtualCard::kFirstReaderPort);
    auto slot = insertedIn(virtualCard, testcard::kFirstReader);
    ASSERT_TRUE(slot);
    auto card = slot->makeSmartCard();
    ASSERT_TRUE(card && begin(*card));
    EXPECT_EQ(send(*card, 0x00, 0xB0, 0, 0, std::nullopt, 0).sw, 0x9000);

    virtualCard.remove();
    ASSERT_TRUE(eventually([&] { return slot->state() == CardSlotState::Empty; }));
    auto failed = send(*card, 0x00, 0xB0, 0, 0, std::nullopt, 0);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain, platform::kPcscErrorDomain);
    EXPECT_NE(failed.error->code, 0);
    card->endSession();  // ends cleanly after the card is gone
}

// A card that keeps asking to be asked again (61xx), without sending its data or a byte at a
// time, is asked a bounded number of times: the exchange then fails as a failed one does, and
// the session goes on.
TEST_F(PcscCardServiceTest, RegressionACardThatAsksForGetResponseForEverIsCutOff) {
    struct Case {
        const char* name;
        Bytes getResponseReply;  // the card's answer to every GET RESPONSE
    };
    const Case cases[] = {
        {"61 00 without data", {0x61, 0x00}},
        {"a byte and 61 01", {0x2A, 0x61, 0x01}},
    };
    std::atomic<const Case*> current{&cases[0]};
    VirtualCard virtualCard(VirtualCard::kSecondReaderPort);
    virtualCard.setHandler([&current](const Bytes& command) -> Bytes {
        if (command.size() >= 2 && command[1] == 0xB0) return {0x61, 0x00};
        if (command.size() >= 2 && command[1] == 0xC0) return current.load()->getResponseReply;
        return {0x90, 0x00};
    });
    auto slot = insertedIn(virtualCard, testcard::kSecondReader);
    ASSERT_TRUE(slot);
    auto card = slot->makeSmartCard();
    ASSERT_TRUE(card && begin(*card));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        const size_t before = virtualCard.commands().size();
        std::optional<Exchange> cut = sendWithin(20s, *card, 0x00, 0xB0, 0, 0, std::nullopt, 0);
        ASSERT_TRUE(cut) << "the card is still being asked after 20 s: " << virtualCard.commands().size() - before
                         << " commands";
        ASSERT_TRUE(cut->error);
        EXPECT_EQ(cut->error->code, static_cast<long>(SCARD_F_COMM_ERROR));
        EXPECT_FALSE(cut->data);
        EXPECT_LE(virtualCard.commands().size() - before, 1u + 512u);
        EXPECT_EQ(send(*card, 0x00, 0xA4, 0x04, 0x00, std::nullopt, 0).sw, 0x9000);
    }
    card->endSession();
}

// A card that takes a command and never answers keeps that exchange for good, but ending the
// session does not wait for it: the card is let go of as soon as the exchange is over.
TEST_F(PcscCardServiceTest, RegressionEndingTheSessionOfACardThatNeverAnswersDoesNotWait) {
    VirtualCard virtualCard(VirtualCard::kSecondReaderPort);
    testcard::Silence silence(virtualCard, [](const Bytes& command) { return command.size() >= 2 && command[1] == 0xB0; });
    auto slot = insertedIn(virtualCard, testcard::kSecondReader);
    ASSERT_TRUE(slot);
    std::shared_ptr<platform::SmartCard> card = slot->makeSmartCard();
    ASSERT_TRUE(card && begin(*card));

    EXPECT_FALSE(sendWithin(500ms, *card, 0x00, 0xB0, 0, 0, std::nullopt, 0));
    ASSERT_TRUE(eventually([&] { return silence.held() == 1; }));
    EXPECT_TRUE(testcard::returnsWithin(2s, [card] { card->endSession(); }));
    EXPECT_TRUE(testcard::readerFlags(testcard::kSecondReader) & SCARD_STATE_INUSE);  // the exchange still holds it

    silence.release();
    EXPECT_TRUE(eventually([] { return !(testcard::readerFlags(testcard::kSecondReader) & (SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE)); }));
}

// While another program holds the reader's transaction, a session start waits for it for as long
// as that program likes. Starts that are given up (endSession) hold no worker of the pool: one
// start of the reader is under way, later ones wait their turn without a thread and are never
// made, and the one under way ends its transaction as soon as it gets it.
TEST_F(PcscCardServiceTest, RegressionStartsHeldUpByAnotherProgramHoldNoWorkerAndEndOnceTheyBegin) {
    VirtualCard virtualCard(VirtualCard::kFirstReaderPort);
    auto slot = insertedIn(virtualCard, testcard::kFirstReader);
    ASSERT_TRUE(slot);
    auto other = std::make_unique<testcard::ForeignTransaction>(testcard::kFirstReader);
    ASSERT_TRUE(other->held());

    const size_t threadsBefore = testtools::threadsOfProcess();
    auto probe = platform::DispatchQueue::createSerial("probe");
    for (int page = 0; page < 12; ++page) {
        SCOPED_TRACE(page);
        std::shared_ptr<platform::SmartCard> card = slot->makeSmartCard();
        ASSERT_TRUE(card);
        EXPECT_FALSE(beginWithin(300ms, *card));
        EXPECT_TRUE(testcard::returnsWithin(2s, [card] { card->endSession(); }));
        auto ran = std::make_shared<platform::Semaphore>();
        probe->async([ran] { ran->signal(); });
        EXPECT_TRUE(ran->wait(2s)) << "a queue with work got no thread";
    }
    EXPECT_TRUE(eventually([&] { return testtools::threadsOfProcess() <= threadsBefore + 3; }))
        << testtools::threadsOfProcess() << " threads, " << threadsBefore << " before the starts";

    other.reset();  // the other program lets go of the reader
    EXPECT_TRUE(eventually([] { return !(testcard::readerFlags(testcard::kFirstReader) & SCARD_STATE_INUSE); }))
        << "the start that got the transaction still holds the reader";
    auto card = slot->makeSmartCard();
    ASSERT_TRUE(card && begin(*card));
    const size_t before = virtualCard.commands().size();
    EXPECT_EQ(send(*card, 0x00, 0xA4, 0x04, 0x00, std::nullopt, 0).sw, 0x9000);
    EXPECT_EQ(virtualCard.commands().size(), before + 1);
    card->endSession();
}

// The end of the process called from inside a delivery of the monitor thread while another
// thread destroys the manager: the destructor waits for the monitor to end, and the monitor is
// the thread that ends the process, so the exit must not wait for that destructor in turn.
// Runs in a process of its own; an exit that waits for ever is ended by the alarm.
namespace exit_from_delivery {

[[noreturn]] void exitFromADeliveryWhileTheManagerIsDestroyed() {
    ::alarm(20);
    platform::PcscSlotManager::Options options;
    options.pollInterval = 200ms;
    auto manager = platform::PcscSlotManager::create(options);
    auto slot = lookup(*manager, testcard::kFirstReader);
    if (!slot) ::_exit(4);

    static std::weak_ptr<platform::PcscSlotManager> weak;
    static std::atomic<bool> armed{false};
    static std::atomic<bool> delivering{false};
    weak = manager;
    static auto* observation = new std::shared_ptr<platform::Observation>(slot->observeState([](const auto&) {
        if (!armed.exchange(false)) return;  // the first delivery, at registration, or a later one
        delivering = true;
        for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(50ms);  // the destructor is waiting for this thread by now
        std::exit(0);
    }));
    (void)observation;
    armed = true;
    static auto* card = new VirtualCard(VirtualCard::kFirstReaderPort);
    if (!card->insert()) ::_exit(5);
    for (int i = 0; i < 1000 && !delivering; ++i) std::this_thread::sleep_for(10ms);
    if (!delivering) ::_exit(6);
    manager.reset();  // waits for the monitor, which ends the process meanwhile
    ::_exit(7);
}

}  // namespace exit_from_delivery

// A manager made once the exit handler has stopped the monitors (by a later exit-time step, or
// on another thread while the process exits) starts no monitor of its own: nothing would stop
// it before the PC/SC library's exit-time destructor frees what it waits in. Runs in a process
// of its own; the step registered before the first manager runs after the handler.
namespace create_during_exit {

void createAfterTheHandler() {
    const size_t before = testtools::threadsOfProcess();
    auto late = platform::PcscSlotManager::create();
    const size_t with = testtools::threadsOfProcess();
    late.reset();
    ::_exit(with == before ? 0 : 3);
}

[[noreturn]] void exitWithAManagerMadeAfterTheHandler() {
    ::alarm(20);
    std::atexit(&createAfterTheHandler);
    auto manager = platform::PcscSlotManager::create();
    static auto* kept = new std::shared_ptr<platform::PcscSlotManager>(manager);  // lives through the exit
    (void)kept;
    std::exit(4);  // createAfterTheHandler ends the process with its own code
}

}  // namespace create_during_exit

TEST(PcscCardServiceExitTest, RegressionExitFromADeliveryWhileTheManagerIsDestroyedEnds) {
    PELLIX_REQUIRE_PCSC();
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with all its threads
    EXPECT_EXIT(exit_from_delivery::exitFromADeliveryWhileTheManagerIsDestroyed(), ::testing::ExitedWithCode(0), "");
}

TEST(PcscCardServiceExitTest, RegressionAManagerMadeAfterTheExitHandlerStartsNoMonitor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(create_during_exit::exitWithAManagerMadeAfterTheHandler(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
