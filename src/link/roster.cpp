#include "link/roster.hpp"

#include "common/json_record.hpp"

namespace yelt::link {

namespace {

const json::RecordSpec<DeviceListEntry>& device_list_entry_spec() {
    static const json::RecordSpec<DeviceListEntry> spec{
        "struct DeviceListEntry",
        {
            json::field("device_id", &DeviceListEntry::device_id),
            json::field("name", &DeviceListEntry::name),
            json::field("pubkey_b64", &DeviceListEntry::pubkey_b64),
            json::field("connected", &DeviceListEntry::connected),
            json::field("device_type", &DeviceListEntry::device_type),
        }};
    return spec;
}

}  // namespace

std::string device_roster_to_json(const std::vector<DeviceListEntry>& entries) {
    json::Writer writer;
    writer.begin_array();
    for (const auto& entry : entries)
        device_list_entry_spec().write(writer, entry);
    writer.end_array();
    return writer.take();
}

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
