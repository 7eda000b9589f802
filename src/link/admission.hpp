#pragma once
// What a connection may do before it has proven that it holds its device's key. Until its first
// sealed message opens under its keys it has shown only a paired phone's public key and device id,
// which travel in clear, so it is a guest:
// - it blocks no one: only a proven session holds a device id against another key, at the HELLO
//   as everywhere else;
// - it is given no work: what waits for an answer (an action, an observation or confirmation
//   request, a file offer) goes only to a proven session, and routing counts proven sessions
//   only; frames that need no answer (device lists, schedule updates, a task's steps and result
//   for the phone that started it) go to whatever session the device has;
// - its cost is bounded: it reads messages of at most kGuestMessageBytes, and it holds a place in
//   the guest budget (guest_budget.hpp), which it may have to give up to a newcomer until then.
// The link state, the handshake, the server and the task paths ask these; none re-checks a piece
// of them by hand.

#include <cstddef>
#include <string_view>

#include "link/device_connection.hpp"

namespace yelt::link {

// The largest message (and frame) an unproven connection may send: a HELLO is under 1 KiB, and a
// phone's first sealed message is a small frame.
inline constexpr std::size_t kGuestMessageBytes = 64 * 1024;

// Whether `holder`, the session under a device id, keeps a connection of `pubkey_b64` from that id.
[[nodiscard]] inline bool holds_id_against(const DeviceConnection& holder,
                                           std::string_view pubkey_b64) {
    return holder.proven && holder.pubkey_b64 != pubkey_b64;
}

// Whether requests that wait for an answer may go to `session`, and routing may count it.
[[nodiscard]] inline bool takes_requests(const DeviceConnection& session) {
    return session.proven;
}

}  // namespace yelt::link
