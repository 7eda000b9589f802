/*
 * Declares how announcements and the UpdateInfo report are read from and written to JSON, and
 * serialises a report through that schema. Both schemas are function-local statics built on first
 * use. The report's schema nests the announcement schema, so both are written in one shape.
 */
#include "update/update_info.hpp"

namespace yelt::update {

using json::field;

const json::RecordSchema<Announcement>& announcement_schema() {
    static const json::RecordSchema<Announcement> schema{
        "struct Announcement",
        {
            field("id", &Announcement::id),
            field("title", &Announcement::title),
            field("body", &Announcement::body),
            field("severity", &Announcement::severity).or_default(),
        }};
    return schema;
}

// No field here is marked or_default, so all five keys are read as required and written in this
// order.
const json::RecordSchema<UpdateInfo>& update_info_schema() {
    static const json::RecordSchema<UpdateInfo> schema{
        "struct UpdateInfo",
        {
            field("update_available", &UpdateInfo::update_available),
            field("version", &UpdateInfo::version),
            field("notes", &UpdateInfo::notes),
            field("url", &UpdateInfo::url),
            field("announcements", &UpdateInfo::announcements, announcement_schema()),
        }};
    return schema;
}

std::string update_info_to_json(const UpdateInfo& info) {
    return update_info_schema().to_string(info);
}

}  // namespace yelt::update
