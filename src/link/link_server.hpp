#pragma once
// The PC's end of the phone link: a WebSocket listener for phones on the local network (and for
// the relay bridge, over loopback). Every accepted connection runs the handshake and then the
// device's session: its sealing writer and its read loop.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "common/awaitable.hpp"
#include "link/link_server_options.hpp"

namespace yelt::link {

class LinkState;

// Lines per second about connections that end before their proof (a guest that gave way among
// them); past it they are counted only.
inline constexpr std::size_t kUnprovenLinesPerSecond = 20;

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
