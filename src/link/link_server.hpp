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
    // The WebSocket upgrade request must come this soon after the accept; the HELLO this soon
    // after the upgrade.
    std::chrono::milliseconds upgrade_limit{std::chrono::seconds(5)};
    std::chrono::milliseconds hello_limit{std::chrono::seconds(20)};
    // Connections between accept and WELCOME; while this many run, further connections wait in
    // the listener's backlog.
    std::size_t max_handshakes = 16;
    // Of those, one address may hold this many; a further connection from it is closed at once,
    // so that one peer cannot keep the others out.
    std::size_t max_handshakes_per_address = 4;
    // A new connection of a key that has a live session takes that session's place once its
    // first frame opens under its keys. One that sends no frame for `proof_limit` takes it only
    // when the live session does not answer a WebSocket ping within `ping_limit` (a half-open
    // socket); otherwise it is closed.
    std::chrono::milliseconds proof_limit{std::chrono::seconds(20)};
    std::chrono::milliseconds ping_limit{std::chrono::seconds(5)};
    // A session whose queue stays over its bound this long, or whose writer waits this long for
    // one write, is closed: its phone has stopped reading.
    std::chrono::milliseconds stall_limit{std::chrono::seconds(30)};
};

// Until WELCOME a message may be this large (a HELLO is under 1 KiB); after it, kMaxMessageBytes.
inline constexpr std::size_t kMaxHandshakeMessageBytes = 64 * 1024;
// Lines per second about connections that end before WELCOME; past it they are counted only.
inline constexpr std::size_t kUnwelcomedLinesPerSecond = 20;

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
