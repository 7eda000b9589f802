/*
 * Matches a JSON object's members to registered fields by name and runs each field's converter,
 * which checks the value's JSON type and range and then stores it into a target owned by the
 * caller. A caller registers fields with required or optional, each paired with a converter from
 * an into overload or optional_into, then calls read. The converters capture their targets by
 * reference, so every target must still exist when read runs. The four integer readers share one
 * template that handles positive and negative JSON integers separately, so neither comparison
 * mixes signed and unsigned types.
 */
#include "desktop_io/field_reader.hpp"

#include <limits>

#include "common/json_errors.hpp"

namespace yelt::desktop_io {
namespace {

// Only the PosInt and NegInt kinds are accepted; every other kind gets invalid_type. An integer of
// the right kind but outside T gets invalid_value instead, so the two errors tell a wrong type
// apart from a wrong range.
template <typename T>
std::expected<T, std::string> read_integer(const json::Value& value, std::string_view type_name) {
    switch (value.type()) {
        case json::Value::Type::PosInt: {
            std::uint64_t n = *value.as_u64();
            // T's max is non-negative for every T used here, so widening it to uint64 is exact.
            // For u32, 4294967296 > 4294967295 and is refused; for u64, no PosInt can fail.
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(json::invalid_value(json::describe(value), type_name));
            return static_cast<T>(n);
        }
        case json::Value::Type::NegInt: {
            std::int64_t n = *value.as_i64();
            // An unsigned target takes no negative value at all, so -1 into u32 is an invalid
            // value, not an invalid type.
            if constexpr (std::is_unsigned_v<T>) {
                return std::unexpected(json::invalid_value(json::describe(value), type_name));
            } else {
                // For int64 this test never fires. For int32, -2147483649 is below -2147483648 and
                // is refused.
                if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                    return std::unexpected(json::invalid_value(json::describe(value), type_name));
                return static_cast<T>(n);
            }
        }
        default:
            return std::unexpected(json::invalid_type(json::describe(value), type_name));
    }
}

// Wraps a reader that returns std::expected<T> into a FieldConvert. The target is assigned only
// after a successful read, so a value that fails leaves the target as it was.
template <typename T, typename Read>
FieldConvert store(T& target, Read read) {
    return [&target, read](const json::Value& value) -> std::expected<void, std::string> {
        auto r = read(value);
        if (!r) return std::unexpected(std::move(r).error());
        target = std::move(*r);
        return {};
    };
}

}  // namespace

// Only a string_view of the name is kept, so the text it points at must stay alive for as long as
// read may be called.
void FieldReader::required(std::string_view name, FieldConvert convert) {
    fields_.push_back(Field{name, true, false, std::move(convert)});
}

void FieldReader::optional(std::string_view name, FieldConvert convert) {
    fields_.push_back(Field{name, false, false, std::move(convert)});
}

// Each member is tried against the fields in declared order and stops at the first field of the
// same name, so a name registered twice only ever reaches its first entry. A converter error
// returns at once, and targets already filled by earlier members stay changed. seen is never
// cleared, so a second read on the same reader also counts fields found by earlier calls.
std::expected<void, std::string> FieldReader::read(const json::Object& members,
                                                   std::string_view skip) {
    for (const auto& [key, value] : members) {  // ascending key order
        if (!skip.empty() && key == skip) continue;
        for (Field& field : fields_) {
            if (field.name != key) continue;
            auto r = field.convert(value);
            if (!r) return r;
            field.seen = true;
            break;
        }
    }
    // Runs only after every member has converted, so a conversion error takes precedence over a
    // missing field.
    for (const Field& field : fields_) {
        if (field.required && !field.seen) return std::unexpected(json::missing_field(field.name));
    }
    return {};
}

// The type name given here is the one that appears in the error text.
std::expected<std::int32_t, std::string> read_i32(const json::Value& value) {
    return read_integer<std::int32_t>(value, "i32");
}
std::expected<std::int64_t, std::string> read_i64(const json::Value& value) {
    return read_integer<std::int64_t>(value, "i64");
}
std::expected<std::uint32_t, std::string> read_u32(const json::Value& value) {
    return read_integer<std::uint32_t>(value, "u32");
}
std::expected<std::uint64_t, std::string> read_u64(const json::Value& value) {
    return read_integer<std::uint64_t>(value, "u64");
}

std::expected<std::string, std::string> read_text(const json::Value& value) {
    if (const std::string* s = value.as_string()) return *s;
    return std::unexpected(json::invalid_type(json::describe(value), "a string"));
}

std::expected<bool, std::string> read_bool(const json::Value& value) {
    if (auto b = value.as_bool()) return *b;
    return std::unexpected(json::invalid_type(json::describe(value), "a boolean"));
}

// Every element must be a string. The first element that is not ends the conversion with
// read_text's error, and no partial vector is returned. An empty array gives an empty vector.
std::expected<std::vector<std::string>, std::string> read_texts(const json::Value& value) {
    const json::Array* array = value.as_array();
    if (!array) return std::unexpected(json::invalid_type(json::describe(value), "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const json::Value& element : *array) {
        auto text = read_text(element);
        if (!text) return std::unexpected(std::move(text).error());
        texts.push_back(std::move(*text));
    }
    return texts;
}

FieldConvert into(std::int32_t& target) {
    return store(target, read_i32);
}
FieldConvert into(std::int64_t& target) {
    return store(target, read_i64);
}
FieldConvert into(std::uint32_t& target) {
    return store(target, read_u32);
}
FieldConvert into(std::uint64_t& target) {
    return store(target, read_u64);
}
FieldConvert into(std::string& target) {
    return store(target, read_text);
}
FieldConvert into(bool& target) {
    return store(target, read_bool);
}
FieldConvert into(std::vector<std::string>& target) {
    return store(target, read_texts);
}
FieldConvert into(std::optional<std::int32_t>& target) {
    return optional_into(target, read_i32);
}
FieldConvert into(std::optional<std::int64_t>& target) {
    return optional_into(target, read_i64);
}
FieldConvert into(std::optional<std::uint32_t>& target) {
    return optional_into(target, read_u32);
}
FieldConvert into(std::optional<std::uint64_t>& target) {
    return optional_into(target, read_u64);
}
FieldConvert into(std::optional<std::string>& target) {
    return optional_into(target, read_text);
}

// Copies any value as it is, and never fails.
FieldConvert into(json::Value& target) {
    return [&target](const json::Value& value) -> std::expected<void, std::string> {
        target = value;
        return {};
    };
}

// Null resets the target; any other value, of any JSON type, is copied in.
FieldConvert into(std::optional<json::Value>& target) {
    return [&target](const json::Value& value) -> std::expected<void, std::string> {
        if (value.is_null()) {
            target.reset();
        } else {
            target = value;
        }
        return {};
    };
}

}  // namespace yelt::desktop_io
