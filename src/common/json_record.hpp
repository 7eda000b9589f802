#pragma once
// Describes a record's JSON form once, as a table of fields with member pointers, and reads and
// writes it from that one description: from strict JSON text, from JSON5 text, from a parsed Value,
// to the streaming Writer (fields in declared order) and to a Value.
//
//   const json::RecordSchema<PairedDevice>& paired_device_schema() {
//       static const json::RecordSchema<PairedDevice> schema{"struct PairedDevice", {
//           json::field("device_id", &PairedDevice::device_id),
//           json::field("paired_at", &PairedDevice::paired_at),
//           json::field("device_type", &PairedDevice::device_type).or_default(),
//       }};
//       return schema;
//   }
//
// Reading rules: the record is a JSON object (or a JSON array of its values in declared order,
// where missing trailing values take their defaults); keys that are no field are skipped; a field
// given twice is refused; the first missing required field in declared order is reported; values
// must have the field's exact type (integers without fraction or exponent, inside the type's
// range). A required or defaulted field refuses null; an optional one (std::optional member) reads
// null as absent. Messages are the reader's error texts (json_errors.hpp), with " at line L column
// C" when read from text.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json_value.hpp"
#include "common/json_writer.hpp"

namespace yelt::json {

enum class Presence : std::uint8_t {
    Required,   // missing is an error
    Optional,   // std::optional member: missing or null is absent
    Defaulted,  // missing keeps the value of a default-constructed record
};

namespace detail {

enum class Kind : std::uint8_t { Text, Bool, Int, Record, RecordList, TextList, Any, Enum, Custom };
enum class IntKind : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64 };

struct RecordDesc;

struct ListOps {
    virtual ~ListOps() = default;
    virtual void* append(void* list) const = 0;
    [[nodiscard]] virtual std::size_t size(const void* list) const = 0;
    [[nodiscard]] virtual const void* at(const void* list, std::size_t i) const = 0;
};

struct EnumDesc {
    std::vector<std::string_view> names;  // in enumerator order, from 0
    std::string expected;                 // for a value that is no string
    std::size_t (*get)(const void* slot) = nullptr;
    void (*set)(void* slot, std::size_t index) = nullptr;
};

struct CustomOps {
    virtual ~CustomOps() = default;
    [[nodiscard]] virtual std::expected<void, std::string> read(const Value& value,
                                                                void* slot) const = 0;
    [[nodiscard]] virtual Value write(const void* slot) const = 0;
};

struct ValueType {
    Kind kind = Kind::Any;
    IntKind int_kind = IntKind::I64;
    const RecordDesc* record = nullptr;  // Record, RecordList
    const ListOps* list = nullptr;       // RecordList
    const EnumDesc* enumeration = nullptr;
    const CustomOps* custom = nullptr;
};

// Access to one member of a record given as void*; for a std::optional member, prepare() makes
// it present (default value) and view() gives null when absent.
struct FieldOps {
    virtual ~FieldOps() = default;
    virtual void* prepare(void* record) const = 0;
    virtual void clear(void* record) const = 0;
    [[nodiscard]] virtual const void* view(const void* record) const = 0;
};

struct FieldDesc {
    std::string name;
    Presence presence = Presence::Required;
    bool skip_when_absent = false;
    ValueType type;
    std::shared_ptr<const FieldOps> ops;
};

struct RecordDesc {
    std::string expected;             // "struct StoreData"
    std::string positional_expected;  // "struct StoreData with 8 elements"
    std::vector<FieldDesc> fields;    // at most 64
    ValueType as_type;                // this record as the type of a value
};

[[nodiscard]] std::expected<void, std::string> read_text(const ValueType& type, void* slot,
                                                         std::string_view text, bool json5);
[[nodiscard]] std::expected<void, std::string> read_value(const ValueType& type, void* slot,
                                                          const Value& value);
void write_record(Writer& writer, const RecordDesc& record, const void* object);
[[nodiscard]] Value record_to_value(const RecordDesc& record, const void* object);
void init_record(RecordDesc& record, std::string_view expected);

template <typename M>
struct OptionalTraits {
    static constexpr bool kOptional = false;
    using Inner = M;
};
template <typename M>
struct OptionalTraits<std::optional<M>> {
    static constexpr bool kOptional = true;
    using Inner = M;
};

template <typename T, typename M>
struct MemberOps final : FieldOps {
    explicit MemberOps(M T::*m) : member(m) {}
    void* prepare(void* record) const override {
        auto& m = static_cast<T*>(record)->*member;
        if constexpr (OptionalTraits<M>::kOptional) {
            return &m.emplace();
        } else {
            return &m;
        }
    }
    void clear(void* record) const override {
        if constexpr (OptionalTraits<M>::kOptional) (static_cast<T*>(record)->*member).reset();
    }
    const void* view(const void* record) const override {
        const auto& m = static_cast<const T*>(record)->*member;
        if constexpr (OptionalTraits<M>::kOptional) {
            return m ? &*m : nullptr;
        } else {
            return &m;
        }
    }
    M T::*member;
};

template <typename U>
struct VectorOps final : ListOps {
    void* append(void* list) const override {
        return &static_cast<std::vector<U>*>(list)->emplace_back();
    }
    std::size_t size(const void* list) const override {
        return static_cast<const std::vector<U>*>(list)->size();
    }
    const void* at(const void* list, std::size_t i) const override {
        return &(*static_cast<const std::vector<U>*>(list))[i];
    }
};

template <typename U>
const ListOps* vector_ops() {
    static const VectorOps<U> ops;
    return &ops;
}

template <typename I>
constexpr IntKind int_kind() {
    constexpr bool s = std::is_signed_v<I>;
    if constexpr (sizeof(I) == 1) return s ? IntKind::I8 : IntKind::U8;
    if constexpr (sizeof(I) == 2) return s ? IntKind::I16 : IntKind::U16;
    if constexpr (sizeof(I) == 4) return s ? IntKind::I32 : IntKind::U32;
    return s ? IntKind::I64 : IntKind::U64;
}

// The type of a member that needs no further description.
template <typename X>
ValueType plain_type() {
    if constexpr (std::is_same_v<X, std::string>) {
        return {.kind = Kind::Text};
    } else if constexpr (std::is_same_v<X, bool>) {
        return {.kind = Kind::Bool};
    } else if constexpr (std::is_integral_v<X>) {
        static_assert(sizeof(X) <= 8);
        return {.kind = Kind::Int, .int_kind = int_kind<X>()};
    } else if constexpr (std::is_same_v<X, Value>) {
        return {.kind = Kind::Any};
    } else if constexpr (std::is_same_v<X, std::vector<std::string>>) {
        return {.kind = Kind::TextList};
    } else {
        static_assert(sizeof(X) == 0,
                      "this member type needs a RecordSchema, EnumRule or CustomRule");
    }
}

}  // namespace detail

