#pragma once
// Internal to the JSON readers: the events of one document, as the three sources (strict text,
// JSON5 text, a parsed Value) give them to the one reading engine (json_record.cpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.hpp"

namespace yelt::json::detail {

inline constexpr std::size_t kMaxDepth = 128;

// Where the latest event sits in the source text, for " at line L column C".
struct TextPlace {
    std::string_view text;
    std::size_t before = 0;   // offset just before the event's token (brackets)
    std::size_t after = 0;    // offset just after it (scalars, keys, closing brackets)
    std::size_t reached = 0;  // at a syntax error of the JSON5 source: how far it had read
};

// A malformed text: the rule that failed, in the reader's error texts (valid during the call that
// reports it), and the byte offset the message places it at. Kept apart so that a reader that
// only needs to know that the text is malformed builds no message.
struct SyntaxError {
    std::string_view what;
    std::size_t offset = 0;
};

// `what` followed by " at line L column C" for `offset` in `text`.
[[nodiscard]] std::string syntax_message(const SyntaxError& error, std::string_view text);

// Receives one document's events in document order. Each returns false to stop reading; the
// reason is then kept by the sink. `place` is null for a parsed Value (messages get no position).
class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool null() = 0;
    virtual bool boolean(bool b) = 0;
    virtual bool pos_int(std::uint64_t n) = 0;
    virtual bool neg_int(std::int64_t n) = 0;  // always below zero
    virtual bool floating(double d) = 0;
    virtual bool string(std::string& s) = 0;  // may be moved from
    virtual bool start_object() = 0;
    virtual bool key(std::string& k) = 0;  // may be moved from
    virtual bool end_object() = 0;
    virtual bool start_array() = 0;
    virtual bool end_array() = 0;
    // The source found the text malformed (`place->text` is the text it read).
    virtual void syntax_error(const SyntaxError& error) = 0;

    const TextPlace* place = nullptr;
};

// A sink that takes every event and keeps nothing, for readers that look at a document's shape:
// each scalar comes to scalar(), each opening bracket to open() and each closing one to close(), so
// an implementation overrides only what it looks at.
class ShapeSink : public Sink {
  public:
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool pos_int(std::uint64_t) override { return scalar(); }
    bool neg_int(std::int64_t) override { return scalar(); }
    bool floating(double) override { return scalar(); }
    bool string(std::string&) override { return scalar(); }
    bool start_object() override { return open(true); }
    bool key(std::string&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array() override { return open(false); }
    bool end_array() override { return close(); }
    void syntax_error(const SyntaxError&) override {}

  protected:
    virtual bool scalar() { return true; }
    virtual bool open(bool /*object*/) { return true; }
    virtual bool close() { return true; }
};

// The sources. Each stops at the first false from the sink or at the first syntax error.
void drive_strict(std::string_view text, Sink& sink);
void drive_json5(std::string_view text, Sink& sink);
void drive_value(const Value& value, Sink& sink);

// Visits a value in document order (object members in ascending key order) without recursion.
// The visitor's methods return false to stop the walk.
template <typename Visitor>
void walk_value(const Value& value, Visitor& visit) {
    struct Open {
        const Value* container;
        std::size_t index;
        Object::const_iterator member;
    };
    std::vector<Open> stack;
    const Value* next = &value;
    while (true) {
        if (next) {
            const Value& v = *next;
            next = nullptr;
            bool ok = true;
            switch (v.type()) {
                case Value::Type::Null:
                    ok = visit.null();
                    break;
                case Value::Type::Bool:
                    ok = visit.boolean(*v.as_bool());
                    break;
                case Value::Type::NegInt:
                    ok = visit.neg_int(*v.as_i64());
                    break;
                case Value::Type::PosInt:
                    ok = visit.pos_int(*v.as_u64());
                    break;
                case Value::Type::Float:
                    ok = visit.floating(*v.as_f64());
                    break;
                case Value::Type::String:
                    ok = visit.string(*v.as_string());
                    break;
                case Value::Type::Array:
                    ok = visit.start_array();
                    stack.push_back({&v, 0, {}});
                    break;
                case Value::Type::Object:
                    ok = visit.start_object();
                    stack.push_back({&v, 0, v.as_object()->begin()});
                    break;
            }
            if (!ok) return;
        }
        if (stack.empty()) return;
        Open& top = stack.back();
        if (const Array* array = top.container->as_array()) {
            if (top.index < array->size()) {
                next = &(*array)[top.index++];
            } else {
                stack.pop_back();
                if (!visit.end_array()) return;
            }
        } else {
            const Object& object = *top.container->as_object();
            if (top.member != object.end()) {
                const auto& [key, member] = *top.member;
                next = &member;
                ++top.member;
                if (!visit.key(key)) return;
            } else {
                stack.pop_back();
                if (!visit.end_object()) return;
            }
        }
    }
}

// Strict JSON or JSON5 text into a Value (last duplicate wins).
[[nodiscard]] std::expected<Value, std::string> parse_any(std::string_view text, bool json5);

}  // namespace yelt::json::detail
