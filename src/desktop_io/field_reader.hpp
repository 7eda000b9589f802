#pragma once
// Reads the members of a JSON object into a record's fields with the record reader's rules and
// messages (json_record.hpp):
// members in ascending key order, unknown members ignored, the first failing value ends reading,
// then the first missing required field in declared order is reported.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.hpp"

namespace yelt::desktop_io {

// Converts one member's value into its field; the error text on failure.
using FieldConvert = std::function<std::expected<void, std::string>(const json::Value&)>;

class FieldReader {
  public:
    // Fields in declared order. A required field missing from the object is an error; an
    // optional or defaulted one keeps what its target already holds.
    void required(std::string_view name, FieldConvert convert);
    void optional(std::string_view name, FieldConvert convert);

    // Reads every member of `members` except the one named `skip`.
    [[nodiscard]] std::expected<void, std::string> read(const json::Object& members,
                                                        std::string_view skip = {});

  private:
    struct Field {
        std::string_view name;
        bool required = false;
        bool seen = false;
        FieldConvert convert;
    };
    std::vector<Field> fields_;
};

// The value converters, one per field type. Integers refuse fractions and exponents (invalid
// type) and values outside the type (invalid value), named "i32", "i64", "u32" or "u64".
[[nodiscard]] std::expected<std::int32_t, std::string> read_i32(const json::Value& value);
[[nodiscard]] std::expected<std::int64_t, std::string> read_i64(const json::Value& value);
[[nodiscard]] std::expected<std::uint32_t, std::string> read_u32(const json::Value& value);
[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(const json::Value& value);
[[nodiscard]] std::expected<std::string, std::string> read_text(const json::Value& value);
[[nodiscard]] std::expected<bool, std::string> read_bool(const json::Value& value);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_texts(
    const json::Value& value);

// Converts with `read` (value -> std::expected<T, std::string>) into an optional target, null
// meaning absent.
template <typename T, typename Read>
[[nodiscard]] FieldConvert optional_into(std::optional<T>& target, Read read) {
    return [&target, read](const json::Value& value) -> std::expected<void, std::string> {
        if (value.is_null()) {
            target.reset();
            return {};
        }
        auto r = read(value);
        if (!r) return std::unexpected(std::move(r).error());
        target = std::move(*r);
        return {};
    };
}

// Converters that store into a target; the optional forms treat null as absent.
[[nodiscard]] FieldConvert into(std::int32_t& target);
[[nodiscard]] FieldConvert into(std::int64_t& target);
[[nodiscard]] FieldConvert into(std::uint32_t& target);
[[nodiscard]] FieldConvert into(std::uint64_t& target);
[[nodiscard]] FieldConvert into(std::string& target);
[[nodiscard]] FieldConvert into(bool& target);
[[nodiscard]] FieldConvert into(std::vector<std::string>& target);
[[nodiscard]] FieldConvert into(std::optional<std::int32_t>& target);
[[nodiscard]] FieldConvert into(std::optional<std::int64_t>& target);
[[nodiscard]] FieldConvert into(std::optional<std::uint32_t>& target);
[[nodiscard]] FieldConvert into(std::optional<std::uint64_t>& target);
[[nodiscard]] FieldConvert into(std::optional<std::string>& target);
// Any JSON value, taken unchanged (null included).
[[nodiscard]] FieldConvert into(json::Value& target);
// Any JSON value, null meaning absent.
[[nodiscard]] FieldConvert into(std::optional<json::Value>& target);

}  // namespace yelt::desktop_io
