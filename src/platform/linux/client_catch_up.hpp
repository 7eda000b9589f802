#pragma once
// Evidence that the client with the keyboard focus has handled the key presses sent to it. A client
// translates a press with the keyboard map as it is when it gets to the press, which under load can
// be long after the server delivered it: a keycode must keep its meaning until then.

#include <sys/types.h>

#include <chrono>

#include "platform/linux/xcb_connection.hpp"

namespace yelt::platform_linux {

// Without evidence, how long a delivered press is taken to stay untranslated at most.
inline constexpr std::chrono::milliseconds kUnconfirmedSettle{2000};

// Waits until the server has handled every request sent and written out the events they caused:
// it writes a client's events out at the latest before it reads the request after the one that
// caused them. False when the connection has broken.
[[nodiscard]] bool server_round_trips(XcbConnection& x);

class ClientCatchUp {
  public:
    using Clock = std::chrono::steady_clock;

    // Looks at the client that has the focus now; only a local client's process can be watched.
    explicit ClientCatchUp(XcbConnection& x);

    // Waits until presses that the client had been sent by `delivered` (taken after
    // server_round_trips) are handled: its main thread is seen waiting for input with nothing
    // left to come, or kUnconfirmedSettle has passed.
    void wait(Clock::time_point delivered) const;

  private:
    XcbConnection& x_;
    pid_t pid_ = 0;
};

}  // namespace yelt::platform_linux
