#pragma once
// The device-list broadcast that follows every change of the connected devices, and the entry it
// (and task routing) makes of each connected session.

#include <string>
#include <vector>

#include "link/device_connection.hpp"
#include "store/store_data.hpp"

namespace yelt::link {

class LinkState;

// One connected device as the roster and task routing see it.
struct RosterCandidate {
    std::string device_id;
    std::string name;
    std::string device_type;

    friend bool operator==(const RosterCandidate&, const RosterCandidate&) = default;
};

// A paired device with its connection state, as the page's device list shows it.
struct DeviceListEntry {
    std::string device_id;  // the connected session's, else the paired record's
    std::string name;       // likewise
    std::string pubkey_b64;
    bool connected = false;
    std::string device_type;

    friend bool operator==(const DeviceListEntry&, const DeviceListEntry&) = default;
};

// The compact JSON array of the entries, each {"device_id","name","pubkey_b64","connected",
// "device_type"} in that order; [] when empty.
[[nodiscard]] std::string device_roster_to_json(const std::vector<DeviceListEntry>& entries);

// The session's id and name, and the device type of the first paired device with the session's
// public key, or "phone" when none has it (a session may outlive its pairing briefly).
[[nodiscard]] RosterCandidate connected_device_info(const DeviceConnection& session,
                                                    const std::vector<store::PairedDevice>& paired);

// Tells the page and every connected device the current device list. Never waits.
void push_roster(LinkState& link);

}  // namespace yelt::link
