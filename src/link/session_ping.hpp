#pragma once
// Asks a session's phone whether it is still there: a WebSocket ping, answered by a pong within
// the limit. A new connection of the same key that has proved nothing takes the session's place
// only when this finds the session dead (a half-open socket).
//
// The limit runs from when the ping is queued. A session that could not have answered is not
// judged by it: one whose read loop waits for a file reception's disk (it reads nothing, pongs
// included), one whose writer waits on the socket (the ping waits behind it; a phone that stopped
// reading is the stall watch's to close), and one that comes through this program's own relay
// bridge (the bridge answers for the phone, and waits for the relay's room without reading).

#include <chrono>
#include <memory>

#include "link/device_connection.hpp"
#include "link/link_connection.hpp"

namespace yelt::link {

class SessionPing final : public SessionProbe {
  public:
    // Makes the connection's reads tell this of every pong; made once per connection, before its
    // session reads.
    SessionPing(const std::shared_ptr<LinkConnection>& conn, bool bridged);

    [[nodiscard]] asio::awaitable<bool> answers_within(std::chrono::milliseconds limit) override;

  private:
    // The ping that is waiting for its pong (its timer stays in the source file, out of the
    // header).
    struct PongWait;
    using Waiting = std::shared_ptr<std::shared_ptr<PongWait>>;

    // The question itself, on the connection's strand.
    [[nodiscard]] static asio::awaitable<bool> ping_on_strand(std::shared_ptr<LinkConnection> conn,
                                                              Waiting waiting,
                                                              std::chrono::milliseconds limit,
                                                              bool bridged);

    std::weak_ptr<LinkConnection> conn_;
    bool bridged_;
    // Touched only on the connection's strand, by the pings and by the pong callback.
    Waiting waiting_;
};

}  // namespace yelt::link
