/*
 * Checks parse_json5 in two ways: by reading relaxed JSON5 text and comparing the compact JSON
 * that to_string writes back, and by matching exact error messages with their line and column.
 * Strict JSON must parse to the same Value through parse_json5 as through parse. Nesting is
 * capped, and the last test fixes where the refusal is reported.
 */
#include "common/json5.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace yelt::json {
namespace {

TEST(Json5, AcceptsTheRelaxedGrammar) {
    struct Case {
        std::string_view json5;
        std::string_view json;  // the same value as compact JSON
    };
    // Floats print with a decimal point, so 5. and 1e2 come back as 5.0 and 100.0, while 0x1F
    // stays the integer 31. Of duplicate keys, the last one wins.
    const Case cases[] = {
        {"// lead\n{kind: 'wait', ms: 500,} /* end */", R"({"kind":"wait","ms":500})"},
        {"{$a_1: [1, 2,], 'q': \"it's\", \"d\": 'say \"hi\"'}",
         R"({"$a_1":[1,2],"d":"say \"hi\"","q":"it's"})"},
        {"[0x1F, -0xa, +5, .5, 5., -.25e1, 1e2, 0]", R"([31,-10,5,0.5,5.0,-2.5,100.0,0])"},
        {"['a\\\nb', '\\x41\\u00e9\\ud83d\\ude00', '\\v\\0\\q']",
         "[\"ab\",\"Aé😀\",\"\\u000b\\u0000q\"]"},
        {"{a: 1, a: 2}", R"({"a":2})"},
        {"\u00a0\ufeff{\u2028ü: null}\u3000", R"({"ü":null})"},
        {"{a\\u0062: true}", R"({"ab":true})"},
        {"'tab\there'", "\"tab\\there\""},
    };
    for (const auto& c : cases) {
        auto v = parse_json5(c.json5);
        ASSERT_TRUE(v) << c.json5 << ": " << v.error();
        EXPECT_EQ(to_string(*v), c.json) << c.json5;
    }
    EXPECT_TRUE(std::isinf(*parse_json5("-Infinity")->as_f64()));
    EXPECT_TRUE(std::isnan(*parse_json5("NaN")->as_f64()));
    // Hex literals keep integer types; a leading minus gives NegInt, so -0x10 is -16.
    EXPECT_EQ(parse_json5("0x10")->type(), Value::Type::PosInt);
    EXPECT_EQ(parse_json5("-0x10")->type(), Value::Type::NegInt);
    // A value too small for a double rounds to 0.0, whereas the too-large 1e400 is an error in the
    // next test.
    EXPECT_EQ(*parse_json5("1e-400")->as_f64(), 0.0);
    // Every strict JSON text reads the same.
    const char* strict =
        R"({"a":[1,-2,3.5,"x\u0041",true,false,null,{}],"b":-9223372036854775808})";
    // The strict text includes INT64_MIN, the smallest value NegInt holds.
    EXPECT_EQ(*parse_json5(strict), *parse(strict));
}

TEST(Json5, RefusesWhatJson5DoesNot) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{a: 1} x", "trailing characters at line 1 column 8"},
        {"[1,,2]", "expected value at line 1 column 4"},
        {"[,]", "expected value at line 1 column 2"},
        {"{a 1}", "expected `:` at line 1 column 4"},
        {"{a: 1 b: 2}", "expected `,` or `}` at line 1 column 7"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"'abc", "EOF while parsing a string at line 1 column 4"},
        {"'a\nb'", "line break in string at line 2 column 0"},
        {"[01]", "invalid number at line 1 column 3"},
        {"0x", "invalid number at line 1 column 2"},
        {"'\\1'", "invalid escape at line 1 column 3"},
        {"'\\ud800'", "lone leading surrogate in hex escape at line 1 column 8"},
        {"1e400", "number out of range at line 1 column 5"},
        {"/* open", "EOF while parsing a comment at line 1 column 7"},
        {"undefined", "expected value at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{a: 1,\n", "EOF while parsing an object at line 2 column 0"},
        {"'\xff'", "invalid unicode code point at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto v = parse_json5(c.text);
        // A success prints <ok>, so an input that wrongly parses fails with a readable mismatch.
        EXPECT_EQ(v ? "<ok>" : v.error(), c.message) << c.text;
    }
}

TEST(Json5, DeepNestingIsRefusedWithoutRecursion) {
    EXPECT_EQ(parse_json5(std::string(100000, '[')).error(),
              "nesting too deep at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{a:";
    // 384 is 128 times the three characters of "{a:", matching 128 for the single-character "[",
    // so objects and arrays are refused at the same depth.
    EXPECT_EQ(parse_json5(objects).error(), "nesting too deep at line 1 column 384");
    // Exactly 128 open brackets, each closed, still parse.
    EXPECT_TRUE(parse_json5(std::string(128, '[') + std::string(128, ']')));
}

}  // namespace
}  // namespace yelt::json