template <typename T>
class FieldRule {
  public:
    explicit FieldRule(detail::FieldDesc desc) : desc_(std::move(desc)) {}
    // A missing key keeps the value the member has in a default-constructed record.
    FieldRule&& or_default() && {
        if (desc_.presence == Presence::Required) desc_.presence = Presence::Defaulted;
        return std::move(*this);
    }
    // An absent optional value is left out when written, instead of being written as null.
    FieldRule&& skip_if_absent() && {
        desc_.skip_when_absent = true;
        return std::move(*this);
    }
    [[nodiscard]] const detail::FieldDesc& desc() const { return desc_; }

  private:
    detail::FieldDesc desc_;
};

// An enumeration read and written as one of fixed names; enumerators must be 0, 1, 2, ... in the
// order of the names.
template <typename E>
class EnumRule {
  public:
    EnumRule(std::initializer_list<std::string_view> names,
             std::string expected_for_other_types = "string or map") {
        desc_.names = names;
        desc_.expected = std::move(expected_for_other_types);
        desc_.get = [](const void* slot) {
            return static_cast<std::size_t>(*static_cast<const E*>(slot));
        };
        desc_.set = [](void* slot, std::size_t i) { *static_cast<E*>(slot) = static_cast<E>(i); };
    }
    EnumRule(const EnumRule&) = delete;
    EnumRule& operator=(const EnumRule&) = delete;

    [[nodiscard]] std::string_view name(E e) const {
        auto i = static_cast<std::size_t>(e);
        return i < desc_.names.size() ? desc_.names[i] : std::string_view{};
    }
    // The enumerator named `text` exactly, or the unknown-variant message.
    [[nodiscard]] std::expected<E, std::string> from_name(std::string_view text) const;
    [[nodiscard]] const detail::EnumDesc& desc() const { return desc_; }

  private:
    detail::EnumDesc desc_;
};

[[nodiscard]] std::string unknown_variant_of(std::string_view variant,
                                             const std::vector<std::string_view>& names);

template <typename E>
std::expected<E, std::string> EnumRule<E>::from_name(std::string_view text) const {
    for (std::size_t i = 0; i < desc_.names.size(); ++i)
        if (desc_.names[i] == text) return static_cast<E>(i);
    return std::unexpected(unknown_variant_of(text, desc_.names));
}

// A member with its own reading rules, read from the value once it is complete (errors then point
// after the value) and written as the value its writer gives.
template <typename U>
class CustomRule {
  public:
    using ReadFn = std::expected<U, std::string> (*)(const Value&);
    using WriteFn = Value (*)(const U&);

    CustomRule(ReadFn read, WriteFn write) : ops_(read, write) {}
    CustomRule(const CustomRule&) = delete;
    CustomRule& operator=(const CustomRule&) = delete;
    [[nodiscard]] const detail::CustomOps* ops() const { return &ops_; }

