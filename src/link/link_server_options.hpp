#pragma once
// The link server's limits, each a parameter so that tests can shorten them. Every limit of the
// link lives here, once; docs/link-protocol.md states them as they stand here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace yelt::link {

inline constexpr std::uint16_t kFirstLinkPort = 17817;
inline constexpr std::uint16_t kLastLinkPort = 17840;

struct LinkServerOptions {
    std::string address = "0.0.0.0";  // IPv4 only
    // Tried in ascending order; when none can be bound (or first_port is 0), the system picks a
    // port.
    std::uint16_t first_port = kFirstLinkPort;
    std::uint16_t last_port = kLastLinkPort;
    // The WebSocket upgrade request must come this soon after the accept; the HELLO this soon
    // after the upgrade. At either limit the connection is closed at the socket, whatever the
    // WebSocket layer is doing.
    std::chrono::milliseconds upgrade_limit{std::chrono::seconds(5)};
    std::chrono::milliseconds hello_limit{std::chrono::seconds(20)};
    // Connections that have not proven their key yet (in their handshake, a candidate, an
    // unproven session), in all and from one address. A newcomer is never refused: when either is
    // full, another guest is closed to make room, as guest_budget.hpp chooses it. With
    // messages of at most 64 KiB until the proof, the whole budget holds 8 MiB of messages and the
    // sockets' buffers besides. The program's own relay bridges are not counted.
    std::size_t max_guests = 128;
    std::size_t guests_per_address = 4;
    // A new connection of a key that has a session takes that session's place once its first
    // frame opens under its keys. One that sends no frame for `proof_limit` takes it only when
    // the session does not answer a WebSocket ping within `ping_limit` of the ping being queued
    // (a half-open socket); otherwise it is closed.
    std::chrono::milliseconds proof_limit{std::chrono::seconds(20)};
    std::chrono::milliseconds ping_limit{std::chrono::seconds(5)};
    // A session whose queue stays over its bound this long, or whose writer waits this long for
    // one write, is closed: its phone has stopped reading.
    std::chrono::milliseconds stall_limit{std::chrono::seconds(30)};
    // A test seam, empty in the program; only tests set it. Called on the connection's strand
    // when an unproven connection's first message has arrived, before it is opened, so that a test
    // can act while a proof is under way: a newcomer that makes the guest budget choose this
    // guest, whose close must then wait on the strand until the proof has made it a session. No
    // other seam reaches that moment: the read loop opens the message and proves the connection in
    // one step on the strand, so a test that only drives sockets cannot tell whether its newcomer
    // came before the proof or after it, and a test of the budget and the connection alone would
    // not show that the read loop proves the guest before a close queued behind it runs.
    std::function<void()> before_proof;
};

}  // namespace yelt::link
