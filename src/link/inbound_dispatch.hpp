#pragma once
// Where one frame from a connected device goes: to the transfer stream of its file transfer, to
// the task waiting for it, to the phone-message router, or to the link's own small handlers.

#include <cstdint>
#include <string_view>

#include "link/device_connection.hpp"
#include "link/wire_frame.hpp"

namespace yelt::link {

class LinkState;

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
// the sender is the session's device.
Dispatched dispatch_inbound_frame(LinkState& link, const DeviceIdentity& sender, WireFrame frame);

}  // namespace yelt::link