  private:
    struct Ops final : detail::CustomOps {
        Ops(ReadFn r, WriteFn w) : read_fn(r), write_fn(w) {}
        std::expected<void, std::string> read(const Value& value, void* slot) const override {
            auto result = read_fn(value);
            if (!result) return std::unexpected(std::move(result).error());
            *static_cast<U*>(slot) = std::move(*result);
            return {};
        }
        Value write(const void* slot) const override {
            return write_fn(*static_cast<const U*>(slot));
        }
        ReadFn read_fn;
        WriteFn write_fn;
    };
    Ops ops_;
};

template <typename T>
class RecordSchema {
  public:
    // `expected` names the record in messages, e.g. "struct StoreData".
    RecordSchema(std::string_view expected, std::initializer_list<FieldRule<T>> fields) {
        for (const auto& f : fields)
            desc_.fields.push_back(f.desc());
        detail::init_record(desc_, expected);
    }
    RecordSchema(const RecordSchema&) = delete;  // nested descriptions point at this one
    RecordSchema& operator=(const RecordSchema&) = delete;

    [[nodiscard]] std::expected<T, std::string> from_text(std::string_view text) const {
        return read([&](T& out) { return detail::read_text(desc_.as_type, &out, text, false); });
    }
    [[nodiscard]] std::expected<T, std::string> from_json5(std::string_view text) const {
        return read([&](T& out) { return detail::read_text(desc_.as_type, &out, text, true); });
    }
    // Members are taken in ascending key order; messages have no position.
    [[nodiscard]] std::expected<T, std::string> from_value(const Value& value) const {
        return read([&](T& out) { return detail::read_value(desc_.as_type, &out, value); });
    }

    // Every field in declared order; an absent optional one as null unless marked skip_if_absent.
    void write(Writer& writer, const T& record) const {
        detail::write_record(writer, desc_, &record);
    }
    [[nodiscard]] std::string to_string(const T& record) const {
        Writer writer;
        write(writer, record);
        return writer.take();
    }
    [[nodiscard]] std::string to_pretty_string(const T& record) const {
        Writer writer(Writer::Style::Pretty);
        write(writer, record);
        return writer.take();
    }
    // As a Value (whose objects sort their keys).
    [[nodiscard]] Value to_value(const T& record) const {
        return detail::record_to_value(desc_, &record);
    }

    [[nodiscard]] const detail::RecordDesc& desc() const { return desc_; }

  private:
    template <typename F>
    std::expected<T, std::string> read(F&& run) const {
        T out{};
        auto result = run(out);
        if (!result) return std::unexpected(std::move(result).error());
        return out;
    }

    detail::RecordDesc desc_;
};

namespace detail {

template <typename T, typename M>
FieldDesc make_field(std::string_view name, M T::*member, ValueType type) {
    FieldDesc desc;
    desc.name = std::string(name);
    desc.presence = OptionalTraits<M>::kOptional ? Presence::Optional : Presence::Required;
    desc.type = type;
    desc.ops = std::make_shared<MemberOps<T, M>>(member);
    return desc;
}

}  // namespace detail

// A text, boolean, integer, json::Value or list-of-texts member (or std::optional of one).
template <typename T, typename M>
FieldRule<T> field(std::string_view name, M T::*member) {
    using X = typename detail::OptionalTraits<M>::Inner;
    return FieldRule<T>(detail::make_field(name, member, detail::plain_type<X>()));
}

// A nested record, or a list of records (std::vector<U>), or std::optional of either.
template <typename T, typename M, typename U>
FieldRule<T> field(std::string_view name, M T::*member, const RecordSchema<U>& schema) {
    using X = typename detail::OptionalTraits<M>::Inner;
    if constexpr (std::is_same_v<X, U>) {
        return FieldRule<T>(detail::make_field(name, member, schema.desc().as_type));
    } else {
        static_assert(std::is_same_v<X, std::vector<U>>, "member must be U or std::vector<U>");
        detail::ValueType type{.kind = detail::Kind::RecordList,
                               .record = &schema.desc(),
                               .list = detail::vector_ops<U>()};
        return FieldRule<T>(detail::make_field(name, member, type));
    }
}

template <typename T, typename M, typename E>
FieldRule<T> field(std::string_view name, M T::*member, const EnumRule<E>& schema) {
    static_assert(std::is_same_v<typename detail::OptionalTraits<M>::Inner, E>);
    detail::ValueType type{.kind = detail::Kind::Enum, .enumeration = &schema.desc()};
    return FieldRule<T>(detail::make_field(name, member, type));
}

template <typename T, typename M, typename U>
FieldRule<T> field(std::string_view name, M T::*member, const CustomRule<U>& schema) {
    static_assert(std::is_same_v<typename detail::OptionalTraits<M>::Inner, U>);
    detail::ValueType type{.kind = detail::Kind::Custom, .custom = schema.ops()};
    return FieldRule<T>(detail::make_field(name, member, type));
}

}  // namespace yelt::json
