#pragma once
// A device's session on the link, from its WELCOME to its end: served at once when its key has no
// session, else waiting as one of the key's candidates; proven once its first frame opens under
// its keys, which makes it the key's one session; its writer, which seals what is queued for the
// phone; its read loop, which opens and dispatches what the phone sends; and the watch that closes
// a phone that stopped reading.

#include <expected>
#include <memory>
#include <string>

#include "common/awaitable.hpp"
#include "link/guest_budget.hpp"
#include "link/handshake.hpp"
#include "link/link_connection.hpp"
#include "link/link_server_options.hpp"
#include "link/link_state.hpp"

namespace yelt::link {

// Where a connection past its WELCOME came from: its address (one candidate per address and key)
// and whether it is one of this program's relay bridges.
struct SessionOrigin {
    std::string address;
    bool bridged = false;
};

// Runs the session of the admitted device on its connection's strand until it ends; the end text
// for the log, if any. Ends with the connection closed and the session out of the link state.
// Until its proof the connection holds `place` (none for a relay bridge's) and reads messages of
// at most kGuestMessageBytes.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> run_session(
    std::shared_ptr<LinkState> link, std::shared_ptr<LinkConnection> conn, AdmittedDevice admitted,
    LinkServerOptions options, SessionOrigin origin, GuestPlace place);

}  // namespace yelt::link
