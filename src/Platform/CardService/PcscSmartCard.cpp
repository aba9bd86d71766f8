#include "Platform/CardService/PcscSmartCard.h"

#include <PCSC/pcsclite.h>

#include <utility>

#include "Platform/CardService/PcscError.h"
#include "Platform/CardService/ShortApdu.h"
#include "Platform/Dispatch/BlockingCall.h"
#include "Platform/Format.h"

namespace platform {
namespace {

// A reply of the largest short APDU answer plus room for the extended ones some readers give.
constexpr size_t kMaxReply = 65536 + 2;
// A card that keeps answering 61xx is cut off after this much data...
constexpr size_t kMaxChainedData = 65536;
// ...or after this many GET RESPONSEs: 64 KiB in pieces of 128 bytes. A card that sends its
// data in smaller pieces, or asks to be asked again without sending any, never ends by itself.
constexpr int kMaxGetResponses = 512;

Error noSession() { return pcscError(SCARD_E_INVALID_HANDLE); }
// A start or an exchange whose card was let go before it was over.
Error letGo() { return pcscError(SCARD_E_CANCELLED); }

}  // namespace

PcscSmartCard::PcscSmartCard(std::string readerName, std::shared_ptr<ReaderStartGate> starts)
    : readerName_(std::move(readerName)),
      starts_(starts ? std::move(starts) : std::make_shared<ReaderStartGate>()),
      queue_(DispatchQueue::createSerial("pellix.pcsc.card")) {}

// Every task of the queue holds the card, so nothing of it runs any more.
PcscSmartCard::~PcscSmartCard() { release(connection_); }

void PcscSmartCard::release(Connection& connection) {
    if (!connection.handle && !connection.context) return;
    BlockingCall blocking;
    if (connection.handle) {
        if (connection.inTransaction) SCardEndTransaction(connection.handle, SCARD_LEAVE_CARD);
        SCardDisconnect(connection.handle, SCARD_LEAVE_CARD);
    }
    if (connection.context) SCardReleaseContext(connection.context);
    connection = Connection{};
}

void PcscSmartCard::beginSession(BeginReply reply) {
    uint64_t epoch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        epoch = epoch_;
    }
    auto self = shared_from_this();
    auto shared = std::make_shared<BeginReply>(std::move(reply));
    starts_->enter(
        this, [self, epoch, shared] { self->queue_->async([self, epoch, shared] { self->start(epoch, *shared); }); },
        [self, shared] { self->queue_->async([shared] { (*shared)(false, letGo()); }); });
}

void PcscSmartCard::start(uint64_t epoch, const BeginReply& reply) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool stale = !current(epoch);
        const bool open = open_;
        if (stale || open) {
            lock.unlock();
            starts_->leave();
            reply(!stale, stale ? std::optional<Error>(letGo()) : std::nullopt);
            return;
        }
        inCall_ = true;
    }
    // Connecting is quick; beginning the transaction waits for as long as another program
    // holds the reader's transaction, which may be for good.
    Connection made;
    LONG rv;
    {
        BlockingCall blocking;
        rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &made.context);
        if (rv != SCARD_S_SUCCESS) made.context = 0;
        if (rv == SCARD_S_SUCCESS) {
            rv = SCardConnect(made.context, readerName_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                              &made.handle, &made.protocol);
            if (rv != SCARD_S_SUCCESS) made.handle = 0;
        }
        if (rv == SCARD_S_SUCCESS) {
            rv = SCardBeginTransaction(made.handle);
            made.inTransaction = rv == SCARD_S_SUCCESS;
        }
    }
    bool stale;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inCall_ = false;
        stale = !current(epoch);
        if (rv == SCARD_S_SUCCESS && !stale) {
            connection_ = std::exchange(made, Connection{});
            open_ = true;
        }
    }
    // A start that succeeded after its card was let go ends its transaction at once, before the
    // reader's next start may run.
    release(made);
    starts_->leave();
    if (rv != SCARD_S_SUCCESS) {
        reply(false, pcscError(rv));
    } else if (stale) {
        reply(false, letGo());
    } else {
        reply(true, std::nullopt);
    }
}

