/*
 * Tests how action_from_json turns a parsed JSON value into an Action variant chosen by its "kind"
 * member. It checks which field forms are accepted and the exact error text for each rejected
 * form. It also checks which defaults action_to_value writes back, and that every kind survives a
 * write and a read. Each case compares a whole Action value or a whole message, so a change in any
 * field or wording shows up here.
 */
#include "desktop_io/action_reader.hpp"

#include <gtest/gtest.h>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace yelt::desktop_io {
namespace {

// Every accepted kind, in the order the unknown-variant message lists them.
constexpr std::string_view kAllKinds =
    "`tap`, `long_press`, `swipe`, `type`, `key`, `open_app`, `wait`, `done`, `ask_user`, "
    "`click`, `double_click`, `right_click`, `hotkey`, `scroll`, `shell_confirmed`, `list_dir`, "
    "`search_files`, `read_file`, `take_screenshot`, `share_file`, `write_file`, `run_app`, "
    "`open_url`, `clipboard_read`, `clipboard_write`, `mcp_tool`";

// Parses the text, records a test failure naming it if it is not JSON, then converts the value.
std::expected<Action, std::string> read(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return action_from_json(*value);
}

TEST(ActionFromJson, ReadsEveryFieldForm) {
    // A null member counts as absent, as x does for tap. Member order does not matter. Members a
    // kind does not read, such as x on clipboard_read or extra on open_url, are ignored. A key is
    // a lowercase string or a map with a single key whose value is ignored. The numbers reach the
    // limits of their types: the largest u64 for wait, the smallest and largest i32 for click, and
    // the largest u32 for max_results.
    const std::vector<std::pair<std::string_view, Action>> cases = {
        {R"({"kind":"tap"})", Tap{}},
        {R"({"kind":"tap","node_id":-4,"x":null})", Tap{-4, {}, {}}},
        {R"({"amount":2,"dir":null,"kind":"swipe"})", Swipe{{}, {}, 2, {}, {}, {}, {}, {}}},
        {R"({"kind":"swipe","x1":1,"y1":2,"x2":3,"y2":4,"ms":300})",
         Swipe{{}, {}, {}, 1, 2, 3, 4, 300u}},
        {R"({"kind":"type","text":"hi","node_id":7})", Type{7, "hi"}},
        {R"({"kind":"key","key":"back"})", Key{PhoneKey::Back}},
        {R"({"kind":"key","key":{"home":null}})", Key{PhoneKey::Home}},
        {R"({"kind":"key","key":{"notifications":{}}})", Key{PhoneKey::Notifications}},
        {R"({"kind":"wait","ms":18446744073709551615})", Wait{18446744073709551615u}},
        {R"({"kind":"done","success":true,"summary":"ok"})", Done{true, "ok"}},
        {R"({"kind":"click","x":-2147483648,"y":2147483647})", Click{-2147483647 - 1, 2147483647}},
        {R"({"kind":"hotkey","keys":["ctrl","s"]})", Hotkey{{"ctrl", "s"}}},
        {R"({"kind":"scroll","dy":-3})", Scroll{-3, {}, {}}},
        {R"({"kind":"search_files","root":"/r","query":"q","max_results":4294967295})",
         SearchFiles{"/r", "q", 4294967295u}},
        {R"({"kind":"take_screenshot","path":5})", TakeScreenshot{}},
        {R"({"kind":"clipboard_read","x":"anything"})", ClipboardRead{}},
        {R"({"kind":"write_file","path":"a","content":"b"})", WriteFile{"a", "b", false}},
        {R"({"kind":"run_app","path":"/bin/ls"})", RunApp{"/bin/ls", {}}},
        {R"({"kind":"mcp_tool","tool":"t"})", McpTool{"t", nullptr}},
        {R"({"kind":"mcp_tool","tool":"t","args":{"b":[1,null]}})",
         McpTool{"t", *json::parse(R"({"b":[1,null]})")}},
        {R"({"kind":"open_url","url":"https://a","extra":{"deep":[1]}})", OpenUrl{"https://a"}},
    };
    // Each case must parse and then equal its expected variant field by field.
    for (const auto& [text, expected] : cases) {
        auto action = read(text);
        ASSERT_TRUE(action.has_value()) << text << ": " << action.error();
        EXPECT_EQ(*action, expected) << text;
    }
}

TEST(ActionFromJson, GivesTheReaderMessages) {
    // Each rejected form has one fixed message. A float is refused for an integer field even when
    // it is whole, and 1e2 is shown as 100.0. A number beyond its type's range, such as 3000000000
    // for i32, 2^63 for i64 or 2^32 for u32, is an invalid value. A kind or key name is matched by
    // case, so "Tap", "Back" and "Home" are unknown. A key map must have exactly one key.
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {"5", "invalid type: integer `5`, expected internally tagged enum Action"},
        {"null", "invalid type: unit value, expected internally tagged enum Action"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum Action"},
        {R"("tap")", "invalid type: string \"tap\", expected internally tagged enum Action"},
        {R"({"x":1})", "missing field `kind`"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"kind":"Tap"})", "unknown variant `Tap`, expected one of " + std::string(kAllKinds)},
        {R"({"kind":"click","x":1})", "missing field `y`"},
        {R"({"kind":"write_file"})", "missing field `path`"},
        {R"({"kind":"click","x":10.0,"y":1})", "invalid type: floating point `10.0`, expected i32"},
        {R"({"kind":"click","x":1e2,"y":1})", "invalid type: floating point `100.0`, expected i32"},
        {R"({"kind":"wait","ms":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"click","x":3000000000,"y":1})",
         "invalid value: integer `3000000000`, expected i32"},
        {R"({"kind":"tap","node_id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"kind":"search_files","root":"r","query":"q","max_results":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"click","x":"1","y":1})", "invalid type: string \"1\", expected i32"},
        {R"({"kind":"key","key":"Back"})",
         "unknown variant `Back`, expected one of `back`, `home`, `recents`, `enter`, "
         "`notifications`"},
        {R"({"kind":"key","key":{}})", "invalid value: map, expected map with a single key"},
        {R"({"kind":"key","key":{"home":null,"back":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"kind":"key","key":{"Home":null}})",
         "unknown variant `Home`, expected one of `back`, `home`, `recents`, `enter`, "
         "`notifications`"},
        {R"({"kind":"key","key":3})", "invalid type: integer `3`, expected string or map"},
        {R"({"kind":"key","key":null})", "invalid type: unit value, expected string or map"},
        {R"({"kind":"run_app","path":"p","args":null})",
         "invalid type: unit value, expected a sequence"},
        {R"({"kind":"run_app","path":"p","args":["a",1]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"kind":"write_file","path":"p","content":"c","append":null})",
         "invalid type: unit value, expected a boolean"},
        {R"({"kind":"done","success":1,"summary":"s"})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"kind":"type","text":["x"]})", "invalid type: sequence, expected a string"},
        {R"({"kind":"type","text":{}})", "invalid type: map, expected a string"},
        // Members are taken in ascending key order: "x" fails before "y" would.
        {R"({"kind":"click","y":"b","x":"a"})", "invalid type: string \"a\", expected i32"},
        // A bad value ends reading before missing fields are looked at.
        {R"({"kind":"search_files","max_results":-1})",
         "invalid value: integer `-1`, expected u32"},
    };
    // Every case must fail, and its message must match the whole text exactly.
    for (const auto& [text, message] : cases) {
        auto action = read(text);
        ASSERT_FALSE(action.has_value()) << text;
        EXPECT_EQ(action.error(), message) << text;
    }
}

