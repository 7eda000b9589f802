#pragma once
// Turns one model reply into one validated action and its optional thought, or into the error
// text the model is shown on its retry. Linear in the reply; a reply over 1 MiB is unreadable.

#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop_io/action.hpp"

namespace yelt::brain {

inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
// The failure of a reply over kMaxReplyBytes: the model is told why nothing of it was read.
inline constexpr std::string_view kReplyTooLarge = "model reply larger than 1 MiB";

struct ParsedReply {
    desktop_io::Action action;
    std::optional<std::string> thought;
};

// The search for the action object reads at most a fixed multiple of the reply's length in all
// (past that, no object is accepted); `stop` ends it early the same way, within a few
// microseconds of being requested.
[[nodiscard]] std::expected<ParsedReply, std::string> parse_model_reply(
    std::string_view reply, const std::stop_token& stop = {});

// The prefix of `text` (which starts with '{') up to and including the brace that closes it,
// counting braces outside double-quoted strings; nothing when the text ends first.
[[nodiscard]] std::optional<std::string_view> extract_json_object(std::string_view text);

}  // namespace yelt::brain
