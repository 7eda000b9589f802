/*
 * Counts the places held by connections still in their handshake, in all and per address, under
 * one mutex. take refuses when either count is at its limit, and a HandshakeSlot gives its place
 * back once, through give_back.
 */
#include "link/handshake_slots.hpp"

#include <utility>

namespace yelt::link {

HandshakeSlot& HandshakeSlot::operator=(HandshakeSlot&& other) noexcept {
    if (this != &other) {
        // The slot held before is given back first; after the move, other's pointer is null, so
        // its destructor gives nothing back.
        release();
        slots_ = std::move(other.slots_);
        address_ = std::move(other.address_);
    }
    return *this;
}

void HandshakeSlot::release() {
    if (!slots_) return;
    // Resetting the pointer makes a second release, or the later destructor, do nothing.
    slots_->give_back(address_);
    slots_.reset();
}

std::expected<HandshakeSlot, NoSlot> HandshakeSlots::take(std::string address) {
    {
        std::lock_guard lock(mutex_);
        auto it = by_address_.find(address);
        const std::size_t of_address = it == by_address_.end() ? 0 : it->second;
        // The per-address limit is checked first, so when both are reached the answer is
        // AddressFull.
        if (of_address >= per_address_) return std::unexpected(NoSlot::AddressFull);
        if (held_ >= total_) return std::unexpected(NoSlot::AllFull);
        ++by_address_[address];
        ++held_;
    }
    return HandshakeSlot(shared_from_this(), std::move(address));
}

void HandshakeSlots::give_back(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(address);
    // An address whose count reaches zero is erased, keeping the map free of zeros.
    if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
    --held_;
}

std::size_t HandshakeSlots::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t HandshakeSlots::held_by(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second;
}

}  // namespace yelt::link
