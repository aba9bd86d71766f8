/*
 * Keeps the current list of card readers, watches each reader's card state, and runs APDU
 * exchanges over card sessions that are reused per reader and session id. start registers for
 * reader-name changes; every delivery, the first one included, rescans: it ends all sessions,
 * looks up each named reader (waiting a bounded time for each) and observes its state. Exchanges
 * are serialised by requestMutex_ and wait on semaphores with bounded waits, while mutex_ guards
 * the readers, models, sessions, error codes and idle timer. An idle timer on its own serial queue
 * ends every session once no exchange has moved its deadline for idleTimeSeconds.
 */
#include "SmartCard/SmartCardManager.h"

#include <cmath>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/Semaphore.h"
#include "Platform/PlainLog.h"
#include "SmartCard/CardUtil.h"

namespace {

using platform::CardSlot;
using platform::CardSlotState;
using platform::SmartCard;

// sharedManager makes the instance on first use; setSharedManager may replace it, and after a null
// one the next sharedManager call makes a new one.
std::mutex gSharedMutex;
std::shared_ptr<SmartCardManager> gShared;  // guarded by gSharedMutex

// Far enough to mean "never" and short enough not to overflow a clock.
constexpr double kLongestIdleSeconds = 1e9;

bool sameId(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // A nil id on either side never matches: a request without one never reuses a session.
    return a && b && *a == *b;
}

// Observations arrive on the card service's own thread. The manager must never be destroyed
// there: it owns the card service, whose destructor joins that very thread. So the reference
// an observation took is let go on another thread.
void releaseElsewhere(std::shared_ptr<SmartCardManager>&& self) {
    // The lambda is mutable so that reset can drop the captured pointer; if it was the last owner,
    // the destructor runs on the global queue.
    platform::DispatchQueue::globalConcurrent()->async([held = std::move(self)]() mutable { held.reset(); });
}

// The slot state goes through CardUtil's mapping; the result is what errorCode_ and the models'
// card status hold.
int64_t mapped(CardSlotState state) { return static_cast<int64_t>(CardUtil::mapCardStatus(static_cast<int64_t>(state))); }

}  // namespace

std::shared_ptr<SmartCardManager> SmartCardManager::sharedManager() {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    // create runs start, whose first delivery runs the whole first scan, so the first caller
    // blocks for that scan with gSharedMutex held, and concurrent first callers wait for it and
    // then share the same instance.
    if (!gShared) gShared = create(platform::CardSlotManager::defaultManager());
    return gShared;
}

void SmartCardManager::setSharedManager(std::shared_ptr<SmartCardManager> manager) {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    gShared = std::move(manager);
}

std::shared_ptr<SmartCardManager> SmartCardManager::create(std::shared_ptr<platform::CardSlotManager> manager) {
    return create(std::move(manager), Waits{});
}

// start needs weak_from_this, which works only once a shared_ptr owns the object; that is why
// construction (guarded by Passkey) and start are separate steps joined here.
std::shared_ptr<SmartCardManager> SmartCardManager::create(std::shared_ptr<platform::CardSlotManager> manager, Waits waits) {
    auto self = std::make_shared<SmartCardManager>(Passkey{}, std::move(manager), waits);
    self->start();
    return self;
}

SmartCardManager::SmartCardManager(Passkey, std::shared_ptr<platform::CardSlotManager> manager, Waits waits)
    : manager_(std::move(manager)), waits_(waits), idleQueue_(platform::DispatchQueue::createSerial("pellix.card.idle")) {}

SmartCardManager::~SmartCardManager() {
    std::shared_ptr<platform::DispatchSource> timer;
    std::shared_ptr<platform::Observation> names;
    std::vector<ObservedSlot> slots;
    std::vector<std::shared_ptr<CardSessionInfo>> sessions;
    {
        // Everything is taken out under mutex_, then cancelled and ended after the lock is
        // released.
        std::lock_guard<std::mutex> lock(mutex_);
        timer = std::move(idleTimer_);
        names = std::move(slotNamesObservation_);
        slots = std::move(slots_);
        sessions = std::move(cardSessions_);
    }
    if (timer) timer->cancel();
    if (names) names->cancel();
    for (const ObservedSlot& s : slots) {
        if (s.observation) s.observation->cancel();
    }
    // No card stays held by a manager that is gone.
    endSessions(std::move(sessions));
}

