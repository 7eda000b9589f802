#pragma once
// One plaintext message between the PC and a phone: how it is made, written, read, and which
// correlation id ties a reply to the request it answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/json_value.hpp"
#include "link/msg_kind.hpp"

namespace yelt::link {

// Members in the order in which they are written.
struct WireFrame {
    std::uint8_t v = 1;  // any version is accepted when read
    std::string id;
    std::uint64_t ts = 0;  // Unix milliseconds
    std::string from;
    std::string to;
    MsgKind type = MsgKind::Ping;
    std::optional<std::string> task_id;
    json::Value payload;  // null when absent

    friend bool operator==(const WireFrame&, const WireFrame&) = default;
};

// Version 1, a fresh random UUID v4 as id, stamped now. Cannot fail.
[[nodiscard]] WireFrame new_wire_frame(std::string_view from, std::string_view to, MsgKind kind,
                                       std::optional<std::string> task_id, json::Value payload);

// Compact JSON, keys "v", "id", "ts", "from", "to", "type", "task_id", "payload" in this order;
// "task_id" and "payload" written as null when empty. Cannot fail: the writer replaces invalid
// UTF-8 instead of refusing it.
[[nodiscard]] std::string wire_frame_to_json(const WireFrame& frame);

// Reads a frame: members in any order, unknown keys skipped, a repeated member refused, or the
// positional array form; errors are the JSON reader's texts, naming "struct WireFrame".
[[nodiscard]] std::expected<WireFrame, std::string> read_wire_frame(std::string_view text);

[[nodiscard]] const json::RecordSchema<WireFrame>& wire_frame_schema();

// The id that ties a frame to its waiter or transfer stream: for the four file kinds the
// payload's "transfer_id" when it is a string; otherwise the task id; otherwise the frame id.
[[nodiscard]] std::string correlation_of(const WireFrame& frame);

// The key under which a reply of `kind` is awaited: the kind's wire text, "|", the correlation.
[[nodiscard]] std::string waiter_key(MsgKind kind, std::string_view correlation);

}  // namespace yelt::link
