/*
 * Reads JSON events into typed C++ objects through record descriptions, and writes such objects
 * back out through the same descriptions. An Engine receives events as a Sink, from strict text,
 * JSON5 text or a walked Value, and keeps a stack of frames instead of recursing. For each value,
 * resolve() picks a destination from the top frame: a record field, a new list element, a skipped
 * subtree, or a slot inside a Value being built for an any-value or custom member. Scalars are
 * checked and stored at once, while containers push frames that end() pops, checking required
 * fields or handing the built Value to its reader. The first error is kept and returned by
 * result(); write_value and to_value_of walk the descriptions the other way.
 */
#include "common/json_record.hpp"

#include <fmt/format.h>

#include <cassert>
#include <limits>
#include <utility>

#include "common/json_errors.hpp"
#include "common/json_sink.hpp"

namespace yelt::json {

// Lets header templates such as EnumRule::from_name produce the same unknown-variant text that
// store() reports for Enum fields.
std::string unknown_variant_of(std::string_view variant,
                               const std::vector<std::string_view>& names) {
    return unknown_variant(variant, names);
}

namespace detail {
namespace {

// kTextType is the target type for each new TextList element; kAnyType is the root type that
// parse_any reads into.
const ValueType kTextType{.kind = Kind::Text};
const ValueType kAnyType{.kind = Kind::Any};

std::string_view int_name(IntKind k) {
    switch (k) {
        case IntKind::I8:
            return "i8";
        case IntKind::I16:
            return "i16";
        case IntKind::I32:
            return "i32";
        case IntKind::I64:
            return "i64";
        case IntKind::U8:
            return "u8";
        case IntKind::U16:
            return "u16";
        case IntKind::U32:
            return "u32";
        case IntKind::U64:
            return "u64";
    }
    return "i64";
}

// Relies on the enumerator order in IntKind: the four signed kinds come before the four unsigned
// ones.
bool is_signed(IntKind k) {
    return k <= IntKind::I64;
}

// Unsigned kinds fall to the default, but store() only calls this after is_signed() holds, because
// the || short-circuits first.
std::int64_t int_min(IntKind k) {
    switch (k) {
        case IntKind::I8:
            return std::numeric_limits<std::int8_t>::min();
        case IntKind::I16:
            return std::numeric_limits<std::int16_t>::min();
        case IntKind::I32:
            return std::numeric_limits<std::int32_t>::min();
        default:
            return std::numeric_limits<std::int64_t>::min();
    }
}

// The limit is widened to uint64 so a PosInt can be compared directly; for example, 300 for U8
// exceeds 255 and is refused.
std::uint64_t int_max(IntKind k) {
    switch (k) {
        case IntKind::I8:
            return std::numeric_limits<std::int8_t>::max();
        case IntKind::I16:
            return std::numeric_limits<std::int16_t>::max();
        case IntKind::I32:
            return std::numeric_limits<std::int32_t>::max();
        case IntKind::I64:
            return std::numeric_limits<std::int64_t>::max();
        case IntKind::U8:
            return std::numeric_limits<std::uint8_t>::max();
        case IntKind::U16:
            return std::numeric_limits<std::uint16_t>::max();
        case IntKind::U32:
            return std::numeric_limits<std::uint32_t>::max();
        case IntKind::U64:
            return std::numeric_limits<std::uint64_t>::max();
    }
    return 0;
}

// Stores an in-range integer; a negative value arrives as its two's-complement bits.
void store_int(IntKind k, void* slot, std::uint64_t bits) {
    // Each narrowing cast keeps the low bits, so -5 arriving as 0xFFFFFFFFFFFFFFFB becomes int8
    // -5.
    switch (k) {
        case IntKind::I8:
            *static_cast<std::int8_t*>(slot) = static_cast<std::int8_t>(bits);
            break;
        case IntKind::I16:
            *static_cast<std::int16_t*>(slot) = static_cast<std::int16_t>(bits);
            break;
        case IntKind::I32:
            *static_cast<std::int32_t*>(slot) = static_cast<std::int32_t>(bits);
            break;
        case IntKind::I64:
            *static_cast<std::int64_t*>(slot) = static_cast<std::int64_t>(bits);
            break;
        case IntKind::U8:
            *static_cast<std::uint8_t*>(slot) = static_cast<std::uint8_t>(bits);
            break;
        case IntKind::U16:
            *static_cast<std::uint16_t*>(slot) = static_cast<std::uint16_t>(bits);
            break;
        case IntKind::U32:
            *static_cast<std::uint32_t*>(slot) = static_cast<std::uint32_t>(bits);
            break;
        case IntKind::U64:
            *static_cast<std::uint64_t*>(slot) = bits;
            break;
    }
}

// The stored integer, widened: signed kinds as int64 bits.
std::pair<bool, std::uint64_t> load_int(IntKind k, const void* slot) {
    // Signed values convert to uint64 modulo 2^64, so int8 -5 gives the same bits as int64 -5, and
    // callers cast back to int64 to recover the sign.
    switch (k) {
        case IntKind::I8:
            return {true, static_cast<std::uint64_t>(*static_cast<const std::int8_t*>(slot))};
        case IntKind::I16:
            return {true, static_cast<std::uint64_t>(*static_cast<const std::int16_t*>(slot))};
        case IntKind::I32:
            return {true, static_cast<std::uint64_t>(*static_cast<const std::int32_t*>(slot))};
        case IntKind::I64:
            return {true, static_cast<std::uint64_t>(*static_cast<const std::int64_t*>(slot))};
        case IntKind::U8:
            return {false, *static_cast<const std::uint8_t*>(slot)};
        case IntKind::U16:
            return {false, *static_cast<const std::uint16_t*>(slot)};
        case IntKind::U32:
            return {false, *static_cast<const std::uint32_t*>(slot)};
        case IntKind::U64:
            return {false, *static_cast<const std::uint64_t*>(slot)};
    }
    return {false, 0};
}

// What a value of this type is called in "expected ..." texts.
std::string_view expected_of(const ValueType& t) {
    // Record and Enum use wording from their own descriptions, for example the EnumRule default
    // "string or map".
    switch (t.kind) {
        case Kind::Text:
            return "a string";
        case Kind::Bool:
            return "a boolean";
        case Kind::Int:
            return int_name(t.int_kind);
        case Kind::Record:
            return t.record->expected;
        case Kind::RecordList:
        case Kind::TextList:
            return "a sequence";
        case Kind::Enum:
            return t.enumeration->expected;
        case Kind::Any:
        case Kind::Custom:
            return "any value";
    }
    return "any value";
}

// One scalar event.
struct Scalar {
    Value::Type type;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    // take() moves the text out of *s, so any describe() call on the same Scalar must come before
    // it.
    std::string* s = nullptr;