// ---- Readers ----

void SmartCardManager::start() {
    // Without a card service there are no readers and no observation: slotModels answers nullopt
    // and errorCode answers 201.
    if (!manager_) {
        platform::plainLog("Card manager is null");
        std::lock_guard<std::mutex> lock(mutex_);
        errorCode_ = 201;
        return;
    }
    // A weak capture keeps the registration from holding the manager alive.
    std::weak_ptr<SmartCardManager> weak = weak_from_this();
    // The first delivery runs the whole first scan here, before the registration returns.
    auto observation = manager_->observeSlotNames([weak] {
        if (auto self = weak.lock()) {
            self->slotNamesChanged();
            releaseElsewhere(std::move(self));
        }
    });
    // The token is stored only after registration returns, that is, after the first scan has
    // finished.
    std::lock_guard<std::mutex> lock(mutex_);
    slotNamesObservation_ = std::move(observation);
}

void SmartCardManager::slotNamesChanged() {
    // scanMutex_ keeps two deliveries from scanning at the same time; the old entries are swapped
    // out under mutex_ and cancelled outside it.
    std::lock_guard<std::mutex> scan(scanMutex_);
    std::vector<ObservedSlot> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old.swap(slots_);
    }
    for (const ObservedSlot& s : old) {
        // An entry without a token is still being registered by a lookup of an older scan;
        // that lookup sees the newer scan and drops its own observation.
        if (s.observation && !s.observation->cancel()) {
            platform::plainLog("Error! %@",
                               platform::format("Cannot remove an observer for the key path \"state\" from %@ "
                                                "because it is not registered as an observer.",
                                                s.slot->describe()));
        }
    }
    updateSlots();
}

void SmartCardManager::updateSlots() {
    const std::vector<std::string> names = manager_->slotNames();
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slotNames_ = names;
        slotModels_.emplace();
        slots_.clear();
        // Each lookup is tagged with this number. For example, a lookup from scan 3 that answers
        // after scan 4 began sees 3 != 4 in slotFound and is dropped.
        generation = ++scanGeneration_;
    }
    // Sessions from the previous list end, since after a rescan a reader name may denote another
    // reader or none.
    closeCardSessions();
    // With no readers the models are an empty list, not nullopt, and errorCode answers 201.
    if (names.empty()) {
        platform::plainLog("No slot available.");
        std::lock_guard<std::mutex> lock(mutex_);
        errorCode_ = 201;
        return;
    }
    std::weak_ptr<SmartCardManager> weak = weak_from_this();
    for (const std::string& name : names) {
        platform::plainLog("SmartCard reader found: %@", name);
        auto semaphore = std::make_shared<platform::Semaphore>(0);
        // The lookup may answer after the wait has ended; it holds only a weak reference and its
        // own semaphore, so a late signal touches nothing of a newer lookup.
        manager_->getSlotWithName(name, [weak, generation, name, semaphore](std::shared_ptr<CardSlot> slot) {
            if (auto self = weak.lock()) self->slotFound(generation, name, std::move(slot));
            semaphore->signal();
        });
        // The wait is at most waits_.slotLookup per reader, so a scan of N readers can block for N
        // times that. errorCode_ is set to 0 after each reader, whether or not its lookup
        // answered.
        semaphore->wait(waits_.slotLookup);
        std::lock_guard<std::mutex> lock(mutex_);
        errorCode_ = 0;
    }
}

