#pragma once
// A relay bridge carries one paired phone's link through an internet relay: a WebSocket client
// connection to the relay in the phone's room and, while the phone is there, a loopback connection
// to this PC's own link server, which then runs its usual handshake and session for the phone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/awaitable.hpp"
#include "common/cancel_token.hpp"

namespace yelt::link {

class LinkState;

inline constexpr std::string_view kRelayLogTarget = "yelt_desktop::link::relay";
// Looked for anywhere in a text message from the relay, exactly as written (no blank allowed).
inline constexpr std::string_view kStateUpMarker = R"("state":"up")";
inline constexpr std::string_view kStateDownMarker = R"("state":"down")";
// Back-off, in the protocol's seconds: the first wait and the cap of the doubling.
inline constexpr int kRelayFirstDelay = 2;
inline constexpr int kRelayMaxDelay = 60;
// The session error of a relay connection closed because it took nothing for the stall limit.
inline constexpr std::string_view kRelayStalled = "relay stalled: peer not reading";

struct RelayOptions {
    // Between two passes of the supervisor.
    std::chrono::milliseconds pass_interval{std::chrono::seconds(5)};
    // How long one second of back-off lasts (tests shorten it).
    std::chrono::milliseconds backoff_second{std::chrono::seconds(1)};
    // Connecting to the relay (TCP, TLS and the upgrade), and opening a local bridge.
    std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
    // A relay connection silent this long is pinged, and dropped when it stays silent.
    std::chrono::milliseconds idle_limit{std::chrono::seconds(60)};
    // A relay connection that takes nothing the bridge sends for this long is closed (the relay
    // passes on a phone's back-pressure: the phone has stopped reading), as the link server
    // closes a local phone's session.
    std::chrono::milliseconds stall_limit{std::chrono::seconds(30)};
    // Called after each relay session of a bridge, before its wait: the session's error (empty
    // after a clean end) and the wait in back-off seconds. For tests; may be empty.
    std::function<void(const std::string& error, int delay_seconds)> on_session_end;
};

// The relay URL (already trimmed), "?room=" and the room id, joined as they are.
[[nodiscard]] std::string relay_bridge_url(std::string_view relay_url, std::string_view room);

// The wait after a failed session, given the one before: doubled, at most kRelayMaxDelay.
[[nodiscard]] int next_relay_delay(int delay);

// Where a WebSocket client connects: "ws://" or "wss://" (TLS), the host, the port (80 and 443
// by default) and the request target (path and query; "/" when the URL has no path).
struct RelayEndpoint {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

// Errors name what is wrong without repeating the URL, which may carry a secret.
[[nodiscard]] std::expected<RelayEndpoint, std::string> parse_relay_url(std::string_view url);

// The URL for a log line: a user name or password and the query are replaced by "[redacted]".
[[nodiscard]] std::string redacted_relay_url(std::string_view url);

// The bridge: connects to the relay in `room`, carries the phone's messages to the link server
// over loopback and back, and after each session waits (2 seconds after a clean end, a doubling
// back-off after an error) and connects again. Never ends by itself.
[[nodiscard]] asio::awaitable<void> run_relay_bridge(std::string relay_url, std::string room,
                                                     std::shared_ptr<LinkState> link,
                                                     RelayOptions options = {});

// Starts run_relay_bridge on a strand of its own. Cancelling `abort` stops it at its next
// suspension point; its relay and loopback connections close with it.
void spawn_relay_bridge(const async::Executor& executor, std::string relay_url, std::string room,
                        std::shared_ptr<LinkState> link, RelayOptions options,
                        async::CancelToken abort);

}  // namespace yelt::link
