#pragma once
// The device-list broadcast that follows every change of the connected devices, and the entry it
// (and task routing) makes of each connected session.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.hpp"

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

// One paired device as the page's device list shows it.
struct DeviceListEntry {
    std::string device_id;  // the connected session's, else the paired record's
    std::string name;       // likewise
    std::string pubkey_b64;
    std::string device_type;
    bool connected = false;

    friend bool operator==(const DeviceListEntry&, const DeviceListEntry&) = default;
};

// The page event that carries the device list.
inline constexpr std::string_view kDevicesChangedEvent = "devices://changed";

// Compact JSON array; each object's keys in the order "device_id", "name", "pubkey_b64",
// "connected", "device_type".
[[nodiscard]] std::string device_roster_to_json(const std::vector<DeviceListEntry>& entries);

// {"device_id", "device_type", "name"}, as a generic value (keys sorted).
[[nodiscard]] json::Value roster_entry(const RosterCandidate& candidate);

// The session's id and name, and the device type of the first paired device with the session's
// public key, or "phone" when none has it (a session may outlive its pairing briefly).
[[nodiscard]] RosterCandidate connected_device_info(const DeviceConnection& session,
                                                    const std::vector<store::PairedDevice>& paired);

// Who a push_roster tells: by default the page and every session.
struct RosterAudience {
    bool page = true;
    // Only this session (a new one, whose list is all that changed) ...
    std::optional<std::string> only;
    // ... or every session but this one (its own list did not change).
    std::optional<std::string> all_but;

    [[nodiscard]] bool includes(const std::string& device_id) const {
        if (only) return device_id == *only;
        return !all_but || device_id != *all_but;
    }
};

// Tells the page ("devices://changed" with the device list) and every session (a
// "devices.roster" frame listing the other connected devices) the current state. Only proven
// sessions are listed as connected. Never waits and reports nothing: a page or a session that is
// gone is skipped.
void push_roster(LinkState& link, const RosterAudience& audience = {});

}  // namespace yelt::link
