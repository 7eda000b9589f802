// The native half of the page bridge: window requests, command replies and event scripts.
#include <gtest/gtest.h>

#include "ui/bridge_protocol.hpp"

namespace yelt::ui {
namespace {

TEST(BridgeProtocol, ReadsWindowRequests) {
    auto move = parse_window_request(R"({"op":"move"})");
    ASSERT_TRUE(move);
    EXPECT_EQ(move->op, WindowRequest::Op::Move);

    struct Case {
        const char* edge;
        WindowEdge expected;
    };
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
        auto resize =
            parse_window_request(std::string(R"({"op":"resize","edge":")") + edge + "\"}");
        ASSERT_TRUE(resize);
        EXPECT_EQ(resize->op, WindowRequest::Op::Resize);
        EXPECT_EQ(resize->edge, expected);
    }
}

TEST(BridgeProtocol, RefusesMalformedWindowRequests) {
    for (const char* text :
         {"", "move", "[]", R"({"op":1})", R"({"edge":"north"})", R"({"op":"close"})",
          R"({"op":"resize"})", R"({"op":"resize","edge":"up"})",
          R"({"op":"resize","edge":"North"})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_window_request(text));
    }
}

TEST(BridgeProtocol, WritesCommandRepliesAsJsonTexts) {
    EXPECT_EQ(command_reply_ok("null"), R"({"ok":true,"value":null})");
    EXPECT_EQ(command_reply_ok(R"({"a":[1,"x"]})"), R"({"ok":true,"value":{"a":[1,"x"]}})");
    EXPECT_EQ(command_reply_error("cannot write config"),
              R"({"ok":false,"error":"cannot write config"})");
    EXPECT_EQ(command_reply_error("say \"hi\"\n\\ \xE2\x80\x94"),
              "{\"ok\":false,\"error\":\"say \\\"hi\\\"\\n\\\\ \xE2\x80\x94\"}");
    EXPECT_EQ(command_reply_error("bad \xFF byte"),
              "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(BridgeProtocol, DeliversEventsAsAStringForJsonParse) {
    EXPECT_EQ(event_delivery_script("task://done", R"({"task_id":"t","__proto__":1})"),
              R"(window.__yeltDeliverEvent("task://done","{\"task_id\":\"t\",\"__proto__\":1}");)");
    // A line separator inside a payload stays inside the string literal (valid since ES2019).
    EXPECT_EQ(event_delivery_script("file://received", "\"a\xE2\x80\xA8</script>\""),
              "window.__yeltDeliverEvent(\"file://received\",\"\\\"a\xE2\x80\xA8</script>\\\"\");");
}

}  // namespace
}  // namespace yelt::ui
