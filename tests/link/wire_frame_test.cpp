#include "link/wire_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "link/msg_kind.hpp"

namespace yelt::link {
namespace {

using ::testing::HasSubstr;

WireFrame sample_frame() {
    WireFrame frame;
    frame.id = "f-1";
    frame.ts = 1700000000123;
    frame.from = "pc";
    frame.to = "phone";
    frame.type = MsgKind::ActionResult;
    frame.task_id = "t1";
    json::Object payload;
    payload["zeta"] = 1;
    payload["alpha"] = json::Value(json::Object{{"b", 2}, {"a", "x"}});
    frame.payload = json::Value(std::move(payload));
    return frame;
}

TEST(WireFrame, WritesKeysInProtocolOrderAndPayloadKeysSorted) {
    EXPECT_EQ(
        wire_frame_to_json(sample_frame()),
        R"({"v":1,"id":"f-1","ts":1700000000123,"from":"pc","to":"phone",)"
        R"("type":"action.result","task_id":"t1","payload":{"alpha":{"a":"x","b":2},"zeta":1}})");

    WireFrame bare = sample_frame();
    bare.task_id.reset();
    bare.payload = json::Value();
    EXPECT_EQ(wire_frame_to_json(bare),
              R"({"v":1,"id":"f-1","ts":1700000000123,"from":"pc","to":"phone",)"
              R"("type":"action.result","task_id":null,"payload":null})");
}

TEST(WireFrame, NewFrameHasVersionOneFreshUuidAndCurrentTime) {
    const auto before = now_ms();
    WireFrame a =
        new_wire_frame("pc", "phone", MsgKind::TaskStep, "t9", json::Value(json::Object{}));
    WireFrame b = new_wire_frame("pc", "phone", MsgKind::TaskStep, std::nullopt, json::Value());
    const auto after = now_ms();

    EXPECT_EQ(a.v, 1);
    EXPECT_GE(a.ts, before);
    EXPECT_LE(a.ts, after);
    EXPECT_EQ(a.task_id, "t9");
    EXPECT_NE(a.id, b.id);
    ASSERT_EQ(a.id.size(), 36U);
    EXPECT_EQ(a.id[14], '4');                                          // version 4
    EXPECT_NE(std::string("89ab").find(a.id[19]), std::string::npos);  // RFC 4122 variant
    for (char c : a.id)
        EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));

    const std::string text = wire_frame_to_json(a);
    EXPECT_TRUE(text.starts_with(R"({"v":1,"id":")")) << text;
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
}

TEST(WireFrame, ReadsAnyMemberOrderSkipsUnknownKeysAndDefaultsOptionalMembers) {
    auto shuffled = read_wire_frame(
        R"({"payload":{"zeta":1,"alpha":{"b":2,"a":"x"}},"extra":[1,2],"task_id":"t1",)"
        R"("type":"action.result","to":"phone","from":"pc","ts":1700000000123,"id":"f-1","v":1})");
    ASSERT_TRUE(shuffled) << shuffled.error();
    EXPECT_EQ(*shuffled, sample_frame());

    auto positional = read_wire_frame(
        R"([1,"f-1",1700000000123,"pc","phone","action.result","t1",{"zeta":1,"alpha":{"a":"x","b":2}}])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(*positional, sample_frame());

    const std::string head = R"({"v":2,"id":"i","ts":0,"from":"a","to":"b","type":"ping")";
    for (const std::string& text :
         {head + "}", head + R"(,"task_id":null})", head + R"(,"task_id":null,"payload":null})"}) {
        auto frame = read_wire_frame(text);
        ASSERT_TRUE(frame) << text << ": " << frame.error();
        EXPECT_EQ(frame->v, 2);
        EXPECT_FALSE(frame->task_id.has_value()) << text;
        EXPECT_TRUE(frame->payload.is_null()) << text;
        EXPECT_EQ(
            wire_frame_to_json(*frame),
            R"({"v":2,"id":"i","ts":0,"from":"a","to":"b","type":"ping","task_id":null,"payload":null})");
    }
}

TEST(WireFrame, RefusesDuplicatesMissingMembersWrongTypesAndUnknownKinds) {
    const std::string tail = R"("id":"i","ts":0,"from":"a","to":"b")";
    struct Case {
        std::string text;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {R"({"v":1,"v":1,)" + tail + R"(,"type":"ping"})", "duplicate field `v`"},
        {R"({"v":1,)" + tail + R"(,"type":"ping","payload":{},"payload":{}})",
         "duplicate field `payload`"},
        {R"({"v":1,)" + tail + R"(,"type":"ping","task_id":"a","task_id":"a"})",
         "duplicate field `task_id`"},
        {"{" + tail + R"(,"type":"ping"})", "missing field `v`"},
        {R"({"v":1,)" + tail + "}", "missing field `type`"},
        {R"({"v":300,)" + tail + R"(,"type":"ping"})", "invalid value: integer `300`, expected u8"},
        {R"({"v":-1,)" + tail + R"(,"type":"ping"})", "invalid value: integer `-1`, expected u8"},
        {R"({"v":1,)" + tail + R"(,"type":"Ping"})", "unknown variant `Ping`, expected one of"},
        {R"({"v":1,)" + tail + R"(,"type":"pong"})", "unknown variant `pong`"},
        {R"({"v":1,)" + tail + R"(,"type":"ping","task_id":5})", "invalid type: integer `5`"},
        {R"({"v":1,"id":7,"ts":0,"from":"a","to":"b","type":"ping"})", "invalid type: integer `7`"},
        {"[]", "invalid length 0, expected struct WireFrame"},
        {"5", "expected struct WireFrame"},
    };
    for (const auto& c : cases) {
        auto frame = read_wire_frame(c.text);
        ASSERT_FALSE(frame) << c.text;
        EXPECT_THAT(frame.error(), HasSubstr(c.error_part)) << c.text;
    }
    // The unknown-variant message lists every kind.
    auto bad = read_wire_frame(R"({"v":1,)" + tail + R"(,"type":"pong"})");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), HasSubstr("`task.request`"));
    EXPECT_THAT(bad.error(), HasSubstr("`pair.auth`"));
}

