#pragma once
// Strict decoding of one command argument from the call's argument object: the value under the
// wire key must have the argument's exact JSON type and range; unknown keys are ignored.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/json_value.hpp"

namespace yelt::commands {

// The texts of a refused argument; both name the command and the key.
[[nodiscard]] std::string missing_arg_error(std::string_view command, std::string_view key);
[[nodiscard]] std::string invalid_arg_error(std::string_view command, std::string_view key,
                                            std::string_view detail);

namespace detail {

template <typename T>
struct ArgHolder {
    T value{};
};

template <typename T>
const json::RecordSchema<ArgHolder<T>>& arg_schema() {
    static const json::RecordSchema<ArgHolder<T>> schema{
        "argument", {json::field("value", &ArgHolder<T>::value)}};
    return schema;
}

}  // namespace detail

// T is std::string, bool, an integer type (its range is the argument's) or json::Value.
template <typename T>
[[nodiscard]] std::expected<T, std::string> required_arg(std::string_view command,
                                                         const json::Value& args,
                                                         std::string_view key) {
    const json::Value* found = args.find(key);
    if (!found) return std::unexpected(missing_arg_error(command, key));
    json::Value wrapped{json::Object{}};
    wrapped.as_object()->emplace("value", *found);
    auto read = detail::arg_schema<T>().from_value(wrapped);
    if (!read) return std::unexpected(invalid_arg_error(command, key, read.error()));
    return std::move(read->value);
}

// Absent and null both read as none.
template <typename T>
[[nodiscard]] std::expected<std::optional<T>, std::string> optional_arg(std::string_view command,
                                                                        const json::Value& args,
                                                                        std::string_view key) {
    const json::Value* found = args.find(key);
    if (!found || found->is_null()) return std::optional<T>{};
    json::Value wrapped{json::Object{}};
    wrapped.as_object()->emplace("value", *found);
    auto read = detail::arg_schema<std::optional<T>>().from_value(wrapped);
    if (!read) return std::unexpected(invalid_arg_error(command, key, read.error()));
    return std::move(read->value);
}

}  // namespace yelt::commands
