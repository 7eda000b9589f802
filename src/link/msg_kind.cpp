/*
 * Maps each message kind to its wire text and back through one table built on first use, so both
 * directions read the same list and cannot disagree.
 */
#include "link/msg_kind.hpp"

namespace yelt::link {

const json::EnumRule<MsgKind>& msg_kind_schema() {
    // The static is built once, on the first call, and the language makes that safe across
    // threads; the 24 texts follow MsgKind's order, one per kind.
    static const json::EnumRule<MsgKind> schema{
        "task.request",
        "task.step",
        "observation.request",
        "observation",
        "action",
        "action.result",
        "task.result",
        "task.cancel",
        "confirm.request",
        "confirm.response",
        "file.offer",
        "file.accept",
        "file.chunk",
        "file.complete",
        "ping",
        "error",
        "schedule.create",
        "schedule.cancel",
        "schedule.list",
        "schedule.update",
        "schedule.parse",
        "schedule.draft",
        "devices.roster",
        "pair.auth",
    };
    return schema;
}

std::string_view kind_name(MsgKind kind) {
    return msg_kind_schema().name(kind);
}

std::expected<MsgKind, std::string> link_kind_from_json(std::string_view text) {
    return msg_kind_schema().from_name(text);
}

}  // namespace yelt::link
