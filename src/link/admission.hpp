#pragma once
// What a connection may do before it has proven that it holds its device's key. Until its first
// sealed message opens under its keys it has shown only a paired phone's public key and device id,
// which travel in clear, so it is a guest:
// - it blocks no one: a device id that the paired list records belongs to the key of its newest
//   record, whatever sessions exist, and another device id is held against another key only by a
//   proven session, at the HELLO as everywhere else;
// - it is given no work: what waits for an answer (an action, an observation or confirmation
//   request, a file offer) goes only to a proven session, and routing counts proven sessions
//   only; frames that need no answer (device lists, schedule updates, a task's steps and result
//   for the phone that started it) go to whatever session the device has;
// - its cost is bounded: it reads messages of at most kGuestMessageBytes, and it holds a place in
//   the guest budget (guest_budget.hpp), which it may have to give up to a newcomer until then.
// The link state, the handshake, the server and the task paths ask these; none re-checks a piece
// of them by hand.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "link/device_connection.hpp"
#include "store/store_data.hpp"

namespace yelt::link {

// The largest message (and frame) an unproven connection may send: a HELLO is under 1 KiB, and a
// phone's first sealed message is a small frame.
inline constexpr std::size_t kGuestMessageBytes = 64 * 1024;

// Whether `holder`, the session under a device id, keeps a connection of `pubkey_b64` from that id.
[[nodiscard]] inline bool holds_id_against(const DeviceConnection& holder,
                                           std::string_view pubkey_b64) {
    return holder.proven && holder.pubkey_b64 != pubkey_b64;
}

// Whether a connection of `pubkey_b64` is kept from `device_id`. An id that `paired` records
// belongs to the key of its newest record (the latest `paired_at`; on a tie, the later in the
// list), whatever sessions exist: a peer that has seen two phones' HELLOs cannot announce one's id
// under the other's key, nor can a peer holding a reinstalled phone's old key (it travels in
// clear) announce the id that the phone's new key was paired under since, so no session of
// another key ever displaces the phone's own. The older records stay until the user removes
// them. Otherwise (an id that no record names, one whose newest record is this key's, or a
// `pairing` the user allowed with a valid token, such as a reinstalled phone that keeps its id
// under a new key) only a proven session under the id (`holder`, none when the id has no session)
// holds it against another key.
[[nodiscard]] inline bool id_kept_from(std::string_view device_id, std::string_view pubkey_b64,
                                       const std::vector<store::PairedDevice>& paired,
                                       const DeviceConnection* holder, bool pairing = false) {
    const store::PairedDevice* newest = nullptr;
    for (const auto& device : paired)
        if (device.device_id == device_id && (!newest || device.paired_at >= newest->paired_at))
            newest = &device;
    if (newest && newest->pubkey_b64 != pubkey_b64 && !pairing) return true;
    return holder && holds_id_against(*holder, pubkey_b64);
}

// Why a connection is kept from a device id: the refusal's text, at the HELLO and at admission.
[[nodiscard]] inline std::string device_id_held_text(std::string_view device_id) {
    std::string text = "device id ";
    text += device_id;
    text += " is held by another device";
    return text;
}

// Whether requests that wait for an answer may go to `session`, and routing may count it.
[[nodiscard]] inline bool takes_requests(const DeviceConnection& session) {
    return session.proven;
}

}  // namespace yelt::link
