// The native half of the page bridge: window requests, command replies and event scripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/bridge_protocol.hpp"

namespace yelt::ui {
namespace {

// A plain message yields its command name and its argument object as given, and repeated_arg stays
// empty when no key repeats anywhere.
TEST(BridgeProtocol, ReadsCommandMessages) {
    auto plain = read_bridge_message(R"({"command":"start_task","args":{"instruction":"x"}})");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->command, "start_task");
    EXPECT_EQ(*plain->args.find("instruction")->as_string(), "x");
    EXPECT_FALSE(plain->repeated_arg);

    // A key repeated inside the arguments is handed to the command, which refuses that argument.
    auto inside = read_bridge_message(
        R"({"command":"start_task","args":{"target":"phone","o":{"k":1,"k":2},"target":"x"}})");
    // The message is still accepted although the arguments repeat keys. The repetition is reported
    // in repeated_arg so the command can refuse it.
    ASSERT_TRUE(inside) << inside.error();
    ASSERT_TRUE(inside->repeated_arg);
    // Of the two repetitions, the one recorded is k inside o, which comes earlier in the text than
    // the second target. The path lists the keys from the arguments object down to the object that
    // holds the repeated key.
    EXPECT_EQ(inside->repeated_arg->path, std::vector<std::string>{"o"});
    EXPECT_EQ(inside->repeated_arg->key, "k");

    // Any key repeated outside the arguments refuses the message, also when it comes before a
    // repetition inside them (which it must not hide).
    struct Case {
        const char* text;
        const char* error;
    };
    // In the first and third cases an outer repetition is reported over an inner one. In the third
    // the inner repeat of a even comes first in the text, and the outer repeat sits under an
    // unknown member x. Arguments given as an array, and a message with no command, are refused
    // with their own texts.
    for (auto [text, error] : {
             Case{R"({"command":"a","command":"start_task","args":{"target":"p","target":"d"}})",
                  "duplicate field `command`"},
             Case{R"({"command":"start_task","args":{},"args":{"target":"d"}})",
                  "duplicate field `args`"},
             Case{R"({"args":{"a":1,"a":2},"command":"x","x":{"y":1,"y":1}})",
                  "duplicate field `y`"},
             Case{R"({"command":"x","args":[]})", "the arguments are not an object"},
             Case{R"({"args":{}})", "no command name"},
         }) {
        // The error must match the expected text exactly, not just start with it.
        auto read = read_bridge_message(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), error) << text;
    }
}

TEST(BridgeProtocol, ReadsWindowRequests) {
    // A move request needs nothing but its op; no edge is read for it.
    auto move = parse_window_request(R"({"op":"move"})");
    ASSERT_TRUE(move);
    EXPECT_EQ(move->op, WindowRequest::Op::Move);

    struct Case {
        const char* edge;
        WindowEdge expected;
    };
    // Each of the eight edge names, all lowercase with a hyphen between the two directions, must
    // map to its own WindowEdge value.
    for (auto [edge, expected] : {
             Case{"north-west", WindowEdge::NorthWest},
             Case{"north", WindowEdge::North},
             Case{"north-east", WindowEdge::NorthEast},
             Case{"west", WindowEdge::West},
             Case{"east", WindowEdge::East},
             Case{"south-west", WindowEdge::SouthWest},
             Case{"south", WindowEdge::South},
             Case{"south-east", WindowEdge::SouthEast},
         }) {
        SCOPED_TRACE(edge);
        // The request text is assembled around the edge name, so each case is the smallest resize
        // request with that edge.
        auto resize =
            parse_window_request(std::string(R"({"op":"resize","edge":")") + edge + "\"}");
        ASSERT_TRUE(resize);
        EXPECT_EQ(resize->op, WindowRequest::Op::Resize);
        EXPECT_EQ(resize->edge, expected);
    }
}

