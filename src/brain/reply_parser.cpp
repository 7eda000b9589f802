#include "brain/reply_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stop_token>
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

// The search reads candidates without building values, and stops (no action found) once it has
// spent more than this much work in all: a reply of any shape is decided in time linear in its
// length. Work is the bytes read, plus a fixed charge per candidate for what trying one costs
// whatever its length (a reply of a million tiny candidates reads few bytes). An honest reply
// needs about one read of itself.
constexpr std::size_t kWorkPerByte = 8;
constexpr std::size_t kWorkFloor = 256 * 1024;
constexpr std::size_t kWorkPerCandidate = 64;

// Reads one candidate as JSON5 without building its value, and finds whether it has the accepted
// shape: a top-level "kind", or a top-level "action" whose last value is an object. JSON5 reads
// every strict JSON text, so a candidate it refuses is refused by both readers. Gives up once the
// reader is past `limit` bytes or `stop` is requested.
class ShapeProbe final : public json::detail::ShapeSink {
  public:
    ShapeProbe(std::size_t limit, const std::stop_token& stop) : limit_(limit), stop_(stop) {}

    bool key(std::string& k) override {
        if (depth_ == 1) {
            member_ = k == "kind" ? Member::Kind : k == "action" ? Member::Action : Member::Other;
            if (member_ == Member::Kind) has_kind_ = true;
        }
        return tick();
    }
    void syntax_error(const json::detail::SyntaxError&) override {
        failed_ = true;
        read_ = std::max(read_, place->reached);
    }

    // Bytes read before the candidate was decided (or given up).
    [[nodiscard]] std::size_t read(std::size_t candidate_size) const {
        return failed_ || gave_up_ ? read_ : candidate_size;
    }
    [[nodiscard]] bool gave_up() const { return gave_up_; }
    [[nodiscard]] bool accepted() const {
        return !failed_ && !gave_up_ && (has_kind_ || action_object_);
    }

  private:
    enum class Member : std::uint8_t { Other, Kind, Action };

    bool scalar() override {
        if (depth_ == 1 && member_ == Member::Action) action_object_ = false;
        return tick();
    }
    bool open(bool object) override {
        if (++depth_ > json::detail::kMaxDepth) {
            failed_ = true;  // "nesting too deep", as the readers say
            return false;
        }
        if (depth_ == 2 && member_ == Member::Action) action_object_ = object;
        return tick();
    }
    bool close() override {
        --depth_;
        return tick();
    }
    bool tick() {
        read_ = place->after;
        if (read_ > limit_ || ((++events_ & 0x3FF) == 0 && stop_.stop_requested())) {
            gave_up_ = true;
            return false;
        }
        return true;
    }

    std::size_t limit_;
    const std::stop_token& stop_;
    std::size_t depth_ = 0;
    std::size_t read_ = 0;
    std::size_t events_ = 0;
    Member member_ = Member::Other;
    bool has_kind_ = false;
    bool action_object_ = false;
    bool failed_ = false;
    bool gave_up_ = false;
};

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

std::expected<ParsedReply, std::string> parse_model_reply(std::string_view reply,
                                                          const std::stop_token& stop) {
    if (reply.size() > kMaxReplyBytes) return std::unexpected(std::string(kReplyTooLarge));
    std::string_view cleaned = clean_reply(reply);

    BraceMatcher braces(cleaned);
    std::optional<json::Value> accepted;
    std::size_t accepted_at = 0;
    const std::size_t budget = kWorkPerByte * cleaned.size() + kWorkFloor;
    std::size_t spent = 0;
    for (std::size_t open = cleaned.find('{'); open != std::string_view::npos;
         open = cleaned.find('{', open + 1)) {
        std::uint32_t close = braces.closing(open);
        if (close == BraceMatcher::kNone) continue;
        if (braces.too_deep(open, json::detail::kMaxDepth))
            continue;  // both readers would refuse it
        std::string_view candidate = cleaned.substr(open, close - open + 1);
        if (spent >= budget || stop.stop_requested()) break;
        spent += kWorkPerCandidate;
        ShapeProbe probe(budget - std::min(spent, budget), stop);
        json::detail::drive_json5(candidate, probe);
        spent += probe.read(candidate.size());
        if (probe.gave_up()) break;
        if (!probe.accepted()) continue;
        // The value itself, read as before: strict JSON first, JSON5 when that fails.
        spent += candidate.size();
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