    // Null, and any type not listed, are described as "unit value".
    [[nodiscard]] std::string describe() const {
        switch (type) {
            case Value::Type::Null:
                return "unit value";
            case Value::Type::Bool:
                return b ? "boolean `true`" : "boolean `false`";
            case Value::Type::PosInt:
                return describe_unsigned(u);
            case Value::Type::NegInt:
                return describe_integer(i);
            case Value::Type::Float:
                return describe_float(d);
            case Value::Type::String:
                return describe_string(*s);
            default:
                return "unit value";
        }
    }
    [[nodiscard]] Value take() const {
        switch (type) {
            case Value::Type::Bool:
                return Value(b);
            case Value::Type::PosInt:
                return Value(u);
            case Value::Type::NegInt:
                return Value(i);
            case Value::Type::Float:
                return Value(d);
            case Value::Type::String:
                return Value(std::move(*s));
            default:
                return Value();
        }
    }
};

// The reading engine: follows the events of one document, writing straight into the target
// through the descriptions, and stops at the first error. It keeps its own stack, so nesting costs
// no recursion.
class Engine final : public Sink {
  public:
    // The root type and slot are used only by the first resolve() with an empty frame stack.
    Engine(const ValueType& type, void* slot) : root_type_(&type), root_slot_(slot) {}