void SmartCardManager::slotFound(uint64_t generation, const std::string& name, std::shared_ptr<CardSlot> slot) {
    if (!slot) {
        platform::plainLog("Did not find slot with name: %@", name);
        return;
    }
    auto model = std::make_shared<SCSlotModel>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A lookup that answers after a newer scan began belongs to a list that is gone.
        if (generation != scanGeneration_) return;
        // The model joins the list empty; it gets its name and slot only after its observation is
        // in place.
        slotModels_->push_back(model);
        slots_.push_back({slot, nullptr});
    }
    std::weak_ptr<SmartCardManager> weak = weak_from_this();
    // The first delivery runs at once: the entry has no reader object yet, so only the
    // status codes and the sessions are affected by it.
    std::shared_ptr<platform::Observation> observation = slot->observeState([weak](const std::shared_ptr<CardSlot>& s) {
        if (auto self = weak.lock()) {
            self->slotStateChanged(s);
            releaseElsewhere(std::move(self));
        }
    });
    // The state is read after the observation is registered, so a change in between is also
    // delivered to the observation.
    const CardSlotState state = slot->state();
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != scanGeneration_) return;  // the observation is dropped with its token
    for (ObservedSlot& s : slots_) {
        // The first matching entry without a token takes this one; an entry of a later scan never
        // appears here because the generation was checked just above.
        if (s.slot == slot && !s.observation) {
            s.observation = std::move(observation);
            break;
        }
    }
    // Until this point the model has no name, so slotWithName cannot hand out a reader whose setup
    // is unfinished.
    model->setSuffixedName(name);
    model->setSlot(slot);
    model->setCardStatus(mapped(state));
}

void SmartCardManager::slotStateChanged(const std::shared_ptr<CardSlot>& slot) {
    const CardSlotState state = slot->state();
    const bool valid = state == CardSlotState::ValidCard;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slotModels_) {
            for (const auto& model : *slotModels_) {
                // Models are matched by slot object identity, not by name.
                if (model->slot() == slot) model->setCardStatus(mapped(state));
            }
        }
        // Any reader's state change overwrites the manager-wide codes: a valid card sets both to
        // 0; otherwise errorCodeNative_ holds the raw state and errorCode_ the mapped one.
        if (valid) {
            errorCode_ = 0;
            errorCodeNative_ = 0;
        } else {
            errorCodeNative_ = static_cast<int64_t>(state);
            errorCode_ = mapped(state);
        }
    }
    // A card that went away, or stopped answering, on any reader ends every session.
    if (!valid) closeCardSessions();
}

// Each model is copied so callers cannot change the manager's own models; nullopt when no scan has
// run.
std::optional<std::vector<std::shared_ptr<SCSlotModel>>> SmartCardManager::slotModels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!slotModels_) return std::nullopt;
    std::vector<std::shared_ptr<SCSlotModel>> copies;
    copies.reserve(slotModels_->size());
    for (const auto& model : *slotModels_) copies.push_back(std::make_shared<SCSlotModel>(*model));
    return copies;
}

std::vector<std::string> SmartCardManager::slotNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slotNames_;
}

// Matches on the exact suffixed name among the current models; nullptr before a scan, for an
// unknown name, or for a model still being set up.
std::shared_ptr<CardSlot> SmartCardManager::slotWithName(const std::string& name) {
    if (!manager_) {
        platform::plainLog("Card manager is null");
        std::lock_guard<std::mutex> lock(mutex_);
        errorCode_ = 201;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!slotModels_) return nullptr;
    for (const auto& model : *slotModels_) {
        if (model->suffixedName() && *model->suffixedName() == name) return model->slot();
    }
    return nullptr;
}

int64_t SmartCardManager::errorCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorCode_;
}

int64_t SmartCardManager::errorCodeNative() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorCodeNative_;
}

void SmartCardManager::removeObservers() {
    std::vector<std::shared_ptr<platform::Observation>> observations;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The tokens are taken out but the entries stay; a null token, from a lookup still
        // registering or from an earlier removal, is logged as not registered.
        for (ObservedSlot& s : slots_) observations.push_back(std::move(s.observation));
    }
    for (const auto& o : observations) {
        if (!o || !o->cancel()) platform::plainLog("%@", "Cannot remove an observer for the key path \"state\" because it is not registered as an observer.");
    }
}

