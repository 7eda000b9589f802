#include "brain/reply_parser.hpp"

#include "brain/brace_matcher.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/json_writer.hpp"

namespace yelt::brain {
namespace {

struct ReplyCase {
    std::string name;
    std::string reply;
    std::string action;  // compact JSON of the action, or empty when an error is expected
    std::optional<std::string> thought;
    std::string error;
};

std::string nested(std::size_t depth, std::string_view inner) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i)
        s += R"({"a":)";
    s += inner;
    s.append(depth, '}');
    return s;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i)
        s += piece;
    return s;
}

std::string kinds_error() {
    return "action does not match the schema: unknown variant `teleport`, expected one of `tap`, "
           "`long_press`, `swipe`, `type`, `key`, `open_app`, `wait`, `done`, `ask_user`, "
           "`click`, `double_click`, `right_click`, `hotkey`, `scroll`, `shell_confirmed`, "
           "`list_dir`, `search_files`, `read_file`, `take_screenshot`, `share_file`, "
           "`write_file`, `run_app`, `open_url`, `clipboard_read`, `clipboard_write`, `mcp_tool`";
}

TEST(ParseModelReply, TableOfReplies) {
    const std::string big_prose(1024 * 1024, 'x');
    const std::string unclosed = R"(I will tap {"kind":"tap","node_id":12)";
    const std::vector<ReplyCase> cases = {
        {"fenced", "```json\n{\"kind\":\"wait\",\"ms\":500}\n```", R"({"kind":"wait","ms":500})",
         std::nullopt, ""},
        {"bare fence", "```\n{\"kind\":\"wait\",\"ms\":5}\n```", R"({"kind":"wait","ms":5})",
         std::nullopt, ""},
        {"sentence before", "The Send button is node 12. {\"kind\":\"tap\",\"node_id\":12}",
         R"({"kind":"tap","node_id":12})", "The Send button is node 12.", ""},
        {"prose after", "{\"kind\":\"key\",\"key\":\"home\"} and then we will see",
         R"({"key":"home","kind":"key"})", std::nullopt, ""},
        {"reasoning wrapper",
         R"({"reasoning":"open it","action":{"kind":"open_app","query":"Maps"}})",
         R"({"kind":"open_app","query":"Maps"})", "open it", ""},
        {"thought wrapper", R"(Hm. {"thought":"","action":{"kind":"wait","ms":1}})",
         R"({"kind":"wait","ms":1})", "", ""},
        {"reasoning not a string",
         R"(Prefix {"reasoning":5,"thought":"t","action":{"kind":"wait","ms":1}})",
         R"({"kind":"wait","ms":1})", "Prefix", ""},
        {"kind object ignores reasoning", R"({"kind":"wait","ms":1,"reasoning":"r"})",
         R"({"kind":"wait","ms":1})", std::nullopt, ""},
        {"json5", "{kind: 'wait', ms: 0x10, /* c */ }", R"({"kind":"wait","ms":16})", std::nullopt,
         ""},
        {"several objects", R"({"n":1} then {"kind":"wait","ms":2} {"kind":"wait","ms":3})",
         R"({"kind":"wait","ms":2})", R"({"n":1} then)", ""},
        {"object inside a rejected one", R"({"outer":{"kind":"wait","ms":7}})",
         R"({"kind":"wait","ms":7})", R"({"outer":)", ""},
        {"duplicate keys, last wins", R"({"kind":"wait","ms":1,"ms":2})",
         R"({"kind":"wait","ms":2})", std::nullopt, ""},
        {"braces in strings", R"({"kind":"type","text":"a } { \" }"})",
         R"({"kind":"type","text":"a } { \" }"})", std::nullopt, ""},
        {"nested 100000 deep", nested(100000, R"({"kind":"wait","ms":9})"),
         R"({"kind":"wait","ms":9})", repeated(R"({"a":)", 60), ""},
        {"broken", unclosed, "", std::nullopt, "no valid action object in reply: " + unclosed},
        {"no object", "  I cannot do that.  ", "", std::nullopt,
         "no valid action object in reply: I cannot do that."},
        {"long prose is cut", std::string(300, 'y'), "", std::nullopt,
         "no valid action object in reply: " + std::string(220, 'y')},
        {"unknown kind", R"({"kind":"teleport"})", "", std::nullopt, kinds_error()},
        {"schema", R"({"kind":"click","x":1})", "", std::nullopt,
         "action does not match the schema: missing field `y`"},
        {"validation", R"({"kind":"wait","ms":10001})", "", std::nullopt,
         "'wait' ms must be <= 10000"},
        {"over 1 MiB", big_prose + R"({"kind":"wait","ms":1})", "", std::nullopt,
         "model reply larger than 1 MiB"},
    };
    for (const ReplyCase& c : cases) {
        auto parsed = parse_model_reply(c.reply);
        if (c.action.empty()) {
            ASSERT_FALSE(parsed.has_value()) << c.name;
            EXPECT_EQ(parsed.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
        EXPECT_EQ(json::to_string(desktop_io::action_to_value(parsed->action)), c.action) << c.name;
        EXPECT_EQ(parsed->thought, c.thought) << c.name;
    }
}

TEST(ParseModelReply, ThoughtIsCutAt300Characters) {
    std::string prose;
    for (int i = 0; i < 400; ++i)
        prose += "\u00e9";
    auto parsed = parse_model_reply(prose + R"( {"kind":"wait","ms":1})");
    ASSERT_TRUE(parsed.has_value());
    std::string expected;
    for (int i = 0; i < 300; ++i)
        expected += "\u00e9";
    EXPECT_EQ(parsed->thought, expected);
}

// Replies built to make the search quadratic are decided in time linear in their length.
TEST(ParseModelReply, RepliesBuiltToStallTheSearchAreDecided) {
    const std::string comments = repeated("{/*", 200'000) + "*/" + std::string(200'000, '}');
    EXPECT_FALSE(parse_model_reply(comments).has_value());
    // Past the search's work budget no object is accepted, even a good one further on.
    EXPECT_FALSE(parse_model_reply(comments + R"({"kind":"wait","ms":1})").has_value());
    // Nesting too deep before the first slash is skipped unread: the action inside is found.
    auto deep = parse_model_reply(nested(150'000, R"({"kind":"wait","ms":3} /)"));
    ASSERT_TRUE(deep.has_value()) << deep.error();
    EXPECT_EQ(json::to_string(desktop_io::action_to_value(deep->action)),
              R"({"kind":"wait","ms":3})");
    // Each candidate costs a fixed charge beside the bytes it reads: a few tiny refused objects
    // before the action are passed over, a reply made of them only runs out of work.
    const std::string wait = R"({"kind":"wait","ms":1})";
    EXPECT_TRUE(parse_model_reply(repeated("{x}", 1'000) + wait).has_value());
    EXPECT_FALSE(parse_model_reply(repeated("{x}", 300'000) + wait).has_value());
    // Every level reads on into one long string that a line break cuts.
    EXPECT_FALSE(parse_model_reply(repeated(R"({"a":1,"b":)", 60'000) + "\"" +
                                   std::string(200'000, 'x') + "\n\"" + std::string(60'000, '}'))
                     .has_value());
}

TEST(ParseModelReply, AStopRequestEndsTheSearch) {
    std::stop_source stop;
    EXPECT_TRUE(parse_model_reply(R"({"kind":"wait","ms":1})", stop.get_token()).has_value());
    stop.request_stop();
    EXPECT_EQ(parse_model_reply(R"(x {"kind":"wait","ms":1})", stop.get_token()),
              std::unexpected(std::string("no valid action object in reply: x {\"kind\":\"wait\","
                                          "\"ms\":1}")));
}

TEST(ExtractJsonObject, FindsTheClosingBrace) {
    EXPECT_EQ(extract_json_object(R"({"a":{"b":"}"}} tail)"), R"({"a":{"b":"}"}})");
    EXPECT_EQ(extract_json_object(R"({'a':'}'})"), R"({'a':'})");  // single quotes are no strings
    EXPECT_EQ(extract_json_object(R"({"a":"\"}"})"), R"({"a":"\"}"})");
    EXPECT_EQ(extract_json_object(R"({"a":{)"), std::nullopt);
}

// The reply parser finds closing braces for all starts in one pass; it must agree with the
// one-start scan for every '{', strings and escapes included.
TEST(BraceMatcher, AgreesWithTheScanOnRandomTexts) {
    std::mt19937 random(7);
    const std::string alphabet = R"({}"\a)";
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        std::size_t length = random() % 24;
        for (std::size_t i = 0; i < length; ++i)
            text += alphabet[random() % alphabet.size()];
        BraceMatcher matcher(text);
        for (std::size_t at = text.find('{'); at != std::string::npos;
             at = text.find('{', at + 1)) {
            auto scanned = extract_json_object(std::string_view(text).substr(at));
            std::uint32_t close = matcher.closing(at);
            if (!scanned) {
                EXPECT_EQ(close, BraceMatcher::kNone) << text << " at " << at;
            } else {
                EXPECT_EQ(close, at + scanned->size() - 1) << text << " at " << at;
            }
        }
    }
}

TEST(BraceMatcher, TooDeepOnlyWhenNoReaderCouldAccept) {
    auto braces = [](std::size_t depth, std::string_view inner) {
        return std::string(depth, '{') + std::string(inner) + std::string(depth, '}');
    };
    EXPECT_TRUE(BraceMatcher(braces(129, "")).too_deep(0, 128));
    EXPECT_FALSE(BraceMatcher(braces(128, "")).too_deep(0, 128));
    EXPECT_FALSE(BraceMatcher(braces(128, "")).too_deep(1, 127 + 1));
    // Braces inside double-quoted strings do not count; a single quote or a slash outside them
    // may hide braces from a JSON5 reader, so only the braces before the first one count.
    EXPECT_FALSE(BraceMatcher("{\"" + std::string(200, '{') + "\"}").too_deep(0, 128));
    EXPECT_TRUE(BraceMatcher(braces(129, "'")).too_deep(0, 128));
    EXPECT_TRUE(BraceMatcher(braces(129, "/")).too_deep(0, 128));
    EXPECT_TRUE(BraceMatcher(braces(129, "\"'/\"")).too_deep(0, 128));
    EXPECT_FALSE(BraceMatcher("{/" + braces(129, "") + "}").too_deep(0, 128));
    EXPECT_FALSE(BraceMatcher("{'" + braces(129, "") + "}").too_deep(0, 128));
    EXPECT_TRUE(BraceMatcher("{/" + braces(129, "") + "}").too_deep(2, 128));
    // Nothing after the first quirk counts, not even in a later sibling.
    EXPECT_FALSE(BraceMatcher("{{/}" + braces(129, "") + "}").too_deep(0, 128));
    EXPECT_TRUE(BraceMatcher("{{/}" + braces(129, "") + "}").too_deep(4, 128));
}

}  // namespace
}  // namespace yelt::brain
