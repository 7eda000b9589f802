/*
 * Reads values back out of the variant: each as_ accessor returns the held alternative or nothing,
 * converting integers only where the range allows, while find looks a member up without changing
 * anything and operator[] creates what is missing.
 */
#include "common/json_value.hpp"

#include <limits>

namespace yelt::json {

std::optional<bool> Value::as_bool() const {
    if (auto* b = std::get_if<bool>(&data_)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
    if (auto* n = std::get_if<std::int64_t>(&data_)) return *n;
    // A non-negative integer fits only up to the int64 maximum; 2^63 gives nullopt.
    if (auto* n = std::get_if<std::uint64_t>(&data_)) {
        if (*n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*n);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
    // A NegInt is always below zero, so it never converts.
    if (auto* n = std::get_if<std::uint64_t>(&data_)) return *n;
    return std::nullopt;
}

std::optional<double> Value::as_f64() const {
    // Integers above 2^53 may round.
    if (auto* n = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*n);
    if (auto* n = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*n);
    if (auto* d = std::get_if<double>(&data_)) return *d;
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    const Object* object = as_object();
    if (!object) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
    // Any non-object content is discarded here.
    if (!is_object()) data_ = Object{};
    Object& object = std::get<Object>(data_);
    auto it = object.find(key);
    // Allocates the key string only on a miss.
    if (it == object.end()) it = object.emplace(std::string(key), Value{}).first;
    return it->second;
}

}  // namespace yelt::json
