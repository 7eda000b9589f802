/*
 * Tests observation_from_value and action_result_from_value on JSON parsed from literal text.
 * Well-formed input must yield the expected Screenshot, A11yTree, A11yNode and ActionResult
 * values, with unknown members ignored and null or missing optional members absent. Malformed
 * input must fail with an error message whose exact wording each case pins down. The helpers
 * parsed and observation_error keep each case to one line of JSON.
 */
#include "desktop_io/observation_reader.hpp"

#include <gtest/gtest.h>

#include "common/json_reader.hpp"

namespace yelt::desktop_io {
namespace {

// Records a test failure when the text does not parse, then hands back a default json::Value so
// the reader under test still runs.
json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::Value{};
}

// Gives the reader's error text, or the marker "(read)" when reading succeeded, so a case that
// wrongly passes shows up as a mismatched message rather than a crash.
std::string observation_error(std::string_view text) {
    auto o = observation_from_value(parsed(text));
    return o ? std::string("(read)") : o.error();
}

TEST(ObservationFromValue, ReadsAFullPhoneObservation) {
    // The screenshot's extra member tests that unknown members are ignored, the missing activity
    // must stay empty, and app_state is any JSON value kept as given.
    auto o = observation_from_value(parsed(R"({
        "screenshot": {"mime": "image/webp", "w": 1080, "h": 2400, "b64": "AAAA", "extra": 1},
        "a11y_tree": {"app": "com.x", "nodes": [
            {"id": 4, "cls": "Button", "text": "OK", "bounds": [1, -2, 3, 4], "clickable": true},
            {"id": -1, "cls": "View", "text": null, "bounds": [0, 0, 0, 0], "focused": false}]},
        "app_state": "just a string"})"));
    ASSERT_TRUE(o.has_value()) << o.error();
    ASSERT_TRUE(o->screenshot);
    EXPECT_EQ(*o->screenshot, (Screenshot{"image/webp", 1080, 2400, "AAAA"}));
    ASSERT_TRUE(o->a11y_tree);
    EXPECT_EQ(o->a11y_tree->app, "com.x");
    EXPECT_FALSE(o->a11y_tree->activity);
    ASSERT_EQ(o->a11y_tree->nodes.size(), 2u);
    // Fields in order: id, cls, text, an unset member, bounds and four flags, of which only the
    // first is true, matching clickable in the input.
    EXPECT_EQ(o->a11y_tree->nodes[0],
              (A11yNode{4, "Button", "OK", {}, {1, -2, 3, 4}, true, false, false, false}));
    // A null text and an explicit false focused both read as their defaults, so the node equals
    // one built from its leading fields only.
    EXPECT_EQ(o->a11y_tree->nodes[1], (A11yNode{-1, "View", {}, {}, {0, 0, 0, 0}}));
    EXPECT_EQ(o->app_state, json::Value("just a string"));
}

TEST(ObservationFromValue, EmptyAndNullMembersAreAbsent) {
    auto empty = observation_from_value(parsed("{}"));
    ASSERT_TRUE(empty.has_value());
    // An empty object and one whose members are all null both give a default Observation.
    EXPECT_EQ(*empty, Observation{});
    auto nulls =
        observation_from_value(parsed(R"({"screenshot":null,"a11y_tree":null,"app_state":null})"));
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(*nulls, Observation{});
    // An a11y_tree needs neither app nor nodes; only activity is set here.
    auto tree = observation_from_value(parsed(R"({"a11y_tree":{"activity":"Main"}})"));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->a11y_tree, (A11yTree{{}, "Main", {}}));
}

TEST(ObservationFromValue, RefusesTheWholeObservation) {
    // Each pair is an input and its exact error, naming the first bad value met and the type
    // expected: w as -1 fails as a u32, 1080.0 fails because a float is not an integer, and bounds
    // must hold exactly four values that each fit in i32, so 2147483648, one past the i32 maximum,
    // is refused.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"5", "invalid type: integer `5`, expected struct Observation"},
        {"null", "invalid type: unit value, expected struct Observation"},
        {R"({"screenshot":{"mime":"m","w":1,"h":1}})", "missing field `b64`"},
        {R"({"screenshot":{"mime":"m","b64":""}})", "missing field `w`"},
        {R"({"screenshot":{"mime":"m","w":-1,"h":1,"b64":""}})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"screenshot":{"mime":"m","w":1080.0,"h":1,"b64":""}})",
         "invalid type: floating point `1080.0`, expected u32"},
        {R"({"screenshot":"x"})", "invalid type: string \"x\", expected struct Screenshot"},
        {R"({"a11y_tree":true})", "invalid type: boolean `true`, expected struct A11yTree"},
        {R"({"a11y_tree":{"nodes":null}})", "invalid type: unit value, expected a sequence"},
        {R"({"a11y_tree":{"nodes":[5]}})", "invalid type: integer `5`, expected struct A11yNode"},
        {R"({"a11y_tree":{"nodes":[null]}})", "invalid type: unit value, expected struct A11yNode"},
        {R"({"a11y_tree":{"nodes":[{"id":1,"cls":"c","bounds":[1,2,3]}]}})",
         "invalid length 3, expected an array of length 4"},
        {R"({"a11y_tree":{"nodes":[{"id":1,"cls":"c","bounds":[1,2,3,4,5]}]}})",
         "invalid length 5, expected fewer elements in array"},
        {R"({"a11y_tree":{"nodes":[{"id":1,"cls":"c","bounds":[1,2147483648,3,4]}]}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"a11y_tree":{"nodes":[{"id":1,"cls":"c","bounds":{}}]}})",
         "invalid type: map, expected an array of length 4"},
        {R"({"a11y_tree":{"nodes":[{"id":1,"cls":"c","text":7,"bounds":[1,2,3,4]}]}})",
         "invalid type: integer `7`, expected a string"},
        {R"({"a11y_tree":{"nodes":[{"id":1,"cls":"c","focused":null,"bounds":[1,2,3,4]}]}})",
         "invalid type: unit value, expected a boolean"},
        {R"({"a11y_tree":{"nodes":[{"cls":"c","bounds":[1,2,3,4]}]}})", "missing field `id`"},
        {R"({"a11y_tree":{"nodes":[{"id":1.5,"cls":"c","bounds":[1,2,3,4]}]}})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"a11y_tree":{"app":1}})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(observation_error(text), message) << text;
    }
}

TEST(ActionResultFromValue, ReadsAndRefuses) {
    // Unknown members such as other are ignored, and a null data reads as absent.
    auto ok = action_result_from_value(parsed(R"({"ok":true,"data":null,"other":[1]})"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (ActionResult{true, {}, {}}));
    auto failed = action_result_from_value(parsed(R"({"ok":false,"error":"no","data":{"n":1}})"));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, (ActionResult{false, "no", json::Object{{"n", 1}}}));

    // ok is the only required member, and error must be a string when present.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"{}", "missing field `ok`"},
        {R"({"ok":"true"})", "invalid type: string \"true\", expected a boolean"},
        {"[]", "invalid type: sequence, expected struct ActionResult"},
        {"null", "invalid type: unit value, expected struct ActionResult"},
        {R"({"ok":true,"error":false})", "invalid type: boolean `false`, expected a string"},
    };
    for (const auto& [text, message] : cases) {
        auto r = action_result_from_value(parsed(text));
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
}

}  // namespace
}  // namespace yelt::desktop_io
