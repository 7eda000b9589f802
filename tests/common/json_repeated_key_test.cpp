#include "common/json_repeated_key.hpp"

#include <gtest/gtest.h>

namespace yelt::json {
namespace {

TEST(FindRepeatedKey, NamesThePathToTheFirstObjectWithAKeyTwice) {
    struct Case {
        std::string_view text;
        std::optional<std::vector<std::string>> path;  // none: no repeated key found
        std::string key;
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2}})", std::nullopt, ""},
        {R"({"a":1,"a":1})", std::vector<std::string>{}, "a"},
        {R"({"args":{"settings":{"x":1,"y":[{"k":1,"k":2}]}}})",
         std::vector<std::string>{"args", "settings", "y", "0"}, "k"},
        {R"([1,{"k":1},[{"k":1,"j":0,"j":0}]])", std::vector<std::string>{"2", "0"}, "j"},
        // The first in document order; a key may repeat in sibling objects.
        {R"({"a":{"k":1},"b":{"k":1},"c":{"z":0,"z":0},"c":1})", std::vector<std::string>{"c"},
         "z"},
        // Not strict JSON: nothing to report.
        {R"({"a":1,"a":1,})", std::nullopt, ""},
        {"{'a':1,'a':1}", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto found = find_repeated_key(c.text);
        ASSERT_EQ(found.has_value(), c.path.has_value()) << c.text;
        if (!found) continue;
        EXPECT_EQ(found->path, *c.path) << c.text;
        EXPECT_EQ(found->key, c.key) << c.text;
    }
}

}  // namespace
}  // namespace yelt::json
