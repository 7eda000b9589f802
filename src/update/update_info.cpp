#include "update/update_info.hpp"

namespace yelt::update {

using json::field;

const json::RecordSpec<Announcement>& announcement_spec() {
    static const json::RecordSpec<Announcement> spec{
        "struct Announcement",
        {
            field("id", &Announcement::id),
            field("title", &Announcement::title),
            field("body", &Announcement::body),
            field("severity", &Announcement::severity).or_default(),
        }};
    return spec;
}

const json::RecordSpec<UpdateInfo>& update_info_spec() {
    static const json::RecordSpec<UpdateInfo> spec{
        "struct UpdateInfo",
        {
            field("update_available", &UpdateInfo::update_available),
            field("version", &UpdateInfo::version),
            field("notes", &UpdateInfo::notes),
            field("url", &UpdateInfo::url),
            field("announcements", &UpdateInfo::announcements, announcement_spec()),
        }};
    return spec;
}

std::string update_info_to_json(const UpdateInfo& info) {
    return update_info_spec().to_string(info);
}

}  // namespace yelt::update