TEST(MsgKind, TwentyFourDistinctTextsInProtocolOrder) {
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < kMsgKindCount; ++i) {
        const auto kind = static_cast<MsgKind>(i);
        const std::string_view name = kind_name(kind);
        EXPECT_TRUE(seen.insert(name).second) << name;
        auto back = link_kind_from_json(name);
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(*back, kind);
    }
    EXPECT_EQ(kind_name(MsgKind::TaskRequest), "task.request");
    EXPECT_EQ(kind_name(MsgKind::ObservationRequest), "observation.request");
    EXPECT_EQ(kind_name(MsgKind::FileComplete), "file.complete");
    EXPECT_EQ(static_cast<int>(MsgKind::Ping), 14);
    EXPECT_EQ(kind_name(MsgKind::ScheduleDraft), "schedule.draft");
    EXPECT_EQ(static_cast<int>(MsgKind::PairAuth), 23);
    EXPECT_EQ(kind_name(MsgKind::PairAuth), "pair.auth");
}

TEST(WireFrame, CorrelationAndWaiterKey) {
    auto frame = [](MsgKind kind, std::optional<std::string> task_id, json::Value payload) {
        WireFrame f;
        f.id = "x";
        f.type = kind;
        f.task_id = std::move(task_id);
        f.payload = std::move(payload);
        return f;
    };
    const json::Value transfer(json::Object{{"transfer_id", "tr"}});
    const json::Value numeric(json::Object{{"transfer_id", 7}});
    struct Case {
        WireFrame frame;
        std::string correlation;
    };
    const std::vector<Case> cases = {
        {frame(MsgKind::ActionResult, "t1", json::Value()), "t1"},
        {frame(MsgKind::ActionResult, std::nullopt, json::Value()), "x"},
        {frame(MsgKind::FileChunk, "t1", transfer), "tr"},
        {frame(MsgKind::FileOffer, std::nullopt, transfer), "tr"},
        {frame(MsgKind::FileAccept, "t1", transfer), "tr"},
        {frame(MsgKind::FileComplete, std::nullopt, transfer), "tr"},
        {frame(MsgKind::FileChunk, "t1", numeric), "t1"},
        {frame(MsgKind::FileChunk, std::nullopt, numeric), "x"},
        {frame(MsgKind::FileChunk, std::nullopt, json::Value("tr")), "x"},
        {frame(MsgKind::TaskRequest, "t1", transfer), "t1"},  // only file kinds look inside
    };
    for (const auto& c : cases) {
        EXPECT_EQ(correlation_of(c.frame), c.correlation) << kind_name(c.frame.type);
    }
    EXPECT_EQ(waiter_key(MsgKind::ActionResult, "42"), "action.result|42");
    EXPECT_EQ(waiter_key(MsgKind::Observation, ""), "observation|");
}

}  // namespace
}  // namespace yelt::link