std::string SmartCardManager::description() const {
    std::string slots = "(null)";
    int64_t code;
    int64_t native;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        code = errorCode_;
        native = errorCodeNative_;
        if (slotModels_) {
            slots = "(";
            // For example, no models give "(null)", an empty list gives "()", and two models give
            // "(\n    a,\n    b\n)".
            for (size_t i = 0; i < slotModels_->size(); ++i) {
                slots += (i ? ",\n    " : "\n    ") + (*slotModels_)[i]->description();
            }
            slots += slotModels_->empty() ? ")" : "\n)";
        }
    }
    return platform::format("ErrorCode: %li, ErrorCodeNative: %li, Slots: %@", static_cast<long>(code),
                            static_cast<long>(native), slots);
}

// ---- Sessions and APDUs ----

double SmartCardManager::idleTimeSeconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idleTimeSeconds_;
}

void SmartCardManager::setIdleTimeSeconds(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    idleTimeSeconds_ = seconds;
}

std::optional<ResponseAPDU> SmartCardManager::sendApduString(const std::optional<std::string>& apdu,
                                                             const std::string& slotName,
                                                             const std::optional<std::string>& sessionId) {
    return sendApduCommand(CommandAPDU(apdu), slotName, sessionId);
}

std::optional<ResponseAPDU> SmartCardManager::sendApduCommand(const CommandAPDU& command, const std::string& slotName,
                                                              const std::optional<std::string>& sessionId) {
    // requestMutex_ serialises exchanges and closeCardSession. The scope is declared after the
    // lock, so it is destroyed while the lock is still held, and the idle check it runs on leaving
    // cannot overlap another request.
    std::lock_guard<std::mutex> request(requestMutex_);
    RequestScope scope(*this);
    std::shared_ptr<SmartCard> card = cardForSlot(slotName, sessionId);
    if (!card) {
        platform::plainLog("Could not access card in slot %@", slotName);
        std::lock_guard<std::mutex> lock(mutex_);
        errorCode_ = 200;
        return std::nullopt;
    }

    // Shared with the reply, which may come after the wait: then it is dropped.
    struct Exchange {
        std::mutex mutex;
        bool abandoned = false;
        long errorCode = 0;
        std::optional<ResponseAPDU> reply;
    };
    auto exchange = std::make_shared<Exchange>();
    auto semaphore = std::make_shared<platform::Semaphore>(0);
    const bool expiredAtOnce = trasmitCommand(
        command, card, [exchange, semaphore](std::optional<platform::Bytes> data, uint16_t sw, std::optional<platform::Error> error) {
            {
                std::lock_guard<std::mutex> lock(exchange->mutex);
                if (exchange->abandoned) return;
                if (error) exchange->errorCode = error->code;
                exchange->reply.emplace(std::move(data), sw);
            }
            semaphore->signal();
        });
    // If nothing answers within waits_.exchange, the reply stays empty and the native code stays
    // 0.
    semaphore->wait(waits_.exchange);
    long nativeCode;
    std::optional<ResponseAPDU> reply;
    {
        std::lock_guard<std::mutex> lock(exchange->mutex);
        exchange->abandoned = true;
        nativeCode = exchange->errorCode;
        reply = std::move(exchange->reply);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // errorCode_ is 0 whether or not a reply came; errorCodeNative_ holds the card service's
        // error code from the reply, or 0.
        errorCode_ = 0;
        errorCodeNative_ = nativeCode;
    }
    // An idle time of zero or less ends every session after each exchange, so every exchange
    // begins a new session.
    if (expiredAtOnce) closeCardSessions();
    return reply;
}