    // An engine or syntax error comes first; done_ is set only when the root value begins, so
    // input with no value at all yields the EOF message.
    [[nodiscard]] std::expected<void, std::string> result() {
        if (!error_.empty()) return std::unexpected(std::move(error_));
        if (!done_) return std::unexpected(std::string("EOF while parsing a value"));
        return {};
    }

    // The string callback passes a pointer, not a copy, so store() and take() can move the text
    // into the target.
    bool null() override { return scalar({.type = Value::Type::Null}); }
    bool boolean(bool b) override { return scalar({.type = Value::Type::Bool, .b = b}); }
    bool pos_int(std::uint64_t n) override { return scalar({.type = Value::Type::PosInt, .u = n}); }
    bool neg_int(std::int64_t n) override { return scalar({.type = Value::Type::NegInt, .i = n}); }
    bool floating(double d) override { return scalar({.type = Value::Type::Float, .d = d}); }
    bool string(std::string& s) override { return scalar({.type = Value::Type::String, .s = &s}); }
    bool start_object() override { return start(true); }
    bool start_array() override { return start(false); }
    bool key(std::string& k) override;
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }
    // The first recorded error stands; a later syntax error never replaces an engine error.
    void syntax_error(const SyntaxError& error) override {
        if (error_.empty()) error_ = syntax_message(error, place ? place->text : "");
    }

  private:
    // Record fills a described record; RecordList and TextList append one element per value; Skip
    // swallows an ignored subtree; Build assembles a Value.
    enum class FrameKind : std::uint8_t { Record, RecordList, TextList, Skip, Build };
    struct Frame {
        FrameKind kind;
        const ValueType* type = nullptr;
        void* target = nullptr;
        bool positional = false;
        std::size_t index = 0;  // positional: elements seen; Skip: open containers
        int field = -1;         // object form: field named by the last key, -1 to skip
        // Bit i is set when field i's key has appeared, which is why a record may have at most 64
        // fields.
        std::uint64_t seen = 0;
    };
    struct Target {
        const ValueType* type = nullptr;  // null: the value is skipped or already handled
        void* slot = nullptr;
    };

    // `before` picks the position before the current token, used for container starts, or after
    // it, used for finished values. Returns false so callers can write `return fail(...)`.
    bool fail(std::string message, bool before) {
        if (place) message += at_position(place->text, before ? place->before : place->after);
        error_ = std::move(message);
        return false;
    }

    Target resolve(bool is_null);
    bool scalar(const Scalar& v);
    bool store(const ValueType& t, void* slot, const Scalar& v);
    bool start(bool object);
    bool end();
    bool finish_record(Frame& f);
    bool deliver_built(const Frame& f);
    Value* build_slot();

