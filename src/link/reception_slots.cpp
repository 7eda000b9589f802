/*
 * Counts each device's running receptions under one mutex: try_take raises the count while it is
 * below the limit and returns a Ticket, whose destruction lowers the count again through release.
 */
#include "link/reception_slots.hpp"

namespace yelt::link {

ReceptionSlots::Ticket::~Ticket() {
    // A moved-from ticket holds no slots and releases nothing.
    if (slots_) slots_->release(device_id_);
}

std::optional<ReceptionSlots::Ticket> ReceptionSlots::try_take(std::string_view device_id) {
    std::string id(device_id);
    {
        std::lock_guard lock(mutex_);
        std::size_t& count = running_[id];
        if (count >= per_device_) return std::nullopt;
        ++count;
    }
    // The shared_ptr keeps these slots alive until the last ticket releases.
    return std::optional<Ticket>(std::in_place, shared_from_this(), std::move(id));
}

std::size_t ReceptionSlots::running(std::string_view device_id) const {
    std::lock_guard lock(mutex_);
    auto it = running_.find(std::string(device_id));
    return it == running_.end() ? 0 : it->second;
}

void ReceptionSlots::release(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(device_id);
    if (it == running_.end()) return;
    if (--it->second == 0) running_.erase(it);
}

}  // namespace yelt::link