// Each reader has at most one session. It is reused only for the same non-null id with an opened
// card. For example, with session "A" on reader R, a request with "B" on R ends A's session and
// begins B's; a null id always begins a new one.
std::shared_ptr<SmartCard> SmartCardManager::cardForSlot(const std::string& slotName,
                                                         const std::optional<std::string>& sessionId) {
    std::shared_ptr<CardSessionInfo> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = cardSessions_.begin(); it != cardSessions_.end(); ++it) {
            if ((*it)->slotName() != slotName) continue;
            if (sameId((*it)->sessionId(), sessionId) && (*it)->opened() && (*it)->card()) return (*it)->card();
            // The reader's session belongs to another id (or to none): it ends first.
            replaced = *it;
            cardSessions_.erase(it);
            break;
        }
    }
    // The replaced session is ended outside mutex_.
    if (replaced) replaced->card()->endSession();
    return cardWithNewSession(sessionId, slotName);
}

std::shared_ptr<SmartCard> SmartCardManager::cardWithNewSession(const std::optional<std::string>& sessionId,
                                                                const std::string& slotName) {
    std::shared_ptr<SmartCard> card = beginSessionForSlot(slotName);
    std::lock_guard<std::mutex> lock(mutex_);
    if (card) {
        cardSessions_.push_back(std::make_shared<CardSessionInfo>(card, slotName, sessionId, true));
        return card;
    }
    // 301 is set only when no earlier step already recorded a more specific code.
    if (errorCode_ == 0) errorCode_ = 301;
    return nullptr;
}

std::shared_ptr<SmartCard> SmartCardManager::beginSessionForSlot(const std::string& slotName) {
    std::shared_ptr<CardSlot> slot = slotWithName(slotName);
    if (!slot) {
        platform::plainLog("Could not create slot with name %@", slotName);
        std::lock_guard<std::mutex> lock(mutex_);
        errorCode_ = 201;
        return nullptr;
    }
    const CardSlotState state = slot->state();
    if (state != CardSlotState::ValidCard) {
        platform::plainLog("Slot '%@' do not have a valid card ", slotName);
        std::lock_guard<std::mutex> lock(mutex_);
        errorCode_ = mapped(state);
        return nullptr;
    }
    std::shared_ptr<SmartCard> card = slot->makeSmartCard();
    return card && beginSession(card) ? card : nullptr;
}

bool SmartCardManager::beginSession(const std::shared_ptr<SmartCard>& card) {
    struct Begin {
        std::mutex mutex;
        bool answered = false;
        bool success = false;
    };
    auto begin = std::make_shared<Begin>();
    auto semaphore = std::make_shared<platform::Semaphore>(0);
    card->beginSession([begin, semaphore](bool success, std::optional<platform::Error> error) {
        if (!success) platform::plainLog("Could not begin session.");
        if (error) platform::plainLog("Could not begin session with error %@", error->describe());
        {
            std::lock_guard<std::mutex> lock(begin->mutex);
            begin->answered = true;
            begin->success = success;
        }
        semaphore->signal();
    });
    // The wait is at most waits_.sessionBegin.
    semaphore->wait(waits_.sessionBegin);
    {
        std::lock_guard<std::mutex> lock(begin->mutex);
        if (begin->answered) return begin->success;
    }
    // Given up: nobody will record this session. The card service drops the start, or ends the
    // session should it begin after all, and the reader's next start is not kept behind it.
    card->endSession();
    return false;
}

bool SmartCardManager::trasmitCommand(const CommandAPDU& command, const std::shared_ptr<SmartCard>& card,
                                      SmartCard::SendReply reply) {
    // The deadline is moved before sending, so the idle time counts from the start of each
    // exchange.
    const bool expiredAtOnce = resetIdleTimer();
    card->setCla(command.cla());
    std::optional<int> le;
    if (command.le()) le = *command.le();
    card->sendIns(command.ins(), command.p1(), command.p2(), command.commandData(), le,
                  [reply = std::move(reply)](std::optional<platform::Bytes> data, uint16_t sw, std::optional<platform::Error> error) {
                      // The error is copied before it is moved into reply, so it can still be
                      // logged afterwards.
                      const std::optional<platform::Error> logged = error;
                      reply(std::move(data), sw, std::move(error));
                      if (logged) platform::plainLog("Error: %@", logged->describe());
                  });
    return expiredAtOnce;
}

