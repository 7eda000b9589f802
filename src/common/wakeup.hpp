#pragma once
// A latched wake-up for the channels: notify() before a wait is remembered, so a consumer that
// checks its state, finds nothing and then waits cannot miss a notification made in between.

#include <memory>

#include "common/awaitable.hpp"

namespace yelt::async {

class Wakeup {
  public:
    Wakeup();

    // Wakes the current waiter, or the next one to wait. Thread-safe; never blocks on the waiter.
    void notify() const;

    // Completes at the next notification (at once if one is pending). One waiter at a time. A wait
    // cancelled through its cancellation slot throws system_error(operation_aborted).
    [[nodiscard]] asio::awaitable<void> wait() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace yelt::async
