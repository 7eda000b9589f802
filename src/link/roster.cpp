#include "link/roster.hpp"

#include <utility>

#include "common/json_writer.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"
#include "store/settings_store.hpp"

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

std::string device_roster_to_json(const std::vector<DeviceListEntry>& entries) {
    json::Writer writer;
    writer.begin_array();
    for (const auto& entry : entries) {
        writer.begin_object();
        writer.key("device_id");
        writer.string(entry.device_id);
        writer.key("name");
        writer.string(entry.name);
        writer.key("pubkey_b64");
        writer.string(entry.pubkey_b64);
        writer.key("connected");
        writer.boolean(entry.connected);
        writer.key("device_type");
        writer.string(entry.device_type);
        writer.end_object();
    }
    writer.end_array();
    return writer.take();
}

json::Value roster_entry(const RosterCandidate& candidate) {
    return json::Value(json::Object{{"device_id", candidate.device_id},
                                    {"device_type", candidate.device_type},
                                    {"name", candidate.name}});
}

void push_roster(LinkState& link, const RosterAudience& audience) {
    // The page's half: emitted under the session lock, so page events leave in the order in which
    // the pushes took it.
    if (audience.page) {
        std::unique_lock lock(link.sessions_mutex_);
        std::vector<store::PairedDevice> paired;
        if (link.store_) paired = store::list_paired(*link.store_);
        auto entries = LinkState::merge_device_list(link.sessions_, paired);
        if (link.ui_)
            (void)link.ui_->emit_page_event(kDevicesChangedEvent, device_roster_to_json(entries));
    }

    // The devices' half: a snapshot of the sessions, then one frame per recipient without a lock.
    struct Recipient {
        std::string device_id;
        SessionSender outgoing;
    };
    std::vector<RosterCandidate> candidates;
    std::vector<Recipient> recipients;
    {
        std::shared_lock lock(link.sessions_mutex_);
        std::vector<store::PairedDevice> paired;
        if (link.store_) paired = store::list_paired(*link.store_);
        for (const auto& [id, session] : link.sessions_) {
            // An unproven session hears of the others (it cannot read what is sealed for the
            // device unless it is the device) but is not heard of.
            if (session.proven) candidates.push_back(connected_device_info(session, paired));
            if (audience.includes(session.device_id))
                recipients.push_back(Recipient{session.device_id, session.outgoing});
        }
    }
    if (recipients.empty()) return;

    const std::string own_id = link.own_device_id();
    for (const auto& recipient : recipients) {
        json::Array devices;
        for (const auto& candidate : candidates)
            if (candidate.device_id != recipient.device_id)
                devices.push_back(roster_entry(candidate));
        WireFrame frame =
            new_wire_frame(own_id, recipient.device_id, MsgKind::DevicesRoster, std::nullopt,
                           json::Value(json::Object{{"devices", json::Value(std::move(devices))}}));
        // A session that has just ended misses it; the next change pushes again.
        (void)queue_frame_text(recipient.outgoing, MsgKind::DevicesRoster,
                               wire_frame_to_json(frame));
    }
}

}  // namespace yelt::link
