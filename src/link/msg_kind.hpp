#pragma once
// The 24 kinds of message that the PC and a paired phone exchange, and their wire texts.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json_record.hpp"

namespace yelt::link {

// Stored as its position in the protocol's table; the order is part of the protocol.
enum class MsgKind : std::uint8_t {
    TaskRequest,
    TaskStep,
    ObservationRequest,
    Observation,
    Action,
    ActionResult,
    TaskResult,
    TaskCancel,
    ConfirmRequest,
    ConfirmResponse,
    FileOffer,
    FileAccept,
    FileChunk,
    FileComplete,
    Ping,
    Error,
    ScheduleCreate,
    ScheduleCancel,
    ScheduleList,
    ScheduleUpdate,
    ScheduleParse,
    ScheduleDraft,
    DevicesRoster,
    PairAuth,
};

inline constexpr std::size_t kMsgKindCount = 24;

// The wire text of a kind, e.g. "action.result".
[[nodiscard]] std::string_view kind_name(MsgKind kind);

// The kind whose wire text is exactly `text` (case-sensitive), or the JSON reader's
// unknown-variant message, which lists the 24 texts.
[[nodiscard]] std::expected<MsgKind, std::string> link_kind_from_json(std::string_view text);

// The kind as a member of a JSON record.
[[nodiscard]] const json::EnumRule<MsgKind>& msg_kind_schema();

}  // namespace yelt::link