TEST(BridgeProtocol, ReadsWindowRequestsAsJsonWhateverTheirLayout) {
    // Blanks, members the request does not use, and a repeated key (the last one counts).
    for (const char* text : {" {\n\t\"op\" : \"resize\" ,\"edge\":\"south-east\"}\r\n",
                             R"({"edge":"south-east","x":[1,{"y":null}],"op":"resize"})",
                             R"({"op":"move","op":"resize","edge":"north","edge":"south-east"})",
                             R"({"op":"re\u0073ize","edge":"south-east"})"}) {
        SCOPED_TRACE(text);
        auto resize = parse_window_request(text);
        ASSERT_TRUE(resize) << resize.error();
        EXPECT_EQ(resize->op, WindowRequest::Op::Resize);
        EXPECT_EQ(resize->edge, WindowEdge::SouthEast);
    }
}

TEST(BridgeProtocol, RefusesMalformedWindowRequests) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Anything that is not one complete JSON object gets the same text: empty input, a bare word,
    // an array, a string, trailing text, a trailing comma, or invalid UTF-8 inside a string. A
    // non-string or null op counts as missing. Op and edge are compared case-sensitively, and only
    // an unknown op is echoed in the error.
    for (auto [text, error] : {
             Case{"", "window request: not a JSON object"},
             Case{"move", "window request: not a JSON object"},
             Case{"[]", "window request: not a JSON object"},
             Case{R"("move")", "window request: not a JSON object"},
             Case{R"({"op":"move"} x)", "window request: not a JSON object"},
             Case{R"({"op":"move",})", "window request: not a JSON object"},
             Case{"{\"op\":\"m\xFFve\"}", "window request: not a JSON object"},
             Case{R"({"op":1})", "window request: missing \"op\""},
             Case{R"({"op":null})", "window request: missing \"op\""},
             Case{R"({"edge":"north"})", "window request: missing \"op\""},
             Case{R"({"op":"close"})", "window request: unknown op \"close\""},
             Case{R"({"op":"Move"})", "window request: unknown op \"Move\""},
             Case{R"({"op":"resize"})", "window request: missing \"edge\""},
             Case{R"({"op":"resize","edge":["north"]})", "window request: missing \"edge\""},
             Case{R"({"op":"resize","edge":"up"})", "window request: unknown edge"},
             Case{R"({"op":"resize","edge":"North"})", "window request: unknown edge"},
         }) {
        SCOPED_TRACE(text);
        auto request = parse_window_request(text);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), error);
    }
}

TEST(BridgeProtocol, WritesCommandRepliesAsJsonTexts) {
    // The ok reply puts the value text into the reply exactly as given, so the caller must pass
    // text that is already valid JSON.
    EXPECT_EQ(command_reply_ok("null"), R"({"ok":true,"value":null})");
    EXPECT_EQ(command_reply_ok(R"({"a":[1,"x"]})"), R"({"ok":true,"value":{"a":[1,"x"]}})");
    EXPECT_EQ(command_reply_error("cannot write config"),
              R"({"ok":false,"error":"cannot write config"})");
    // Error texts are escaped as JSON strings. A quote, a newline and a backslash get their short
    // escapes, while a valid multi-byte UTF-8 sequence passes through unchanged.
    EXPECT_EQ(command_reply_error("say \"hi\"\n\\ \xE2\x80\x94"),
              "{\"ok\":false,\"error\":\"say \\\"hi\\\"\\n\\\\ \xE2\x80\x94\"}");
    // A byte that is not valid UTF-8 is replaced by a three-byte replacement sequence, so the
    // reply stays valid UTF-8.
    EXPECT_EQ(command_reply_error("bad \xFF byte"),
              "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
    EXPECT_EQ(command_reply_error("a\x01\tb\x7F"), "{\"ok\":false,\"error\":\"a\\u0001\\tb\x7F\"}");
}

}  // namespace
}  // namespace yelt::ui
