#pragma once
// A JSON value as the program assembles and inspects it: objects keep their members in ascending
// byte order of the keys (so equal values write equal texts), numbers keep their kind (non-negative
// integer, negative integer, floating point). Reading and writing text is in json_reader.hpp and
// json_writer.hpp; nothing here includes a JSON library.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace yelt::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
  public:
    enum class Type : std::uint8_t { Null, Bool, NegInt, PosInt, Float, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Value(T n) {
        if (n < 0) {
            data_ = static_cast<std::int64_t>(n);
        } else {
            data_ = static_cast<std::uint64_t>(n);
        }
    }
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Value(T n)
        : data_(static_cast<std::uint64_t>(n)) {}
    Value(double d) : data_(d) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    [[nodiscard]] Type type() const { return static_cast<Type>(data_.index()); }
    [[nodiscard]] bool is_null() const { return type() == Type::Null; }
    [[nodiscard]] bool is_bool() const { return type() == Type::Bool; }
    [[nodiscard]] bool is_number() const {
        return type() == Type::NegInt || type() == Type::PosInt || type() == Type::Float;
    }
    [[nodiscard]] bool is_integer() const {
        return type() == Type::NegInt || type() == Type::PosInt;
    }
    [[nodiscard]] bool is_string() const { return type() == Type::String; }
    [[nodiscard]] bool is_array() const { return type() == Type::Array; }
    [[nodiscard]] bool is_object() const { return type() == Type::Object; }

    [[nodiscard]] std::optional<bool> as_bool() const;
    // The integer when it is one and fits the type; never converts a floating-point number.
    [[nodiscard]] std::optional<std::int64_t> as_i64() const;
    [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
    // Any number as a double.
    [[nodiscard]] std::optional<double> as_f64() const;
    [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    [[nodiscard]] std::string* as_string() { return std::get_if<std::string>(&data_); }
    [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&data_); }
    [[nodiscard]] Array* as_array() { return std::get_if<Array>(&data_); }
    [[nodiscard]] const Object* as_object() const { return std::get_if<Object>(&data_); }
    [[nodiscard]] Object* as_object() { return std::get_if<Object>(&data_); }

    // The member `key` of an object; nullptr when this is no object or has no such member.
    [[nodiscard]] const Value* find(std::string_view key) const;
    // The member `key`, created as null when missing; a value that is not an object becomes one.
    Value& operator[](std::string_view key);

    friend bool operator==(const Value&, const Value&) = default;

  private:
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
                 Object>
        data_;
};

}  // namespace yelt::json
