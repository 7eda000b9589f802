// Schedule updates through the real link server: they need no answer, so a phone's connection
// gets them from its WELCOME on, before it has sent anything.
#include "scheduler/schedule_broadcast.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brain/task_harness.hpp"
#include "common/json_writer.hpp"
#include "link/wire_frame.hpp"

namespace yelt::scheduler::test {
namespace {

using brain::test::TaskHarness;
using link::MsgKind;
using test_support::PhoneKeyPair;

// A phone that connects and only listens (it has proven nothing, as it sends no frame) hears of a
// schedule made on the page, as the connected phone it may be.
TEST(ScheduleBroadcast, AConnectionThatOnlyListensGetsScheduleUpdates) {
    TaskHarness h;
    h.serve_link();
    const PhoneKeyPair keys = PhoneKeyPair::generate();
    h.pair(keys, "phone-1");
    auto phone = h.connect_phone(keys, "phone-1");
    ASSERT_TRUE(link::test::eventually(
        [&] { return h.link->session_devices() == std::vector<std::string>{"phone-1"}; }));
    ASSERT_FALSE(h.link->connected_device("phone-1"));  // unproven

    auto created = h.call(
        "create_schedule",
        R"({"schedule":{"instruction":"water the plants","target":"desktop","at_ms":1767600000000}})");
    ASSERT_TRUE(created) << created.error();

    std::optional<link::WireFrame> update;
    while (!update) {
        auto text = phone->read_frame();
        ASSERT_TRUE(text) << text.error();
        auto frame = link::read_wire_frame(*text);
        ASSERT_TRUE(frame) << *text;
        if (frame->type == MsgKind::ScheduleUpdate) update = std::move(*frame);
    }
    EXPECT_EQ(update->to, "phone-1");
    EXPECT_EQ(json::to_string(update->payload),
              json::to_string(schedule_update_payload(store::list_scheduled(*h.store))));
    const auto* schedules = update->payload.find("schedules");
    ASSERT_TRUE(schedules && schedules->as_array());
    ASSERT_EQ(schedules->as_array()->size(), 1u);
    EXPECT_EQ(*(*schedules->as_array())[0].find("instruction")->as_string(), "water the plants");
    EXPECT_FALSE(h.link->connected_device("phone-1"));  // still unproven
}

}  // namespace
}  // namespace yelt::scheduler::test
