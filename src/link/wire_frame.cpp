/*
 * Defines the JSON form of WireFrame through one schema that both writes and reads frames. It
 * builds new frames with a fresh id and timestamp, and derives the key under which a frame's
 * waiter is found.
 */
#include "link/wire_frame.hpp"

#include <utility>

#include "common/clock.hpp"
#include "common/uuid.hpp"

namespace yelt::link {

const json::RecordSchema<WireFrame>& wire_frame_schema() {
    // Built once, on the first call; the payload's or_default lets a frame without "payload" still
    // read.
    static const json::RecordSchema<WireFrame> schema{
        "struct WireFrame",
        {
            json::field("v", &WireFrame::v),
            json::field("id", &WireFrame::id),
            json::field("ts", &WireFrame::ts),
            json::field("from", &WireFrame::from),
            json::field("to", &WireFrame::to),
            json::field("type", &WireFrame::type, msg_kind_schema()),
            json::field("task_id", &WireFrame::task_id),
            json::field("payload", &WireFrame::payload).or_default(),
        }};
    return schema;
}

WireFrame new_wire_frame(std::string_view from, std::string_view to, MsgKind kind,
                         std::optional<std::string> task_id, json::Value payload) {
    WireFrame frame;
    // New frames always carry version 1.
    frame.v = 1;
    frame.id = uuid::new_uuid_v4();
    frame.ts = now_ms();
    frame.from = std::string(from);
    frame.to = std::string(to);
    frame.type = kind;
    frame.task_id = std::move(task_id);
    frame.payload = std::move(payload);
    return frame;
}

std::string wire_frame_to_json(const WireFrame& frame) {
    return wire_frame_schema().to_string(frame);
}

std::expected<WireFrame, std::string> read_wire_frame(std::string_view text) {
    return wire_frame_schema().from_text(text);
}

std::string correlation_of(const WireFrame& frame) {
    // File frames correlate by the payload's "transfer_id" when it is a string; otherwise by
    // task_id, and failing that by the frame's own id.
    switch (frame.type) {
        case MsgKind::FileOffer:
        case MsgKind::FileAccept:
        case MsgKind::FileChunk:
        case MsgKind::FileComplete:
            if (const json::Value* id = frame.payload.find("transfer_id")) {
                if (const std::string* text = id->as_string()) return *text;
            }
            break;
        default:
            break;
    }
    // A FileChunk whose "transfer_id" is missing or not a string falls through to here.
    if (frame.task_id) return *frame.task_id;
    return frame.id;
}

std::string waiter_key(MsgKind kind, std::string_view correlation) {
    // A kind named N with correlation C gives "N|C".
    std::string key(kind_name(kind));
    key += '|';
    key += correlation;
    return key;
}

}  // namespace yelt::link