bool SmartCardManager::resetIdleTimer() {
    std::shared_ptr<platform::DispatchSource> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        double seconds = idleTimeSeconds_;
        // The negated test also catches NaN, which otherwise would pass on to the duration
        // arithmetic.
        if (!(seconds > 0)) {
            // The deadline has passed as soon as it is armed; the caller ends the sessions
            // once its exchange is over, so no exchange of its own is cut short.
            dropped = std::move(idleTimer_);
        } else {
            // For example, 3600 gives a deadline one hour from now; 1e12 is clamped to 1e9
            // seconds.
            seconds = std::min(seconds, kLongestIdleSeconds);
            const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
            idleDeadline_ = std::chrono::steady_clock::now() + delay;
            if (!idleTimer_) {
                idleTimer_ = platform::DispatchSource::makeTimer(idleQueue_);
                std::weak_ptr<SmartCardManager> weak = weak_from_this();
                idleTimer_->setEventHandler([weak] {
                    if (auto self = weak.lock()) self->idleTimerExceeded();
                });
                // The timer fires once (interval kForever, no leeway); later resets only move its
                // fire time.
                idleTimer_->setTimer(delay, platform::DispatchSource::kForever, std::chrono::nanoseconds(0));
                idleTimer_->resume();
            } else {
                idleTimer_->setTimer(delay, platform::DispatchSource::kForever, std::chrono::nanoseconds(0));
            }
            return false;
        }
    }
    if (dropped) dropped->cancel();
    return true;
}

void SmartCardManager::idleTimerExceeded() { endSessionsIfIdle(); }

// Runs on idleQueue_ when the timer fires and at the end of every request through RequestScope.
void SmartCardManager::endSessionsIfIdle() {
    std::shared_ptr<platform::DispatchSource> timer;
    std::vector<std::shared_ptr<CardSessionInfo>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An exchange that moved the deadline after the timer fired keeps the sessions.
        if (!idleTimer_ || std::chrono::steady_clock::now() < idleDeadline_) return;
        // A request under way is not cut short, nor waited for here: it ends the sessions
        // itself once it is over, if the deadline has still passed by then.
        if (requestUnderWay_) return;
        timer = std::move(idleTimer_);
        ended.swap(cardSessions_);
    }
    // The timer is cancelled outside the lock and dropped, so the next exchange makes a new one.
    timer->cancel();
    endSessions(std::move(ended));
}

SmartCardManager::RequestScope::RequestScope(SmartCardManager& manager) : manager_(manager) {
    std::lock_guard<std::mutex> lock(manager_.mutex_);
    manager_.requestUnderWay_ = true;
}

SmartCardManager::RequestScope::~RequestScope() {
    {
        std::lock_guard<std::mutex> lock(manager_.mutex_);
        manager_.requestUnderWay_ = false;
    }
    manager_.endSessionsIfIdle();
}

// A null id matches no session. Taking requestMutex_ makes this wait for an exchange in progress,
// so that exchange's card is not ended under it.
void SmartCardManager::closeCardSession(const std::optional<std::string>& sessionId) {
    if (!sessionId) return;
    std::lock_guard<std::mutex> request(requestMutex_);
    std::vector<std::shared_ptr<CardSessionInfo>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = cardSessions_.begin(); it != cardSessions_.end();) {
            if (sameId((*it)->sessionId(), sessionId)) {
                ended.push_back(*it);
                it = cardSessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    endSessions(std::move(ended));
}

// Takes no requestMutex_: it is called from scans and state changes, which may run during an
// exchange.
void SmartCardManager::closeCardSessions() {
    std::vector<std::shared_ptr<CardSessionInfo>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended.swap(cardSessions_);
    }
    endSessions(std::move(ended));
}

// Sessions without a card are skipped.
void SmartCardManager::endSessions(std::vector<std::shared_ptr<CardSessionInfo>> sessions) {
    for (const auto& s : sessions) {
        if (s->card()) s->card()->endSession();
    }
}

std::vector<std::shared_ptr<CardSessionInfo>> SmartCardManager::cardSessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cardSessions_;
}
