#include "link/guest_budget.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace yelt::link {

GuestPlace::GuestPlace(GuestPlace&& other) noexcept
    : budget_(std::move(other.budget_)), id_(other.id_) {}

GuestPlace& GuestPlace::operator=(GuestPlace&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        id_ = other.id_;
    }
    return *this;
}

void GuestPlace::progressed() {
    if (budget_) budget_->progressed(id_);
}

void GuestPlace::release() {
    if (!budget_) return;
    budget_->give_back(id_);
    budget_.reset();
}

GuestBudget::Guest GuestBudget::take(Guests::iterator it) {
    Guest guest = std::move(*it);
    by_id_.erase(guest.id);
    auto count = by_address_.find(guest.address);
    if (count != by_address_.end() && --count->second == 0) by_address_.erase(count);
    guests_.erase(it);
    return guest;
}

GuestPlace GuestBudget::admit(std::string address, GuestCloser close) {
    std::optional<Guest> giving_way;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        auto count = by_address_.find(address);
        if (count != by_address_.end() && count->second >= per_address_) {
            auto own = std::find_if(guests_.begin(), guests_.end(),
                                    [&](const Guest& g) { return g.address == address; });
            giving_way = take(own);
        } else if (guests_.size() >= total_ && !guests_.empty()) {
            giving_way = take(guests_.begin());
        }
        id = next_id_++;
        ++by_address_[address];
        guests_.push_back(Guest{id, std::move(address), std::move(close)});
        by_id_.emplace(id, std::prev(guests_.end()));
    }
    if (giving_way && giving_way->close) giving_way->close();
    return GuestPlace(shared_from_this(), id);
}

void GuestBudget::progressed(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it != by_id_.end()) guests_.splice(guests_.end(), guests_, it->second);
}

void GuestBudget::give_back(std::uint64_t id) {
    std::optional<Guest> gone;  // its closer is dropped outside the lock
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it != by_id_.end()) gone = take(it->second);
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
