/*
 * Decodes the two chat reply formats by streaming JSON events from the strict reader into
 * SchemaReader, which walks a small table-driven schema instead of building a document tree. Each
 * schema is an array of NodeRule indexed by position, with node 0 the root; FieldRule nodes and
 * ArrayOf element indices link one node to the next. A stack of frames tracks each open tracked
 * container, the listed fields it has seen and which node its next value belongs to, and a depth
 * counter skips the containers under unlisted fields. Only a string at a capture node reached
 * through the first element of every array is kept, and the first refusal's message is the one
 * reported.
 */
#include "providers/reply_decoder.hpp"

#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/json_sink.hpp"

namespace yelt::providers {
namespace {

// Bounds tracked frames and skipped containers together. The open that would reach 128 fails.
constexpr std::size_t kMaxDepth = 128;

enum class Shape { Ignore, Object, ArrayOf, String, StringOrNull };

struct FieldRule {
    std::string_view name;
    // The index in the schema array of the rule for this field's value.
    int node;
    bool required;
};

// One record of a reply format. Fields not listed are skipped whatever they hold.
struct NodeRule {
    Shape shape;
    std::string_view expecting;
    std::span<const FieldRule> fields;
    int element = -1;      // ArrayOf: the node of each element
    bool capture = false;  // a String(OrNull) whose value is the result (on the first-element path)
};

// The node of a value that is skipped: an unlisted field, or an array element with no element
// rule.
constexpr int kIgnore = -1;

// {"choices": [{"message": {"content": "..." | null}}, ...]}
constexpr FieldRule kCompletionFields[] = {{"choices", 1, true}};
constexpr FieldRule kChoiceFields[] = {{"message", 3, true}};
constexpr FieldRule kChoiceMessageFields[] = {{"content", 4, false}};
// Node 0 is the reply, 1 the choices array, 2 each choice, 3 its message, and 4 the content.
// Content is optional and may be null, so `"choices":[]` or a null content decodes to nullopt.
constexpr NodeRule kCompletionSchema[] = {
    {Shape::Object, "struct ChatCompletionResponse", kCompletionFields},
    {Shape::ArrayOf, "a sequence", {}, 2},
    {Shape::Object, "struct Choice", kChoiceFields},
    {Shape::Object, "struct ChoiceMessage", kChoiceMessageFields},
    {Shape::StringOrNull, "a string", {}, -1, true},
};

// {"message": {"content": "..."}}
constexpr FieldRule kOllamaFields[] = {{"message", 1, true}};
constexpr FieldRule kOllamaMessageFields[] = {{"content", 2, true}};
// Here content is required and must be a string; null is refused.
constexpr NodeRule kOllamaSchema[] = {
    {Shape::Object, "struct ChatResponse", kOllamaFields},
    {Shape::Object, "struct ResponseMessage", kOllamaMessageFields},
    {Shape::String, "a string", {}, -1, true},
};

// Reads the body through the project's strict reader (no byte-order mark, nothing but white space
// after the value), taking only the events the schema names.
class SchemaReader final : public json::detail::Sink {
  public:
    explicit SchemaReader(std::span<const NodeRule> schema) : schema_(schema) {}

    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] const std::optional<std::string>& captured() const { return captured_; }

    bool null() override { return scalar("null", nullptr); }
    bool boolean(bool) override { return scalar("a boolean", nullptr); }
    bool pos_int(std::uint64_t) override { return scalar("an integer", nullptr); }
    bool neg_int(std::int64_t) override { return scalar("an integer", nullptr); }
    bool floating(double) override { return scalar("a floating point number", nullptr); }
    bool string(std::string& value) override { return scalar("a string", &value); }

    bool start_object() override { return open(true); }
    bool start_array() override { return open(false); }

    // pending is reset for every key, so the value of an unlisted key is ignored.
    bool key(std::string& name) override {
        if (ignore_depth_ > 0) return true;
        Frame& top = frames_.back();
        const NodeRule& rule = schema_[static_cast<std::size_t>(top.node)];
        top.pending = kIgnore;
        for (std::size_t i = 0; i < rule.fields.size(); ++i) {
            if (rule.fields[i].name != name) continue;
            // Only listed fields are checked for repeats; a repeated unlisted key passes.
            if (top.seen[i]) return fail(fmt::format("duplicate field `{}`", name));
            top.seen[i] = true;
            top.pending = rule.fields[i].node;
        }
        return true;
    }

    bool end_object() override {
        if (ignore_depth_ > 0) {
            --ignore_depth_;
            return true;
        }
        const Frame& top = frames_.back();
        const NodeRule& rule = schema_[static_cast<std::size_t>(top.node)];
        for (std::size_t i = 0; i < rule.fields.size(); ++i) {
            // Required fields are checked when the object closes. For example, {"choices":[{}]}
            // fails with "missing field `message`".
            if (rule.fields[i].required && !top.seen[i]) {
                return fail(fmt::format("missing field `{}`", rule.fields[i].name));
            }
        }
        frames_.pop_back();
        return true;
    }