    const ValueType* root_type_;
    void* root_slot_;
    bool done_ = false;
    std::vector<Frame> frames_;
    // Counts every open container, including skipped and built ones, and is checked against
    // kMaxDepth in start().
    std::size_t depth_ = 0;
    std::string error_;
    // The value under construction for a json::Value or custom member.
    Value built_;
    // Path of open containers inside built_, with &built_ at the bottom. Only the innermost
    // container grows, so pointers to the outer ones stay valid.
    std::vector<Value*> build_stack_;
    Value* pending_ = nullptr;  // member created by the last key inside built_
};

// An empty stack means the root value is starting, which is what marks done_.
Engine::Target Engine::resolve(bool is_null) {
    if (frames_.empty()) {
        done_ = true;
        return {root_type_, root_slot_};
    }
    Frame& f = frames_.back();
    switch (f.kind) {
        case FrameKind::Record: {
            const RecordDesc& record = *f.type->record;
            const FieldDesc* fd = nullptr;
            if (f.positional) {
                // The index is advanced even past the last field, so finish_record can report how
                // many elements came; for example, [1,2,3,4] for a 3-field record leaves index 4.
                std::size_t i = f.index++;
                if (i >= record.fields.size()) return {};  // counted, reported at the end
                fd = &record.fields[i];
            } else {
                if (f.field < 0) return {};
                fd = &record.fields[static_cast<std::size_t>(f.field)];
            }
            // Only Optional fields treat null as absent; other presences go on to store(), where
            // null matches no kind except Any and Custom.
            if (is_null && fd->presence == Presence::Optional) {
                fd->ops->clear(f.target);
                return {};
            }
            // prepare() emplaces an optional member first so that the value has storage to be
            // written into.
            return {&fd->type, fd->ops->prepare(f.target)};
        }
        case FrameKind::RecordList:
            // Each element gets a fresh default-constructed record appended, which the element's
            // object or array then fills.
            return {&f.type->record->as_type, f.type->list->append(f.target)};
        case FrameKind::TextList:
            return {&kTextType, &static_cast<std::vector<std::string>*>(f.target)->emplace_back()};
        case FrameKind::Skip:
        case FrameKind::Build:
            return {};
    }
    return {};
}

// Inside an array a new element is appended; inside an object the slot is the member that the
// preceding key() created.
Value* Engine::build_slot() {
    Value* parent = build_stack_.back();
    if (Array* array = parent->as_array()) return &array->emplace_back();
    return pending_;
}

bool Engine::scalar(const Scalar& v) {
    if (!frames_.empty()) {
        FrameKind kind = frames_.back().kind;
        // Skip and Build frames take scalars without resolving a field, so unknown keys and built
        // values cost no lookups.
        if (kind == FrameKind::Skip) return true;
        if (kind == FrameKind::Build) {
            *build_slot() = v.take();
            return true;
        }
    }
    Target target = resolve(v.type == Value::Type::Null);
    // No target means the value is ignored: an unknown key, a surplus positional element, or a
    // null optional.
    if (!target.type) return true;
    return store(*target.type, target.slot, v);
}

// Each kind either stores the value or breaks to the shared type-mismatch message, which names
// what was seen and what was expected.
bool Engine::store(const ValueType& t, void* slot, const Scalar& v) {
    using VT = Value::Type;
    switch (t.kind) {
        case Kind::Text:
            if (v.type != VT::String) break;
            *static_cast<std::string*>(slot) = std::move(*v.s);
            return true;
        case Kind::Bool:
            if (v.type != VT::Bool) break;
            *static_cast<bool*>(slot) = v.b;
            return true;
        case Kind::Int:
            if (v.type == VT::PosInt) {
                // Range check against the member's own width; for example, 128 into I8 gives an
                // invalid-value error naming "i8".
                if (v.u > int_max(t.int_kind))
                    return fail(invalid_value(v.describe(), int_name(t.int_kind)), false);
                store_int(t.int_kind, slot, v.u);
                return true;
            }
            if (v.type == VT::NegInt) {
                // Negative numbers are refused for unsigned kinds; for signed kinds the bound is
                // the type's minimum, so -129 fails for I8.
                if (!is_signed(t.int_kind) || v.i < int_min(t.int_kind))
                    return fail(invalid_value(v.describe(), int_name(t.int_kind)), false);
                store_int(t.int_kind, slot, static_cast<std::uint64_t>(v.i));
                return true;
            }
            // Float events never match Int, so 1.0 is refused for an integer field.
            break;
        case Kind::Enum:
            if (v.type != VT::String) break;
            // Names are matched exactly and in order, and the matching index is what set() stores.
            for (std::size_t i = 0; i < t.enumeration->names.size(); ++i) {
                if (t.enumeration->names[i] == *v.s) {
                    t.enumeration->set(slot, i);
                    return true;
                }
            }
            return fail(unknown_variant(*v.s, t.enumeration->names), false);
        case Kind::Any:
            *static_cast<Value*>(slot) = v.take();
            return true;
        case Kind::Custom: {
            // The scalar reaches the custom reader as a whole Value; the reader's message is used
            // as it stands, with the position after the value.
            auto r = t.custom->read(v.take(), slot);
            if (!r) return fail(std::move(r).error(), false);
            return true;
        }
        // Container kinds given a scalar fall through to the type error.
        case Kind::Record:
        case Kind::RecordList:
        case Kind::TextList:
            break;
    }
    return fail(invalid_type(v.describe(), expected_of(t)), false);
}

bool Engine::start(bool object) {
    // Depth is counted before any other check, so skipped and built containers count toward the
    // limit too.
    if (++depth_ > kMaxDepth) return fail("nesting too deep", true);
    if (!frames_.empty()) {
        Frame& top = frames_.back();
        // One Skip frame covers a whole ignored subtree, and index counts its open containers.
        if (top.kind == FrameKind::Skip) {
            ++top.index;
            return true;
        }
        // A nested container of a built Value is created in place and pushed, so its contents go
        // into it.
        if (top.kind == FrameKind::Build) {
            Value* slot = build_slot();
            *slot = object ? Value(Object{}) : Value(Array{});
            build_stack_.push_back(slot);
            return true;
        }
    }
    Target target = resolve(false);
    if (!target.type) {
        // An ignored container opens a Skip frame that already counts itself as open.
        frames_.push_back({.kind = FrameKind::Skip, .index = 1});
        return true;
    }
    const ValueType& t = *target.type;
    switch (t.kind) {
        case Kind::Record:
            // A record accepts an object, read by keys, or an array, read by position.
            frames_.push_back({.kind = FrameKind::Record,
                               .type = &t,
                               .target = target.slot,
                               .positional = !object});
            return true;
        case Kind::RecordList:
        case Kind::TextList:
            // Lists come only from arrays; an object falls to the type error below.
            if (object) break;
            frames_.push_back(
                {.kind = t.kind == Kind::RecordList ? FrameKind::RecordList : FrameKind::TextList,
                 .type = &t,
                 .target = target.slot});
            return true;
        case Kind::Any:
        case Kind::Custom:
            // Any-value and custom members collect the whole container first; the custom reader
            // runs only when the outermost container closes.
            built_ = object ? Value(Object{}) : Value(Array{});
            build_stack_.assign(1, &built_);
            frames_.push_back({.kind = FrameKind::Build, .type = &t, .target = target.slot});
            return true;
        case Kind::Text:
        case Kind::Bool:
        case Kind::Int:
        case Kind::Enum:
            break;
    }
    // The error points before the opening bracket.
    return fail(invalid_type(object ? "map" : "sequence", expected_of(t)), true);
}

bool Engine::key(std::string& k) {
    Frame& f = frames_.back();
    if (f.kind == FrameKind::Skip) return true;
    if (f.kind == FrameKind::Build) {
        // Keys arrive only inside objects, so the innermost built container is an object here.
        Object& object = *build_stack_.back()->as_object();
        auto [it, inserted] = object.try_emplace(std::move(k));
        if (!inserted) {
            // A custom member is a tagged union whose own fields must not repeat; deeper down,
            // and in any-value members, the last of duplicate keys wins.
            if (f.type->kind == Kind::Custom && build_stack_.size() == 1)
                return fail(duplicate_field(it->first), false);
            // The earlier value is reset so that the later one replaces it instead of merging into
            // it.
            it->second = Value();
        }
        pending_ = &it->second;
        return true;
    }
    // A record in object form.
    const RecordDesc& record = *f.type->record;
    // Reset for every key, so an unknown key after a known one is skipped rather than filling the
    // previous field.
    f.field = -1;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (record.fields[i].name != k) continue;
        // Unknown keys never reach this check, so they may repeat freely.
        std::uint64_t bit = std::uint64_t{1} << i;
        if (f.seen & bit) return fail(duplicate_field(k), false);
        f.seen |= bit;
        f.field = static_cast<int>(i);
        break;
    }
    return true;
}

bool Engine::end() {
    --depth_;
    Frame& f = frames_.back();
    switch (f.kind) {
        case FrameKind::Skip:
            // Only the close that balances the subtree's first container pops the frame.
            if (--f.index == 0) frames_.pop_back();
            return true;
        case FrameKind::Build:
            build_stack_.pop_back();
            // Inner closes only pop the build path; the outermost close delivers the value.
            if (!build_stack_.empty()) return true;
            {
                // Copied because pop_back() invalidates f while deliver_built still needs the
                // frame.
                Frame done = f;
                frames_.pop_back();
                return deliver_built(done);
            }
        case FrameKind::Record: {
            // The check runs before the pop, because finish_record reads the frame.
            bool ok = finish_record(f);
            frames_.pop_back();
            return ok;
        }
        case FrameKind::RecordList:
        case FrameKind::TextList:
            frames_.pop_back();
            return true;
    }
    return true;
}

bool Engine::finish_record(Frame& f) {
    const RecordDesc& record = *f.type->record;
    const auto& fields = record.fields;
    if (f.positional) {
        // Too many elements; for example, 3 elements for a 2-field record give invalid_length(3,
        // "fewer elements in array").
        if (f.index > fields.size())
            return fail(invalid_length(f.index, "fewer elements in array"), false);
        // Missing trailing values keep their default-constructed value unless Required. For
        // example, [1] for 3 required fields reports length 1 against "struct X with 3 elements".
        for (std::size_t i = f.index; i < fields.size(); ++i)
            if (fields[i].presence == Presence::Required)
                return fail(invalid_length(i, record.positional_expected), false);
        return true;
    }
    // Object form reports the first required field, in declared order, whose bit is unset;
    // Defaulted and Optional fields keep default values.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].presence == Presence::Required && !(f.seen & (std::uint64_t{1} << i)))
            return fail(missing_field(fields[i].name), false);
    return true;
}

bool Engine::deliver_built(const Frame& f) {
    // Any moves the whole built Value into the member; a custom reader receives it, and built_ is
    // then reset for the next member.
    if (f.type->kind == Kind::Any) {
        *static_cast<Value*>(f.target) = std::move(built_);
        return true;
    }
    auto r = f.type->custom->read(built_, f.target);
    built_ = Value();
    if (!r) return fail(std::move(r).error(), false);
    return true;
}

// Mirrors the reading kinds in order to write a member to the streaming Writer.
void write_value(Writer& w, const ValueType& t, const void* p) {
    switch (t.kind) {
        case Kind::Text:
            w.string(*static_cast<const std::string*>(p));
            return;
        case Kind::Bool:
            w.boolean(*static_cast<const bool*>(p));
            return;
        case Kind::Int: {
            // Signed kinds come back as int64 bits, so casting restores negative numbers.
            auto [is_signed_kind, bits] = load_int(t.int_kind, p);
            if (is_signed_kind) {
                w.int64(static_cast<std::int64_t>(bits));
            } else {
                w.uint64(bits);
            }
            return;
        }
        case Kind::Record:
            write_record(w, *t.record, p);
            return;
        case Kind::RecordList: {
            w.begin_array();
            for (std::size_t i = 0, n = t.list->size(p); i < n; ++i)
                write_record(w, *t.record, t.list->at(p, i));
            w.end_array();
            return;
        }
        case Kind::TextList:
            w.begin_array();
            for (const auto& s : *static_cast<const std::vector<std::string>*>(p))
                w.string(s);
            w.end_array();
            return;
        case Kind::Any:
            w.value(*static_cast<const Value*>(p));
            return;
        case Kind::Enum: {
            std::size_t i = t.enumeration->get(p);
            // An enumerator index outside the name list is written as null.
            if (i < t.enumeration->names.size()) {
                w.string(t.enumeration->names[i]);
            } else {
                w.null();
            }
            return;
        }
        case Kind::Custom:
            w.value(t.custom->write(p));
            return;
    }
}

// Same walk as write_value, but producing a Value; Text and Any members are copied, not moved.
Value to_value_of(const ValueType& t, const void* p) {
    switch (t.kind) {
        case Kind::Text:
            return Value(*static_cast<const std::string*>(p));
        case Kind::Bool:
            return Value(*static_cast<const bool*>(p));
        case Kind::Int: {
            auto [is_signed_kind, bits] = load_int(t.int_kind, p);
            if (is_signed_kind) return Value(static_cast<std::int64_t>(bits));
            return Value(bits);
        }
        case Kind::Record:
            return record_to_value(*t.record, p);
        case Kind::RecordList: {
            Array array;
            for (std::size_t i = 0, n = t.list->size(p); i < n; ++i)
                array.push_back(record_to_value(*t.record, t.list->at(p, i)));
            return Value(std::move(array));
        }
        case Kind::TextList: {
            Array array;
            for (const auto& s : *static_cast<const std::vector<std::string>*>(p))
                array.emplace_back(s);
            return Value(std::move(array));
        }
        case Kind::Any:
            return *static_cast<const Value*>(p);
        case Kind::Enum: {
            std::size_t i = t.enumeration->get(p);
            if (i < t.enumeration->names.size()) return Value(t.enumeration->names[i]);
            return Value();
        }
        case Kind::Custom:
            return t.custom->write(p);
    }
    return Value();
}

}  // namespace