LONG PcscSmartCard::transmit(const Connection& connection, const Bytes& apdu, Bytes& reply) {
    const SCARD_IO_REQUEST* pci = connection.protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    reply.assign(kMaxReply, 0);
    DWORD length = static_cast<DWORD>(reply.size());
    LONG rv;
    {
        // A card that takes a command and never answers keeps this call for good.
        BlockingCall blocking;
        rv = SCardTransmit(connection.handle, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, reply.data(),
                           &length);
    }
    reply.resize(rv == SCARD_S_SUCCESS ? length : 0);
    return rv;
}

void PcscSmartCard::sendIns(uint8_t ins, uint8_t p1, uint8_t p2, std::optional<Bytes> data, std::optional<int> le,
                            SendReply reply) {
    uint64_t epoch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        epoch = epoch_;
    }
    auto self = shared_from_this();
    const uint8_t cla = this->cla();
    queue_->async([self, epoch, cla, ins, p1, p2, data = std::move(data), le, reply = std::move(reply)] {
        std::optional<Bytes> apdu = shortApdu(cla, ins, p1, p2, data, le);
        if (!apdu) {
            reply(std::nullopt, 0, pcscError(SCARD_E_INVALID_PARAMETER));
            return;
        }
        self->exchange(epoch, *apdu, cla, ins, p1, p2, data, reply);
    });
}

void PcscSmartCard::exchange(uint64_t epoch, const Bytes& apdu, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                             const std::optional<Bytes>& data, const SendReply& reply) {
    Connection connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(epoch) || !open_) {
            reply(std::nullopt, 0, noSession());
            return;
        }
        inCall_ = true;
        connection = connection_;
    }
    auto stillWanted = [this, epoch] {
        std::lock_guard<std::mutex> lock(mutex_);
        return current(epoch);
    };

    Bytes answer;
    LONG rv = transmit(connection, apdu, answer);
    // A card that asks for the right Le gets the command again with it.
    if (rv == SCARD_S_SUCCESS && answer.size() == 2 && answer[0] == 0x6C && stillWanted()) {
        std::optional<Bytes> again = shortApdu(cla, ins, p1, p2, data, answer[1] == 0 ? 256 : answer[1]);
        if (again) rv = transmit(connection, *again, answer);
    }
    Bytes collected;
    std::optional<Error> failure;
    // Reply data waiting on the card is fetched with GET RESPONSE until the card is done.
    for (int rounds = 0; rv == SCARD_S_SUCCESS && answer.size() >= 2 && answer[answer.size() - 2] == 0x61 &&
                         collected.size() < kMaxChainedData;
         ++rounds) {
        if (rounds > 0 && answer.size() == 2) {
            failure = pcscError(SCARD_F_COMM_ERROR);  // a GET RESPONSE that brought nothing asks again
            break;
        }
        if (rounds == kMaxGetResponses) {
            failure = pcscError(SCARD_F_COMM_ERROR);
            break;
        }
        if (!stillWanted()) {
            failure = letGo();
            break;
        }
        collected.insert(collected.end(), answer.begin(), answer.end() - 2);
        const uint8_t more = answer.back();
        Bytes getResponse{cla, 0xC0, 0x00, 0x00, more};
        rv = transmit(connection, getResponse, answer);
    }

    Connection released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inCall_ = false;
        // Let go of while the call was under way: the connection is released now.
        if (!current(epoch)) released = std::exchange(connection_, Connection{});
    }
    release(released);

    if (failure) {
        reply(std::nullopt, 0, *failure);
        return;
    }
    if (rv != SCARD_S_SUCCESS) {
        reply(std::nullopt, 0, pcscError(rv));
        return;
    }
    if (answer.size() < 2) {
        reply(std::nullopt, 0, pcscError(SCARD_F_COMM_ERROR));
        return;
    }
    collected.insert(collected.end(), answer.begin(), answer.end() - 2);
    const uint16_t sw = static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
    reply(collected.empty() ? std::nullopt : std::optional<Bytes>(std::move(collected)), sw, std::nullopt);
}

void PcscSmartCard::endSession() {
    Connection released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++epoch_;
        open_ = false;
        // A call under way holds the connection; it releases it when it returns.
        if (!inCall_) released = std::exchange(connection_, Connection{});
    }
    starts_->withdraw(this);
    release(released);
}

std::string PcscSmartCard::describe() const { return format("<SmartCard %@>", readerName_); }

}  // namespace platform
