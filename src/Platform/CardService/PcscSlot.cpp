/*
 * Maps PC/SC reader event states to slot states, keeps the current state under a lock, and makes
 * card objects that share the reader's start gate.
 */
#include "Platform/CardService/PcscSlot.h"

#include <PCSC/pcsclite.h>

#include "Platform/CardService/PcscSmartCard.h"

namespace platform {

CardSlotState PcscSlot::stateFromReaderState(DWORD eventState, DWORD atrLength) {
    // These flags are checked first, so they win over any presence flags set alongside them.
    if (eventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE | SCARD_STATE_UNAVAILABLE)) return CardSlotState::Missing;
    if (eventState & SCARD_STATE_EMPTY) return CardSlotState::Empty;
    if (eventState & SCARD_STATE_PRESENT) {
        if (eventState & SCARD_STATE_MUTE) return CardSlotState::MuteCard;
        // A card whose answer to reset has not been read yet is still being powered.
        return atrLength > 0 ? CardSlotState::ValidCard : CardSlotState::Probing;
    }
    // An event state without any recognised flag counts as a missing reader.
    return CardSlotState::Missing;
}

CardSlotState PcscSlot::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::shared_ptr<SmartCard> PcscSlot::makeSmartCard() {
    const CardSlotState s = state();
    // The state is read once and may change right after. MuteCard and Probing still get a card
    // object.
    if (s == CardSlotState::Missing || s == CardSlotState::Empty) return nullptr;
    return std::make_shared<PcscSmartCard>(name_, starts_);
}

void PcscSlot::update(CardSlotState state) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unchanged state is dropped, and observers are told outside the lock.
        if (state_ == state) return;
        state_ = state;
    }
    notifyStateChanged();
}

}  // namespace platform