TEST(ActionFromJson, DefaultsAreWrittenBack) {
    // Defaults that were left out come back explicitly: run_app args as [], mcp_tool args as null,
    // write_file append as false. A swipe dir that was null is left out entirely. Written members
    // come out in ascending key order, whatever the input order was.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {R"({"kind":"run_app","path":"p"})", R"({"args":[],"kind":"run_app","path":"p"})"},
        {R"({"kind":"mcp_tool","tool":"t"})", R"({"args":null,"kind":"mcp_tool","tool":"t"})"},
        {R"({"kind":"write_file","path":"p","content":"c"})",
         R"({"append":false,"content":"c","kind":"write_file","path":"p"})"},
        {R"({"kind":"swipe","dir":null,"amount":2})", R"({"amount":2,"kind":"swipe"})"},
        {R"({"node_id":8,"kind":"swipe","dir":"up","amount":6})",
         R"({"amount":6,"dir":"up","kind":"swipe","node_id":8})"},
    };
    for (const auto& [text, written] : cases) {
        auto action = read(text);
        ASSERT_TRUE(action.has_value()) << text;
        // Compares the written text, so member order and how a default is spelled both count.
        EXPECT_EQ(json::to_string(action_to_value(*action)), written);
    }
}

TEST(ActionFromJson, EveryKindReadsBackItsOwnValue) {
    // One value for each of the 26 kinds in kAllKinds, with optional fields both set and left
    // empty.
    const std::vector<Action> actions = {
        Tap{1, 2, 3},
        LongPress{{}, 5, 6},
        Swipe{8, "up", 6, 1, 2, 3, 4, 5u},
        Type{{}, "t"},
        Key{PhoneKey::Recents},
        OpenApp{"q"},
        Wait{10},
        Done{false, "s"},
        AskUser{"?"},
        Click{1, 2},
        DoubleClick{3, 4},
        RightClick{5, 6},
        Hotkey{{"a"}},
        Scroll{1, 2, 3},
        ShellConfirmed{"ls"},
        ListDir{"/"},
        SearchFiles{"/", "q", {}},
        ReadFile{"/f", 9u},
        TakeScreenshot{},
        ShareFile{"/f"},
        WriteFile{"/f", "c", true},
        RunApp{"/p", {"-a"}},
        OpenUrl{"u"},
        ClipboardRead{},
        ClipboardWrite{"x"},
        McpTool{"t", json::Array{1}},
    };
    for (const Action& action : actions) {
        // Writes the action to a JSON value and reads it straight back, with no text step in
        // between.
        auto back = action_from_json(action_to_value(action));
        // action_name labels the failing kind, since an Action value alone would not say which one
        // failed.
        ASSERT_TRUE(back.has_value()) << action_name(action) << ": " << back.error();
        EXPECT_EQ(*back, action) << action_name(action);
    }
}

}  // namespace
}  // namespace yelt::desktop_io
