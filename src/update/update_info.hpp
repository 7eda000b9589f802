#pragma once
// What an update check reports to the page: whether a newer release may be offered, the release's
// version, notes and download page, and the maker's announcements.

#include <string>
#include <vector>

#include "common/json_record.hpp"

namespace yelt::update {

struct Announcement {
    std::string id;
    std::string title;
    std::string body;
    // Free text, passed on and never interpreted; empty when the manifest gives none.
    std::string severity;

    friend bool operator==(const Announcement&, const Announcement&) = default;
};

struct UpdateInfo {
    // True only for a newer release whose download page is on the allowed domain.
    bool update_available = false;
    std::string version;
    std::string notes;
    // The release's download page when allowed, else empty.
    std::string url;
    std::vector<Announcement> announcements;

    friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// Read with `severity` optional; always written with all four keys.
[[nodiscard]] const json::RecordSchema<Announcement>& announcement_schema();
[[nodiscard]] const json::RecordSchema<UpdateInfo>& update_info_schema();

// Compact JSON, keys in field order; the empty record is the answer when nothing was learnt.
[[nodiscard]] std::string update_info_to_json(const UpdateInfo& info);

}  // namespace yelt::update
