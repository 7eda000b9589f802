/*
 * One background thread undoes the bindings once none is held and the latest use is `linger` old;
 * at destruction it undoes whatever remains at once.
 */
#include "platform/linux/temporary_keys.hpp"

#include <algorithm>

namespace yelt::platform_linux {

// restorer_ is declared last, so its thread starts only after the mutex, condition and record it
// reads are built.
TemporaryKeys::TemporaryKeys(Restore restore, Clock::duration linger)
    : restore_(std::move(restore)), linger_(linger), restorer_([this] { run(); }) {}

TemporaryKeys::~TemporaryKeys() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    restorer_.join();
}

void TemporaryKeys::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (bindings_.empty()) {
            if (stopping_) return;
            wake_.wait(lock);
            continue;
        }
        // The record is restored as a whole, timed by its latest use: one recent press keeps every
        // binding.
        Clock::time_point last_used{};
        bool held = false;
        for (const auto& [keycode, binding] : bindings_) {
            last_used = std::max(last_used, binding.last_used);
            held = held || binding.held > 0;
        }
        // While stopping, held presses and the linger are ignored, so everything is restored
        // before the thread returns.
        if (!stopping_) {
            if (held) {
                wake_.wait(lock);
                continue;
            }
            if (Clock::now() < last_used + linger_) {
                wake_.wait_until(lock, last_used + linger_);
                continue;
            }
        }
        // A map that cannot be restored (the display has gone) is not tried again.
        restore_(bindings_, last_used);
        bindings_.clear();
    }
}

}  // namespace yelt::platform_linux
