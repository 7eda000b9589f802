/*
 * Checks the strict parser: which numeric Value type each literal gets, that a repeated key keeps
 * its last value, the exact wording and position of each error, and the nesting limit. error_of
 * folds a success into "<ok>", so one string comparison covers both outcomes. Where the strict
 * grammar differs from JSON5 (trailing commas, line breaks in strings, extra white space), the
 * messages here differ from the JSON5 ones.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json5.hpp"
#include "common/json_writer.hpp"

namespace yelt::json {
namespace {

std::string error_of(std::string_view text) {
    auto r = parse(text);
    return r ? std::string("<ok>") : r.error();
}

TEST(JsonParse, KeepsNumberKindsAndLastDuplicate) {
    auto v = parse(R"( {"b": [1, -2, 1.5, 1e2, 18446744073709551615, -9223372036854775808],
                        "a": "x\u00e9\n", "a": null, "c": {"d": true}} )");
    ASSERT_TRUE(v) << v.error();
    const Array& b = *v->find("b")->as_array();
    EXPECT_EQ(b[0].type(), Value::Type::PosInt);
    EXPECT_EQ(b[1].type(), Value::Type::NegInt);
    EXPECT_EQ(b[2].type(), Value::Type::Float);
    EXPECT_EQ(b[3].type(), Value::Type::Float);
    // The largest u64 and INT64_MIN stay exact integers.
    EXPECT_EQ(*b[4].as_u64(), 18446744073709551615ull);
    EXPECT_EQ(*b[5].as_i64(), INT64_MIN);
    EXPECT_TRUE(v->find("a")->is_null());
    // Keys print as a, b, c though they were written b, a, c. 1e2 prints as 100.0 because exponent
    // forms read as Float.
    EXPECT_EQ(
        to_string(*v),
        R"({"a":null,"b":[1,-2,1.5,100.0,18446744073709551615,-9223372036854775808],"c":{"d":true}})");
    // Beyond 64 bits a number is read as floating point, and so is -0.
    EXPECT_EQ(parse("18446744073709551616")->type(), Value::Type::Float);
    // 18446744073709551616 is one past the u64 maximum and -9223372036854775809 is one below
    // INT64_MIN, so both fall back to Float.
    EXPECT_EQ(parse("-9223372036854775809")->type(), Value::Type::Float);
    auto minus_zero = parse("[-0,0]");
    ASSERT_TRUE(minus_zero);
    // -0 reads as Float and prints as -0.0, while 0 stays an integer.
    EXPECT_EQ(to_string(*minus_zero), "[-0.0,0]");
}

TEST(JsonParse, ErrorsNameWhatAndWhere) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"1 x", "trailing characters at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1, 2", "EOF while parsing a list at line 1 column 5"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "expected ident at line 1 column 3"},
        {"[01]", "invalid number at line 1 column 3"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"{\"a\":\n  [1,\n   x]}", "expected value at line 3 column 4"},
        // Nothing but white space may follow the value: a NUL byte is no end of the text.
        {std::string_view("1\0x", 3), "trailing characters at line 1 column 2"},
        {std::string_view("{}\0", 3), "trailing characters at line 1 column 3"},
        {std::string_view("\0", 1), "expected value at line 1 column 1"},
        {std::string_view("\"a\0\"", 4),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"1 \x0b", "trailing characters at line 1 column 3"},
        // A byte-order mark is not white space.
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(JsonParse, DeepNestingIsRefusedWithoutRecursion) {
    std::string deep(100000, '[');
    EXPECT_EQ(error_of(deep), "nesting too deep at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    // 640 is 128 times the five characters of {"a":, the same depth as 128 for "[".
    EXPECT_EQ(error_of(objects), "nesting too deep at line 1 column 640");
    std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse(ok));
    // 129 levels are refused even with every bracket closed, so the limit is on depth, not on
    // unclosed input.
    EXPECT_FALSE(parse(std::string(129, '[') + std::string(129, ']')));
}

}  // namespace
}  // namespace yelt::json
