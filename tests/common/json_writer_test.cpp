/*
 * Checks the text the JSON writer produces for single Values and for the streaming Writer. Floats
 * are written in shortest digits that read back exactly, and strings are escaped with invalid
 * UTF-8 replaced. The tests cover compact and pretty layouts, sorted keys for Value objects
 * against call order for the Writer, and nesting far deeper than the reader accepts. The
 * error-message helpers shared with the record reader are checked here too.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_errors.hpp"
#include "common/json_reader.hpp"

namespace yelt::json {
namespace {

// Whole floats keep a ".0" so they read back as floats. Digits are written in full from 1e15 down
// to 0.00001, with exponent form at 1e16 and 1e-6 and beyond. NaN and infinity have no JSON form
// and become null.
TEST(JsonWriter, FloatsInShortestRoundTripDigits) {
    struct Case {
        double value;
        std::string_view text;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {1.5e300, "1.5e300"},
        {123.456, "123.456"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(Value(c.value)), c.text) << c.value;
        // null does not read back as a number, so only finite values get the round trip, and the
        // comparison demands exact equality.
        if (std::isfinite(c.value)) {
            auto back = parse(c.text);  // and it reads back as the same number
            ASSERT_TRUE(back);
            EXPECT_EQ(*back->as_f64(), c.value);
        }
    }
}

TEST(JsonWriter, EscapesAndRepairsTexts) {
    EXPECT_EQ(to_string(Value("a\"b\\c\n\r\t\b\f\x01\x1f\x7f/é😀")),
              "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/é😀\"");
    // Invalid UTF-8 never fails the writer: it becomes U+FFFD, in keys too.
    Value v(Object{{"k\xff", Value("x\xc3(y")}});
    std::string text = to_string(v);
    EXPECT_EQ(text, "{\"k\uFFFD\":\"x\uFFFD(y\"}");
    EXPECT_TRUE(parse(text));
}

// Long texts are scanned eight bytes at a time: a byte that needs escaping is found at any offset
// of a word, and bytes at and above 0x80 pass as they are.
TEST(JsonWriter, EscapesAtEveryPlaceOfALongText) {
    const std::pair<std::string_view, std::string_view> specials[] = {
        {"\"", "\\\""},      {"\\", "\\\\"},      {"\n", "\\n"},
        {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {std::string_view("\0", 1), "\\u0000"},
        {"\x7f", "\x7f"},    {"é", "é"},
    };
    for (const auto& [raw, escaped] : specials) {
        for (std::size_t at = 0; at <= 24; ++at) {
            const std::string before(at, 'a');
            const std::string after(24 - at, 'b');
            const std::string text = before + std::string(raw) + after;
            EXPECT_EQ(to_string(Value(text)), "\"" + before + std::string(escaped) + after + "\"")
                << "at " << at;
        }
    }
    // Spaces sit just above the control range, so forty of them must pass through every word
    // untouched.
    EXPECT_EQ(to_string(Value(std::string(40, ' '))), "\"" + std::string(40, ' ') + "\"");
}

// The compact text already has sorted keys and no spaces, so writing the parsed value reproduces
// it exactly, and the largest u64 stays an integer.
TEST(JsonWriter, PrettyLayoutAndRoundTrip) {
    const std::string compact =
        R"({"a":[],"b":{},"c":[1,-2,{"d":null,"e":[true,false]}],"f":"x","g":18446744073709551615})";
    auto value = parse(compact);
    ASSERT_TRUE(value);
    EXPECT_EQ(to_string(*value), compact);
    const std::string pretty = R"({
  "a": [],
  "b": {},
  "c": [
    1,
    -2,
    {
      "d": null,
      "e": [
        true,
        false
      ]
    }
  ],
  "f": "x",
  "g": 18446744073709551615
})";
    EXPECT_EQ(to_pretty_string(*value), pretty);
    EXPECT_EQ(*parse(pretty), *value);
    // Empty containers and top-level scalars get no line breaks.
    EXPECT_EQ(to_pretty_string(Value(Array{})), "[]");
    EXPECT_EQ(to_pretty_string(Value(7)), "7");
}

// The Writer emits keys in call order, z before a, while a whole Value passed to value() still
// writes its object sorted.
TEST(JsonWriter, StreamsRecordsInTheOrderGiven) {
    Writer w;
    w.begin_object();
    w.key("z");
    w.uint64(1);
    w.key("a");
    w.begin_array();
    w.int64(-1);
    w.value(Value(Object{{"y", 2}, {"x", 1}}));
    w.end_array();
    w.key("n");
    w.null();
    w.end_object();
    EXPECT_EQ(w.text(), R"({"z":1,"a":[-1,{"x":1,"y":2}],"n":null})");
}

TEST(JsonWriter, WritesValuesOfAnyDepth) {
    // Built in code, so no parser limit applies; writing it must not recurse.
    Value deep;
    for (int i = 0; i < 20000; ++i) {
        Array wrapper;
        wrapper.push_back(std::move(deep));
        deep = Value(std::move(wrapper));
    }
    std::string text = to_string(deep);
    // Each of the 20000 levels adds "[" and "]", and the innermost default Value writes as null,
    // giving 40000 + 4 characters.
    EXPECT_EQ(text.size(), 20000u * 2 + 4);
    // Take it apart from the inside so the test itself does not recurse in destructors.
    while (Array* a = deep.as_array()) {
        Value inner = std::move(a->front());
        deep = std::move(inner);
    }
}

// Floats in descriptions always carry a decimal part in full digits, so 1e20 appears as
// 100000000000000000000.0 here, though the writer uses 1e20. unknown_variant joins two names with
// "or" and lists three after "one of".
TEST(JsonErrors, DescribesFoundValuesInTheReadersTerms) {
    EXPECT_EQ(describe(Value()), "unit value");
    EXPECT_EQ(describe(Value(true)), "boolean `true`");
    EXPECT_EQ(describe(Value(-5)), "integer `-5`");
    EXPECT_EQ(describe(Value(10.0)), "floating point `10.0`");
    EXPECT_EQ(describe(Value(1e20)), "floating point `100000000000000000000.0`");
    EXPECT_EQ(describe(Value(0.5)), "floating point `0.5`");
    EXPECT_EQ(describe(Value("a\"b\n")), "string \"a\\\"b\\n\"");
    EXPECT_EQ(describe(Value(Array{})), "sequence");
    EXPECT_EQ(describe(Value(Object{})), "map");
    const std::string_view two[] = {"a", "b"};
    const std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(invalid_length(3, "an array of length 4"),
              "invalid length 3, expected an array of length 4");
}

}  // namespace
}  // namespace yelt::json
