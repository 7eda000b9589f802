#include "app/setup_gate.hpp"

#include <utility>

namespace yelt::app {

void SetupGate::keep_log_guard(log::LogGuard guard) {
    std::lock_guard lock(mutex_);
    guard_.emplace(std::move(guard));
}

bool SetupGate::start_unless_closed(
    const std::function<void(std::optional<log::LogGuard>)>& start) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    start(std::exchange(guard_, std::nullopt));
    return true;
}

void SetupGate::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool SetupGate::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void SetupGate::release_log_guard() {
    std::optional<log::LogGuard> guard;
    {
        std::lock_guard lock(mutex_);
        guard = std::exchange(guard_, std::nullopt);
    }
    if (guard) guard->release();
}

}  // namespace yelt::app
