#pragma once
// Where one frame from a connected device goes: to the transfer stream of its file transfer, to
// the task waiting for it, to the phone-message router, or to the link's own small handlers.

#include <cstdint>
#include <string_view>

#include "common/crypto.hpp"
#include "link/device_connection.hpp"
#include "link/envelope.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"

namespace yelt::link {

class SessionLines;

inline constexpr std::string_view kServerLogTarget = "yelt_desktop::link::server";
// The page event that shows an "error" frame's payload.
inline constexpr std::string_view kLinkErrorEvent = "link://error";

enum class Dispatched : std::uint8_t {
    TransferStream,
    Waiter,
    Router,        // also when the router has ended and the frame is dropped
    PingAnswered,  // also when the answer could not be queued
    ErrorShown,
    Unexpected,  // logged: nobody takes frames of this kind
};

// Hands over `frame`, received from `sender`'s session, without waiting. Waiters and transfer
// streams take only frames of the device they expect. "from", "to", "ts" and "v" play no part:
// the sender is the session's device. A transfer stream that has no room for more sets `room`
// (when given) to what the session awaits before it reads on. The WARN lines go through `lines`,
// the session's budget; without one (a frame handed over in-process) each is written.
Dispatched dispatch_inbound_frame(LinkState& link, const DeviceIdentity& sender, WireFrame frame,
                                  RoomWait* room = nullptr, SessionLines* lines = nullptr);

// What became of one text message of a session.
enum class InboundText : std::uint8_t {
    Dispatched,
    Skipped,          // logged: not an envelope, not openable, or not a frame
    Replayed,         // logged: a message that opened before in this session
    NonceMemoryFull,  // dispatched, but the session must end now so that the phone rekeys
};

// Opens a sealed text from `sender`'s session with its client-to-server key and dispatches the
// frame. Every anomaly is skipped, with a WARN line within the session's budget `lines`.
InboundText receive_sealed_text(LinkState& link, const DeviceIdentity& sender,
                                crypto::Bytes client_to_server, NonceMemory& nonces,
                                SessionLines& lines, std::string_view text);
// The same with the session's own buffers, reused from one message to the next. The frame is read
// from them before this returns, so nothing refers to them afterwards. `room` as for
// dispatch_inbound_frame.
InboundText receive_sealed_text(LinkState& link, const DeviceIdentity& sender,
                                crypto::Bytes client_to_server, NonceMemory& nonces,
                                SessionLines& lines, OpenBuffers& buffers, std::string_view text,
                                RoomWait* room = nullptr);

}  // namespace yelt::link
