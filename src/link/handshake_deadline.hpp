#pragma once
// A time limit on one step of the link handshake (the WebSocket upgrade, the HELLO, an answer to
// it). When the limit passes while the step is pending, the step's pending reads and writes are
// cancelled at once; if the step is still not over a moment later, the connection is closed at
// the socket. The cancel alone does not always end a step that the WebSocket layer is in the midst
// of (its closing handshake's write to a peer that does not read).
//
// A step that has completed stands, even when its completion and the limit's came together: the
// cancel finds nothing left to end, and the step's completion, queued on the connection's strand
// before the close is looked at, marks the step over first. Runs on the connection's strand, as
// its timer does.

#include <chrono>
#include <memory>

#include "link/link_connection.hpp"

namespace yelt::link {

// How long a step may run on after its cancel before the socket is closed under it.
inline constexpr std::chrono::milliseconds kDeadlineGrace{100};

class HandshakeDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    HandshakeDeadline(const std::shared_ptr<LinkConnection>& conn, Clock::time_point deadline);
    HandshakeDeadline(const HandshakeDeadline&) = delete;
    HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;
    // The step is over: nothing more happens to the connection on its account.
    ~HandshakeDeadline();

    // Whether the limit passed while the step was pending; only a step that failed timed out.
    [[nodiscard]] bool expired() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace yelt::link
