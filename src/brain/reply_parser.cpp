#include "brain/reply_parser.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "brain/action_validation.hpp"
#include "brain/brace_matcher.hpp"
#include "common/json5.hpp"
#include "common/json_reader.hpp"
#include "common/json_sink.hpp"
#include "common/text.hpp"
#include "desktop_io/action_reader.hpp"

namespace yelt::brain {
namespace {

constexpr std::size_t kErrorPreviewChars = 220;
constexpr std::size_t kThoughtChars = 300;
constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

std::string_view clean_reply(std::string_view reply) {
    std::string_view s = text::trim(reply);
    while (s.starts_with(kJsonFence))
        s.remove_prefix(kJsonFence.size());
    while (s.starts_with(kFence))
        s.remove_prefix(kFence.size());
    while (s.ends_with(kFence))
        s.remove_suffix(kFence.size());
    return text::trim(s);
}

bool accepted_shape(const json::Value& value) {
    if (!value.is_object()) return false;
    if (value.find("kind")) return true;
    const json::Value* action = value.find("action");
    return action && action->is_object();
}

std::string no_action_error(std::string_view cleaned) {
    return fmt::format("no valid action object in reply: {}",
                       text::cut_chars(cleaned, kErrorPreviewChars));
}

}  // namespace

std::optional<std::string_view> extract_json_object(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escape = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escape) {
                escape = false;
            } else if (c == '"') {
                in_string = false;
            } else if (c == '\\') {
                escape = true;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth <= 1) return text.substr(0, i + 1);
            --depth;
        }
    }
    return std::nullopt;
}

std::expected<ParsedReply, std::string> parse_model_reply(std::string_view reply) {
    std::string_view cleaned = clean_reply(reply);
    if (reply.size() > kMaxReplyBytes) return std::unexpected(no_action_error(cleaned));

    BraceMatcher braces(cleaned);
    std::optional<json::Value> accepted;
    std::size_t accepted_at = 0;
    for (std::size_t open = cleaned.find('{'); open != std::string_view::npos;
         open = cleaned.find('{', open + 1)) {
        std::uint32_t close = braces.closing(open);
        if (close == BraceMatcher::kNone) continue;
        if (braces.too_deep(open, json::detail::kMaxDepth))
            continue;  // both readers would refuse it
        std::string_view candidate = cleaned.substr(open, close - open + 1);
        auto value = json::parse(candidate);
        if (!value) value = json::parse_json5(candidate);
        if (!value || !accepted_shape(*value)) continue;
        accepted = std::move(*value);
        accepted_at = open;
        break;
    }
    if (!accepted) return std::unexpected(no_action_error(cleaned));

    std::string_view prefix = text::trim(cleaned.substr(0, accepted_at));
    std::optional<std::string> prefix_thought;
    if (!prefix.empty()) prefix_thought = std::string(text::cut_chars(prefix, kThoughtChars));

    const json::Value* action_value = &*accepted;
    std::optional<std::string> thought;
    if (accepted->find("kind")) {
        thought = prefix_thought;
    } else {
        action_value = accepted->find("action");
        const json::Value* said = accepted->find("reasoning");
        if (!said) said = accepted->find("thought");
        if (said && said->is_string()) {
            thought = *said->as_string();
        } else {
            thought = prefix_thought;
        }
    }

    auto action = desktop_io::action_from_json(*action_value);
    if (!action)
        return std::unexpected(fmt::format("action does not match the schema: {}", action.error()));
    auto valid = validate_action(*action);
    if (!valid) return std::unexpected(std::move(valid).error());
    return ParsedReply{std::move(*action), std::move(thought)};
}

}  // namespace yelt::brain
