// The card object of the PC/SC backend. A session is a connection to the reader in shared
// mode plus a PC/SC transaction, so that the card is this program's alone from
// beginSession to endSession and free for other programs (gpg-agent, browsers) outside it.
//
// Each card object has a serial queue of its own: beginSession and sendIns run there and
// reply there. A PC/SC call may block for good (a card that never answers, another program
// that holds the reader's transaction); each such call is marked as blocking, so that the
// shared pool lets another thread take its place, and the starts of one reader's cards pass
// through the reader's start gate, one at a time.
//
// endSession never waits for the card: it lets go of the card at once when no PC/SC call is
// under way, else the call under way lets go of it as soon as it returns; a start still
// waiting for its turn at the gate is not made, and a start under way that then succeeds ends
// its transaction at once. Commands sent before endSession and not yet made fail.
#pragma once

#include <PCSC/winscard.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/CardService/ReaderStartGate.h"
#include "Platform/CardService/SmartCard.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

class PcscSmartCard : public SmartCard, public std::enable_shared_from_this<PcscSmartCard> {
public:
    // A card of the named reader whose starts pass through `starts` (shared by the reader's
    // cards; nullptr gives the card a gate of its own).
    PcscSmartCard(std::string readerName, std::shared_ptr<ReaderStartGate> starts = nullptr);
    ~PcscSmartCard() override;

    void beginSession(BeginReply reply) override;
    void sendIns(uint8_t ins, uint8_t p1, uint8_t p2, std::optional<Bytes> data, std::optional<int> le,
                 SendReply reply) override;
    void endSession() override;
    std::string describe() const override;

private:
    // What a session holds of the card service.
    struct Connection {
        SCARDCONTEXT context = 0;
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
        bool inTransaction = false;
    };
    // Ends the transaction, disconnects and releases the context, as far as each was made.
    static void release(Connection& connection);

    // On queue_: the start itself, once the gate lets it run.
    void start(uint64_t epoch, const BeginReply& reply);
    // On queue_: the exchange of one command, with 6Cxx and 61xx handled.
    void exchange(uint64_t epoch, const Bytes& apdu, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                  const std::optional<Bytes>& data, const SendReply& reply);
    LONG transmit(const Connection& connection, const Bytes& apdu, Bytes& reply);
    bool current(uint64_t epoch) const { return epoch == epoch_; }  // under mutex_

    const std::string readerName_;
    const std::shared_ptr<ReaderStartGate> starts_;
    const std::shared_ptr<DispatchQueue> queue_;

    mutable std::mutex mutex_;  // never held across a PC/SC call
    // Counts the endSession calls: a start or a command made before the last one is stale.
    uint64_t epoch_ = 0;        // guarded by mutex_
    // A PC/SC call of queue_ is under way: the connection is the call's until it returns.
    bool inCall_ = false;       // guarded by mutex_
    Connection connection_;     // guarded by mutex_ (and the call's own while inCall_)
    bool open_ = false;         // guarded by mutex_
};

}  // namespace platform