    bool end_array() override {
        if (ignore_depth_ > 0) {
            --ignore_depth_;
            return true;
        }
        // Arrays carry no required fields, so closing one only pops its frame.
        frames_.pop_back();
        return true;
    }

    void syntax_error(const json::detail::SyntaxError& error) override {
        // The message is kept only if no earlier refusal set one.
        fail(json::detail::syntax_message(error, place->text));
    }

  private:
    struct Frame {
        int node;
        // Stays true from the root down while every array crossed was at index 0.
        bool first;  // on the path of first elements
        std::vector<bool> seen;
        int pending = kIgnore;
        std::size_t index = 0;
    };

    // The node the next value belongs to, and whether it lies on the first-element path.
    std::pair<int, bool> next_value() {
        // An empty stack means the value is the top-level one, so it belongs to node 0.
        if (frames_.empty()) return {0, true};
        Frame& top = frames_.back();
        const NodeRule& rule = schema_[static_cast<std::size_t>(top.node)];
        if (rule.shape == Shape::Object) return {top.pending, top.first};
        // index advances for every element, scalar or container, so only index 0 stays on the
        // first-element path.
        bool first = top.first && top.index == 0;
        ++top.index;
        return {rule.element, first};
    }

    // A top-level scalar maps to node 0, an Object, so a body of "5" fails with "invalid type: an
    // integer, expected struct ChatCompletionResponse".
    bool scalar(std::string_view kind, std::string* text) {
        if (ignore_depth_ > 0) return true;
        auto [node, first] = next_value();
        if (node == kIgnore) return true;
        const NodeRule& rule = schema_[static_cast<std::size_t>(node)];
        // A string fits String or StringOrNull, and null fits only StringOrNull. An integer
        // content in the Ollama format therefore fails with "invalid type: an integer, expected a
        // string".
        bool fits = (text != nullptr &&
                     (rule.shape == Shape::String || rule.shape == Shape::StringOrNull)) ||
                    (kind == "null" && rule.shape == Shape::StringOrNull);
        if (!fits) return fail(fmt::format("invalid type: {}, expected {}", kind, rule.expecting));
        // With two choices, the second content is type-checked but not kept.
        if (rule.capture && first && text != nullptr) captured_ = std::move(*text);
        return true;
    }

    bool open(bool object) {
        // Checked before the skip branch, so skipped subtrees are bounded by the same depth.
        if (frames_.size() + ignore_depth_ >= kMaxDepth) return fail("nesting too deep");
        if (ignore_depth_ > 0) {
            ++ignore_depth_;
            return true;
        }
        auto [node, first] = next_value();
        // A container under an unlisted field starts a skip at depth 1. Its own end_object or
        // end_array brings the depth back to 0.
        if (node == kIgnore) {
            ignore_depth_ = 1;
            return true;
        }
        const NodeRule& rule = schema_[static_cast<std::size_t>(node)];
        if ((object && rule.shape != Shape::Object) || (!object && rule.shape != Shape::ArrayOf)) {
            return fail(fmt::format("invalid type: {}, expected {}", object ? "map" : "sequence",
                                    rule.expecting));
        }
        // seen has one flag per listed field, in the same order as rule.fields.
        frames_.push_back(Frame{node, first, std::vector<bool>(rule.fields.size(), false)});
        return true;
    }

    bool fail(std::string message) {
        // Only the earliest message is kept; later refusals keep the first one.
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    std::span<const NodeRule> schema_;
    std::vector<Frame> frames_;
    std::size_t ignore_depth_ = 0;
    std::optional<std::string> captured_;
    std::string error_;
};

std::expected<std::optional<std::string>, std::string> read(std::string_view body,
                                                            std::span<const NodeRule> schema) {
    SchemaReader reader(schema);
    // drive_strict's own result is not used; the reader's error text alone decides success.
    json::detail::drive_strict(body, reader);
    // The reader stops at the first refusal, the schema's or the text's.
    if (!reader.error().empty()) return std::unexpected(reader.error());
    // nullopt when no string was ever captured, for example an empty choices array.
    return reader.captured();
}

}  // namespace

std::expected<std::optional<std::string>, std::string> decode_chat_completion(
    std::string_view body) {
    return read(body, kCompletionSchema);
}

std::expected<std::string, std::string> decode_ollama_chat(std::string_view body) {
    auto content = read(body, kOllamaSchema);
    if (!content) return std::unexpected(std::move(content).error());
    // A required field: a reply that decodes always has it.
    return content->value_or(std::string());
}

}  // namespace yelt::providers
