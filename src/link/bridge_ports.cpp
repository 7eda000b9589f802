/*
 * Keeps a count for each marked port. Each mark adds one, and the BridgePortMark it returns takes
 * one away when destroyed or overwritten; the port is erased at zero, so contains() sees only live
 * marks. Every mark holds a shared_ptr, which keeps the set alive while any mark exists.
 */
#include "link/bridge_ports.hpp"

#include <utility>

namespace yelt::link {

BridgePortMark::BridgePortMark(BridgePortMark&& other) noexcept
    : ports_(std::move(other.ports_)), port_(other.port_) {}

BridgePortMark& BridgePortMark::operator=(BridgePortMark&& other) noexcept {
    if (this == &other) return *this;
    // This mark's own port is let go before it takes over the other's.
    if (ports_) ports_->unmark(port_);
    ports_ = std::move(other.ports_);
    port_ = other.port_;
    return *this;
}

BridgePortMark::~BridgePortMark() {
    if (ports_) ports_->unmark(port_);
}

BridgePortMark BridgePorts::mark(std::uint16_t port) {
    {
        std::lock_guard lock(mutex_);
        ++ports_[port];
    }
    return BridgePortMark(shared_from_this(), port);
}

bool BridgePorts::contains(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    return ports_.contains(port);
}

void BridgePorts::unmark(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(port);
    // Erasing at zero keeps the map free of zero counts, which contains() relies on.
    if (it != ports_.end() && --it->second == 0) ports_.erase(it);
}

}  // namespace yelt::link
