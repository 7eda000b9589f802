#pragma once
// The PC's end of the phone link: a WebSocket listener for phones on the local network (and for
// the relay bridge, over loopback). Every accepted connection runs the handshake and then the
// device's session: its sealing writer and its read loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/awaitable.hpp"

namespace yelt::link {

class LinkState;

inline constexpr std::uint16_t kFirstLinkPort = 17817;
inline constexpr std::uint16_t kLastLinkPort = 17840;

struct LinkServerOptions {
    std::string address = "0.0.0.0";  // IPv4 only
    // Tried in ascending order; when none can be bound (or first_port is 0), the system picks a
    // port.
    std::uint16_t first_port = kFirstLinkPort;
    std::uint16_t last_port = kLastLinkPort;
    // The WebSocket upgrade, then the HELLO, each get this long.
    std::chrono::milliseconds upgrade_limit{std::chrono::seconds(20)};
    std::chrono::milliseconds hello_limit{std::chrono::seconds(20)};
    // Connections between accept and WELCOME; more are closed at once.
    std::size_t max_handshakes = 64;
};

// Binds, publishes the port in the link state and accepts for ever. Returns only when no
// listener can be set up: "could not bind link server: {}", or the system's text when the bound
// address cannot be read.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> run_link_server(
    std::shared_ptr<LinkState> link, LinkServerOptions options = {});

// Starts run_link_server on `executor`, never awaited; its failure is logged as ERROR
// "link server exited" with the field error.
void spawn_link_server(const async::Executor& executor, std::shared_ptr<LinkState> link,
                       LinkServerOptions options = {});

}  // namespace yelt::link