// Both drivers feed the same engine, so syntax and type errors come out of result() in the same
// form.
std::expected<void, std::string> read_text(const ValueType& type, void* slot, std::string_view text,
                                           bool json5) {
    Engine engine(type, slot);
    if (json5) {
        drive_json5(text, engine);
    } else {
        drive_strict(text, engine);
    }
    return engine.result();
}

// The Value is walked as events into the same engine, so reading a Value follows the same rules as
// reading text.
std::expected<void, std::string> read_value(const ValueType& type, void* slot, const Value& value) {
    Engine engine(type, slot);
    drive_value(value, engine);
    return engine.result();
}

void write_record(Writer& writer, const RecordDesc& record, const void* object) {
    writer.begin_object();
    for (const FieldDesc& f : record.fields) {
        const void* p = f.ops->view(object);
        // view() gives null for an absent optional, which is written as null unless
        // skip_when_absent is set.
        if (!p && f.skip_when_absent) continue;
        writer.key(f.name);
        if (p) {
            write_value(writer, f.type, p);
        } else {
            writer.null();
        }
    }
    writer.end_object();
}

Value record_to_value(const RecordDesc& record, const void* object) {
    Object members;
    for (const FieldDesc& f : record.fields) {
        const void* p = f.ops->view(object);
        if (!p && f.skip_when_absent) continue;
        // Follows the same absent rule as write_record, but into an Object instead of a stream.
        members.insert_or_assign(f.name, p ? to_value_of(f.type, p) : Value());
    }
    return Value(std::move(members));
}

