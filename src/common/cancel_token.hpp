#pragma once
// A cancellation token shared by everything that works for one activity (a task, a shell command):
// copies share one state, and cancelling is final.

#include <stop_token>

#include "common/awaitable.hpp"

namespace yelt::async {

class CancelToken {
  public:
    CancelToken() = default;  // a fresh token, not cancelled

    // Cancels every copy; later calls do nothing. Thread-safe; wakes every wait().
    void cancel() const { source_.request_stop(); }
    [[nodiscard]] bool is_cancelled() const { return source_.stop_requested(); }

    // For blocking code (a child process to kill): poll it, or register a std::stop_callback,
    // which runs at once when the token is already cancelled.
    [[nodiscard]] std::stop_token stop_token() const { return source_.get_token(); }

    // Completes once the token is cancelled (at once when it already is). When the wait itself is
    // cancelled (it lost a race) it throws system_error(operation_aborted).
    [[nodiscard]] asio::awaitable<void> wait() const;

  private:
    // std::stop_source is already a cheap handle to shared state; it is never default-empty here.
    std::stop_source source_;
};

}  // namespace yelt::async
