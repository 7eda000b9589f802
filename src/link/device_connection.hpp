#pragma once
// One live device session as the link state's session table holds it: who the device is and the
// queue of frame texts that the session's writer seals and sends.

#include <cstdint>
#include <string>

#include "common/unbounded_channel.hpp"

namespace yelt::link {

// The compact JSON texts of frames for one device, in the order they are to be sent.
using SessionSender = async::UnboundedSender<std::string>;
using SessionReceiver = async::UnboundedReceiver<std::string>;

// A device as its session knows it: the id settled by its handshake and its static public key.
struct DeviceIdentity {
    std::string device_id;
    std::string pubkey_b64;

    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// No device type here: readers take it from the paired device with the same public key.
struct DeviceConnection {
    std::string device_id;   // equal to its key in the session table
    std::string name;        // as announced in the handshake
    std::string pubkey_b64;  // exactly as it arrived in the handshake
    SessionSender outgoing;  // dropping the last sender ends the session's writer
    std::uint64_t connection_serial = 0;

    [[nodiscard]] DeviceIdentity identity() const { return {device_id, pubkey_b64}; }
};

}  // namespace yelt::link