// as_type points back at this RecordDesc, so the description must stay where it is afterwards. For
// example, "struct StoreData" with 8 fields yields "struct StoreData with 8 elements", and one
// field yields "element".
void init_record(RecordDesc& record, std::string_view expected) {
    assert(record.fields.size() <= 64);
    record.expected = std::string(expected);
    std::size_t n = record.fields.size();
    record.positional_expected =
        fmt::format("{} with {} element{}", expected, n, n == 1 ? "" : "s");
    record.as_type = ValueType{.kind = Kind::Record, .record = &record};
}

// Feeds a parsed value to a sink; texts are copied since the sink may take them.
void drive_value(const Value& value, Sink& sink) {
    struct Feed {
        Sink& sink;
        // A single buffer is reused for every string and key; each is copied in because the sink
        // may move it out.
        std::string scratch;
        bool null() { return sink.null(); }
        bool boolean(bool b) { return sink.boolean(b); }
        bool neg_int(std::int64_t n) { return sink.neg_int(n); }
        bool pos_int(std::uint64_t n) { return sink.pos_int(n); }
        bool floating(double d) { return sink.floating(d); }
        bool string(const std::string& s) {
            scratch = s;
            return sink.string(scratch);
        }
        bool key(const std::string& k) {
            scratch = k;
            return sink.key(scratch);
        }
        bool start_array() { return sink.start_array(); }
        bool end_array() { return sink.end_array(); }
        bool start_object() { return sink.start_object(); }
        bool end_object() { return sink.end_object(); }
    };
    Feed feed{sink, {}};
    walk_value(value, feed);
}

// A root scalar is stored through the Any case of store(); a root container is built as a Value
// and moved in when it closes.
std::expected<Value, std::string> parse_any(std::string_view text, bool json5) {
    Value value;
    auto result = read_text(kAnyType, &value, text, json5);
    if (!result) return std::unexpected(std::move(result).error());
    return value;
}

}  // namespace detail
}  // namespace yelt::json
