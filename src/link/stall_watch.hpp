#pragma once
// Closing a connection whose peer has stopped reading: the link server watches each phone's
// session this way, and the relay bridge its connection to the relay, which passes a phone's
// back-pressure on.

#include <chrono>
#include <functional>
#include <optional>

#include "common/awaitable.hpp"

namespace yelt::link {

using StallClock = std::chrono::steady_clock;

// What a watch reads of the connection it watches; called on that connection's strand.
struct StallProbe {
    // True once the connection has ended: the watch ends with it.
    std::function<bool()> ended;
    // Since when the connection has been stuck (its queue over its bound, or one write pending);
    // empty while it is not.
    std::function<std::optional<StallClock::time_point>()> stuck_since;
};

// Completes with true once the connection has been stuck for `limit` without a break, or with
// false once it has ended. Looks every eighth of the limit, at least every 5 ms.
[[nodiscard]] asio::awaitable<bool> stalled_for(StallProbe probe, std::chrono::milliseconds limit);

// The earlier of two moments; either may be absent.
[[nodiscard]] std::optional<StallClock::time_point> earliest(
    std::optional<StallClock::time_point> a, std::optional<StallClock::time_point> b);

}  // namespace yelt::link
