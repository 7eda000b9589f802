/*
 * Checks how Action variants become JSON and what kind name each reports. The test expects
 * action_to_value to write a "kind" string plus only the fields that hold a value. Unset optionals
 * drop out, while an empty args array, a null args value, false and zero are still written. The
 * name from action_name labels each failing case.
 */
#include "desktop_io/action.hpp"

#include <gtest/gtest.h>

namespace yelt::desktop_io {
namespace {

using json::Object;
using json::Value;

TEST(ActionToValue, WritesKindAndPresentFieldsOnly) {
    // The second Swipe leaves node_id and dir unset, so only amount and kind remain. The Scroll
    // leaves its middle field unset, so only dy and y are written next to kind.
    const std::vector<std::pair<Action, Value>> cases = {
        {Swipe{8, "up", 6, {}, {}, {}, {}, {}},
         Object{{"amount", 6}, {"dir", "up"}, {"kind", "swipe"}, {"node_id", 8}}},
        {Swipe{{}, {}, 2, {}, {}, {}, {}, {}}, Object{{"amount", 2}, {"kind", "swipe"}}},
        {Tap{}, Object{{"kind", "tap"}}},
        {Click{-3, 4}, Object{{"kind", "click"}, {"x", -3}, {"y", 4}}},
        {RunApp{"/bin/ls", {}},
         Object{{"args", json::Array{}}, {"kind", "run_app"}, {"path", "/bin/ls"}}},
        {McpTool{"files", {}}, Object{{"args", nullptr}, {"kind", "mcp_tool"}, {"tool", "files"}}},
        {WriteFile{"a.txt", "x", false},
         Object{{"append", false}, {"content", "x"}, {"kind", "write_file"}, {"path", "a.txt"}}},
        {Key{PhoneKey::Notifications}, Object{{"key", "notifications"}, {"kind", "key"}}},
        {Hotkey{{"ctrl", "c"}}, Object{{"keys", json::Array{"ctrl", "c"}}, {"kind", "hotkey"}}},
        {Scroll{-2, {}, 7}, Object{{"dy", -2}, {"kind", "scroll"}, {"y", 7}}},
        {SearchFiles{"/r", "q", 0u},
         Object{{"kind", "search_files"}, {"max_results", 0}, {"query", "q"}, {"root", "/r"}}},
        {TakeScreenshot{}, Object{{"kind", "take_screenshot"}}},
    };
    for (const auto& [action, expected] : cases) {
        // The kind name is streamed into the failure message so a mismatch shows which case it
        // came from.
        EXPECT_EQ(action_to_value(action), expected) << action_name(action);
    }
}

// Spot checks of action_name for kinds that the JSON cases above do not cover.
TEST(ActionName, FollowsTheKindOrder) {
    EXPECT_EQ(action_name(Tap{}), "tap");
    EXPECT_EQ(action_name(ShellConfirmed{}), "shell_confirmed");
    EXPECT_EQ(action_name(ClipboardRead{}), "clipboard_read");
    EXPECT_EQ(action_name(McpTool{}), "mcp_tool");
}

}  // namespace
}  // namespace yelt::desktop_io
