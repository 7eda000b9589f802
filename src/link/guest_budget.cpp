/*
 * Limits how many guests are held at once, overall and per address, by making one held guest give
 * way whenever a newcomer would go over a limit. Guests sit in a vector whose positions are
 * tracked by an id map, and each guest points at its address's count. A GuestPlace handle reports
 * stages and hands its place back, and one counter issues both ids and stage times.
 */
#include "link/guest_budget.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

namespace yelt::link {

GuestPlace::GuestPlace(GuestPlace&& other) noexcept
    : budget_(std::move(other.budget_)), id_(other.id_) {}

// Releases the place this handle already holds, so that place is not leaked.
GuestPlace& GuestPlace::operator=(GuestPlace&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        id_ = other.id_;
    }
    return *this;
}

void GuestPlace::reached(GuestStage stage) {
    if (budget_) budget_->reached(id_, stage);
}

void GuestPlace::release() {
    if (!budget_) return;
    budget_->give_back(id_);
    budget_.reset();
}

GuestBudget::GuestBudget(std::size_t total, std::size_t per_address)
    : total_(total), per_address_(std::max<std::size_t>(per_address, 1)) {
    guests_.reserve(total_);
}

// Removes a guest by moving the last one into its slot and re-indexing that guest. An address
// whose count reaches 0 is erased.
GuestBudget::Guest GuestBudget::take(std::size_t index) {
    Guest guest = std::move(guests_[index]);
    index_.erase(guest.id);
    if (index + 1 != guests_.size()) {
        guests_[index] = std::move(guests_.back());
        index_[guests_[index].id] = index;
    }
    guests_.pop_back();
    if (--guest.address->second == 0) by_address_.erase(by_address_.find(guest.address->first));
    guest.address = nullptr;
    return guest;
}

// One pass for the most guests an address holds, one for the guest that gives way: a full budget
// of 128 is scanned in well under a microsecond, far less than the accept that calls for it.
std::size_t GuestBudget::giving_way(const Address* own) const {
    // Counts the newcomer toward its own address. For example, a share of 2 already held by the
    // newcomer's address counts as 3.
    auto holding = [own](const Guest& g) { return g.address->second + (g.address == own ? 1 : 0); };
    std::size_t most = own ? own->second + 1 : 1;
    for (const Guest& g : guests_)
        most = std::max(most, holding(g));
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < guests_.size(); ++i) {
        const Guest& g = guests_[i];
        if (holding(g) != most) continue;
        // Among the fullest addresses, the guest at the earliest stage gives way first, and the
        // oldest guest wins a tie.
        if (!chosen ||
            std::tie(g.stage, g.since) < std::tie(guests_[*chosen].stage, guests_[*chosen].since))
            chosen = i;
    }
    // Some address holds `most` guests (the newcomer's own only when it holds guests besides the
    // newcomer), so one is always chosen.
    return chosen.value_or(0);
}

GuestPlace GuestBudget::admit(std::string address, GuestCloser close) {
    std::optional<Guest> giving_way_now;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        auto own = by_address_.find(address);
        Address* own_entry = own == by_address_.end() ? nullptr : &*own;
        const bool at_share = own_entry && own_entry->second >= per_address_;
        // An empty budget never evicts, so admission always succeeds.
        if ((at_share || guests_.size() >= total_) && !guests_.empty()) {
            giving_way_now = take(giving_way(own_entry));
        }
        id = ++steps_;
        Address& entry = *by_address_.try_emplace(address, 0).first;
        ++entry.second;
        index_.emplace(id, guests_.size());
        guests_.push_back(Guest{id, &entry, GuestStage::TcpOnly, id, std::move(close)});
    }
    // The evicted guest's closer gets the newcomer's address and runs after the lock is released.
    if (giving_way_now && giving_way_now->close) giving_way_now->close(address);
    return GuestPlace(shared_from_this(), id);
}

void GuestBudget::reached(std::uint64_t id, GuestStage stage) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    Guest& guest = guests_[it->second];
    // Stages only move forward; `since` records when the latest stage was reached.
    if (stage <= guest.stage) return;
    guest.stage = stage;
    guest.since = ++steps_;
}

void GuestBudget::give_back(std::uint64_t id) {
    std::optional<Guest> gone;  // its closer is dropped outside the lock
    std::lock_guard lock(mutex_);
    auto it = index_.find(id);
    // An unknown id is ignored, so a second give-back does nothing.
    if (it != index_.end()) gone = take(it->second);
}

std::size_t GuestBudget::held() const {
    std::lock_guard lock(mutex_);
    return guests_.size();
}

std::size_t GuestBudget::held_by(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second;
}

}  // namespace yelt::link
