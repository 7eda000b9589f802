// "resolve_task_target": its four answers as exact compact JSON, from the routing flag, the
// connected devices and their paired types, names in the instruction and a scripted model.

#include "commands/resolve_task_target.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/unbounded_channel.hpp"
#include "fakes/fake_secret_store.hpp"
#include "link/link_state.hpp"
#include "store/settings_store.hpp"
#include "support/fake_model_server.hpp"
#include "support/run_async.hpp"

namespace yelt::commands {
namespace {

using test_support::FakeModelServer;
using test_support::ScriptedResponse;

TEST(TaskTargetJson, EachKindIsCompactWithItsKeysInOrder) {
    // Keys come in a fixed order: kind first, then the device fields.
    EXPECT_EQ(task_target_to_json({.kind = TaskTarget::Kind::Single}), R"({"kind":"single"})");
    EXPECT_EQ(task_target_to_json({.kind = TaskTarget::Kind::Desktop}), R"({"kind":"desktop"})");
    // Quotes in a name are escaped.
    EXPECT_EQ(
        task_target_to_json(
            {.kind = TaskTarget::Kind::Device, .device_id = "d-1", .name = "Ana's \"Slate\""}),
        R"({"kind":"device","device_id":"d-1","name":"Ana's \"Slate\""})");
    // Non-ASCII text stays as UTF-8 rather than being escaped.
    EXPECT_EQ(task_target_to_json({.kind = TaskTarget::Kind::Ask,
                                   .devices = {{"a", "A", "phone"}, {"b", "B\u00e9", "tablet"}}}),
              R"({"kind":"ask","devices":[{"device_id":"a","name":"A","device_type":"phone"},)"
              "{\"device_id\":\"b\",\"name\":\"B\u00e9\",\"device_type\":\"tablet\"}]}");
    // An ask with no candidates still carries an empty devices array.
    EXPECT_EQ(task_target_to_json({.kind = TaskTarget::Kind::Ask}),
              R"({"kind":"ask","devices":[]})");
}

// Each test gets a store that points an ollama provider at a scripted local model server with
// routing on, and a link state over that store.
class ResolveTaskTargetTest : public ::testing::Test {
  protected:
    ResolveTaskTargetTest() {
        store::StoreData data;
        data.provider.provider = "ollama";
        data.provider.ollama_base_url = server_.base_url();
        data.provider.multi_device = true;
        // The store file's path does not exist, so nothing reads a file from disk.
        store_ = std::make_shared<store::SettingsStore>(
            "/nonexistent/yelt-store.json", std::move(data),
            std::make_shared<fakes::FakeSecretStore>(), platform::HostIdentity{});
        auto [sender, receiver] = async::make_unbounded<link::RouterMessage>();
        link_ = std::make_shared<link::LinkState>(nullptr, store_, std::move(sender));
    }

    // A connected session, paired with `type` unless it is empty.
    void connect(const std::string& id, const std::string& name, const std::string& type) {
        // A session whose type is empty gets no paired record, so its key stays unpaired.
        if (!type.empty()) {
            store::lock_store(*store_)->paired.push_back(
                {.device_id = id, .name = name, .pubkey_b64 = "K-" + id, .device_type = type});
        }
        auto [out, in] = link::make_session_queue();
        // Keeps each session's receiving end alive for as long as the fixture.
        queues_.push_back(std::move(in));
        // Each session gets a new connection serial from the link state.
        link_->register_session(link::DeviceConnection{id, name, "K-" + id, std::move(out),
                                                       link_->take_connection_serial()});
    }

    // Runs the resolution to its end and returns it as JSON, so tests can compare exact strings.
    std::string resolve(std::string instruction) {
        brain::TaskContext context{.store = store_, .link = link_};
        auto target = test_support::run_async(
            resolve_task_target(std::move(context), std::move(instruction)));
        return task_target_to_json(target);
    }

    // The ask answer listing these candidates (all that are not desktops when none is given), in
    // the session table's order.
    std::string ask_for(const std::set<std::string>& ids = {}) {
        // Builds the ask answer the resolver should give. It skips desktops and keeps the order of
        // connected_devices(), so the expected text matches the resolver's own output.
        TaskTarget ask{.kind = TaskTarget::Kind::Ask};
        for (auto& device : link_->connected_devices()) {
            if (device.device_type == "desktop") continue;
            if (ids.empty() || ids.contains(device.device_id)) ask.devices.push_back(device);
        }
        return task_target_to_json(ask);
    }

    FakeModelServer server_;
    std::shared_ptr<store::SettingsStore> store_;
    std::shared_ptr<link::LinkState> link_;
    std::vector<link::SessionReceiver> queues_;
};

TEST_F(ResolveTaskTargetTest, RoutingOffIsSingleWhateverIsConnected) {
    // With routing off, the answer is single whatever is connected, and the model is never asked.
    store::lock_store(*store_)->provider.multi_device = false;
    connect("p1", "Blue Phone", "phone");
    EXPECT_EQ(resolve("text mum from the blue phone"), R"({"kind":"single"})");
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ResolveTaskTargetTest, NoCandidateIsTheDesktop) {
    // With nothing connected there is no candidate.
    EXPECT_EQ(resolve("call Mum"), R"({"kind":"desktop"})");
    connect("pc-2", "Office PC", "desktop");
    // A connected desktop is no candidate, even when the instruction names it.
    EXPECT_EQ(resolve("call Mum on the office pc"), R"({"kind":"desktop"})");
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ResolveTaskTargetTest, ANamedDeviceIsChosenWithoutAskingTheModel) {
    // The spaces around the name do not stop a case-blind match, and the reply keeps the name
    // exactly as stored.
    connect("p1", " Blue Phone ", "phone");
    connect("t1", "Kitchen", "tablet");
    // The desktop's name also contains "Blue Phone", but desktops are never chosen.
    connect("pc-2", "Blue Phone Desk", "desktop");
    EXPECT_EQ(resolve("Set an alarm on my BLUE PHONE"),
              R"({"kind":"device","device_id":"p1","name":" Blue Phone "})");
    // A device type can be matched as well as a name.
    EXPECT_EQ(resolve("Play music on the tablet"),
              R"({"kind":"device","device_id":"t1","name":"Kitchen"})");
    // A session whose key is not paired reads as a phone: both match "phone".
    connect("u1", "X", "");
    // Two candidates match, so the user is asked, and only about those two.
    EXPECT_EQ(resolve("ring my smartphone"), ask_for({"p1", "u1"}));
    // Every answer above came from the names alone.
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ResolveTaskTargetTest, WithoutANameTheModelDecides) {
    connect("p1", "One", "phone");
    // A model reply of "Desktop." is read as desktop despite its case and full stop.
    server_.push(ScriptedResponse::ollama_reply("Desktop."));
    EXPECT_EQ(resolve("open my documents"), R"({"kind":"desktop"})");
    server_.push(ScriptedResponse::ollama_reply("phone"));
    // A single candidate means "phone" picks that device.
    EXPECT_EQ(resolve("take a selfie"), R"({"kind":"device","device_id":"p1","name":"One"})");

    connect("p2", "Two", "watch");
    server_.push(ScriptedResponse::ollama_reply("phone"));
    // With a phone and a watch connected, "phone" is not enough to choose, so the user is asked
    // about both.
    EXPECT_EQ(resolve("take a selfie"), ask_for());
    EXPECT_EQ(server_.request_count(), 3u);

    // A failing model means the phone.
    server_.set_handler([](const test_support::RecordedRequest&) {
        return ScriptedResponse::json(400, R"({"error":"no such model"})");
    });
    // The model's 400 answer is read as a phone, and two candidates again mean asking the user.
    EXPECT_EQ(resolve("take a selfie"), ask_for());
}

}  // namespace
}  // namespace yelt::commands
