#include "link/roster.hpp"

namespace yelt::link {

RosterCandidate connected_device_info(const DeviceConnection& session,
                                      const std::vector<store::PairedDevice>& paired) {
    RosterCandidate candidate{session.device_id, session.name,
                              std::string(store::kDefaultDeviceType)};
    for (const auto& device : paired) {
        if (device.pubkey_b64 == session.pubkey_b64) {
            candidate.device_type = device.device_type;
            break;
        }
    }
    return candidate;
}

// The roster's frames and page event come with the link server; until then nobody listens.
void push_roster(LinkState& /*link*/) {}

}  // namespace yelt::link
