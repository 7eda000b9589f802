#include "app/setup_gate.hpp"

#include <utility>

#include "common/log.hpp"

namespace yelt::app {

namespace {

void log_closed_during_setup() {
    log::info(log::kAppTarget, kClosedDuringSetup);
}

}  // namespace

void SetupGate::keep_log_guard(log::LogGuard guard) {
    std::lock_guard lock(mutex_);
    guard_.emplace(std::move(guard));
}

bool SetupGate::start_unless_closed(
    const std::function<void(std::optional<log::LogGuard>)>& start) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            start(std::exchange(guard_, std::nullopt));
            started_ = true;
            return true;
        }
        if (std::exchange(reported_, true)) return false;
    }
    log_closed_during_setup();
    return false;
}

void SetupGate::close() {
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(closed_, true) || started_ || !guard_) return;
        reported_ = true;
    }
    log_closed_during_setup();
}

void SetupGate::detach_at_end(std::function<void()> detach) {
    std::lock_guard lock(detach_mutex_);
    detaches_.push_back(std::move(detach));
}

void SetupGate::detach_all() {
    std::vector<std::function<void()>> detaches;
    {
        std::lock_guard lock(detach_mutex_);
        detaches.swap(detaches_);
    }
    for (auto& detach : detaches)
        detach();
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
