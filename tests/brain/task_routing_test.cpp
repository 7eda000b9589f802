// Task target routing: which connected devices a request names, and the model's phone-or-desktop
// decision against a scripted model server.

#include "brain/task_routing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "common/unbounded_channel.hpp"
#include "fakes/fake_secret_store.hpp"
#include "link/link_state.hpp"
#include "store/settings_store.hpp"
#include "support/fake_model_server.hpp"
#include "support/run_async.hpp"

namespace yelt::brain {
namespace {

using test_support::FakeModelServer;
using test_support::ScriptedResponse;

// Every candidate that `request` names, in list order, by calling the walk until it ends.
std::vector<std::string> matches(const std::vector<DeviceChoice>& candidates,
                                 std::string_view request) {
    // The walk compares against a lower-cased request, so the request is lowered once here and
    // each call sees the same text.
    const std::string lowered = text::to_lower(request);
    // Each call to find_device_by_name moves this span to just past the device it returns, so the
    // next call resumes after the last hit.
    std::span<const DeviceChoice> rest(candidates);
    std::vector<std::string> found;
    while (const DeviceChoice* hit = find_device_by_name(rest, lowered))
        found.push_back(hit->device_id);
    // A search that finds nothing also consumes what is left, so once the loop ends the span must
    // be empty.
    EXPECT_TRUE(rest.empty());
    return found;
}

// Cases pair candidate lists with requests; the expected ids come back in list order, and a device
// may match by its name or by its type.
TEST(FindDeviceByName, MatchesTrimmedLowerCasedNamesAndExactTypes) {
    struct Case {
        std::vector<DeviceChoice> candidates;
        const char* request;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // The name is trimmed and lower-cased; the request arrives lower-cased.
        {{{"b", "  Blue PHONE ", "tablet"}}, "Text Mum from my BLUE phone", {"b"}},
        // Unicode white space and full lower-casing.
        {{{"c", "\u00a0\u00c7A\u011eRI\u3000", "watch"}}, "\u00c7a\u011fri telefonu", {"c"}},
        // A one-byte name never matches by name, but its type still does.
        {{{"a", "A", "tablet"}}, "a note on a watch", {}},
        {{{"a", " A ", "tablet"}}, "open the tablet", {"a"}},
        // The type is taken as stored: not lower-cased, not trimmed.
        {{{"t", "Kit", "Tablet"}}, "open the tablet", {}},
        {{{"t", "Kit", " tablet"}}, "open the tablet", {"t"}},
        // An empty type would occur in every request: it names nothing.
        {{{"e", "Zed", ""}}, "open the camera", {}},
        {{{"e", "Zed", ""}}, "ask zed", {"e"}},
        // Every phone matches "phone", also inside a longer word, in list order.
        {{{"p1", "One", "phone"}, {"x", "Kitchen", "tablet"}, {"p2", "Two", "phone"}},
         "on my smartphone",
         {"p1", "p2"}},
        {{{"p1", "One", "phone"}, {"x", "Kitchen", "tablet"}, {"p2", "Two", "phone"}},
         "the kitchen one",
         {"p1", "x"}},
        {{}, "anything", {}},
    };
    // The request text is streamed on failure so a bad case can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(matches(c.candidates, c.request), c.expected) << c.request;
}

// Traces the walk: the first "phone" hit is p1 and leaves x and p2; the next call skips x (a
// tablet named Kitchen) and returns p2, leaving nothing; a third call on the empty span returns
// null.
TEST(FindDeviceByName, LeavesTheSequenceJustAfterTheMatch) {
    const std::vector<DeviceChoice> candidates = {
        {"p1", "One", "phone"}, {"x", "Kitchen", "tablet"}, {"p2", "Two", "phone"}};
    std::span<const DeviceChoice> rest(candidates);
    const DeviceChoice* hit = find_device_by_name(rest, "phone");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit, &candidates[0]);
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_EQ(find_device_by_name(rest, "phone"), &candidates[2]);
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(find_device_by_name(rest, "phone"), nullptr);
}

// The byte count is two more than the character count, so the text is checked as UTF-8 and not as
// bytes. The user text keeps the request as given, trailing space included.
TEST(RoutingText, IsOneLineOfTheExpectedLength) {
    EXPECT_EQ(kRoutingPrompt.size(), 366u);
    EXPECT_EQ(text::char_count(kRoutingPrompt), 364u);
    EXPECT_EQ(kRoutingPrompt.find('\n'), std::string_view::npos);
    EXPECT_EQ(routing_user_text("Call Mum "),
              "Request: Call Mum \nOne word \xe2\x80\x94 phone or desktop:");
}

// Routes against a settings store whose provider points at the fake model server. The store path
// does not exist, so only the data given here is used.
class RouteToDeviceTest : public ::testing::Test {
  protected:
    RouteToDeviceTest() {
        store::StoreData data;
        data.provider.provider = "ollama";
        data.provider.ollama_base_url = server_.base_url();
        store_ = std::make_shared<store::SettingsStore>(
            "/nonexistent/yelt-store.json", std::move(data), secrets_, platform::HostIdentity{});
        auto [sender, receiver] = async::make_unbounded<link::RouterMessage>();
        link_ = std::make_shared<link::LinkState>(nullptr, store_, std::move(sender));
        // Every sleep the provider asks for becomes a zero-length one, so retries after a failing
        // reply do not slow the tests.
        options_.sleep = [](std::chrono::milliseconds) {
            return providers::sleep_for(std::chrono::milliseconds(0));
        };
    }

    // Registers a session under the id with key "K-" plus the id. The receiving end of its queue
    // is held in queues_ for the fixture's lifetime.
    void connect(const std::string& device_id) {
        auto [out, in] = link::make_session_queue();
        queues_.push_back(std::move(in));
        link_->register_session(link::DeviceConnection{
            device_id, "Phone", "K-" + device_id, std::move(out), link_->take_connection_serial()});
    }

    // True means the desktop was chosen and false means the phone.
    bool route(std::string request) {
        TaskContext context{.store = store_, .link = link_};
        return test_support::run_async(route_to_device(context, std::move(request), options_));
    }

    FakeModelServer server_;
    std::shared_ptr<fakes::FakeSecretStore> secrets_ = std::make_shared<fakes::FakeSecretStore>();
    std::shared_ptr<store::SettingsStore> store_;
    std::shared_ptr<link::LinkState> link_;
    std::vector<link::SessionReceiver> queues_;
    providers::ProviderOptions options_;
};

// With no session registered the answer is the desktop, and the model server receives no request.
TEST_F(RouteToDeviceTest, WithoutAConnectedDeviceItIsTheDesktopWithoutAsking) {
    EXPECT_TRUE(route("send a WhatsApp message to Mum from my phone"));
    EXPECT_EQ(server_.request_count(), 0u);
}

// Each reply is lower-cased and then searched: "Desktop." and "the PC" pick the desktop, "PC"
// alone does not, and an empty reply or "mobile" means the phone.
TEST_F(RouteToDeviceTest, TheLowerCasedReplyDecides) {
    connect("phone-1");
    struct Case {
        const char* reply;
        bool desktop;
    };
    const Case cases[] = {
        {"Desktop.", true}, {"That is about the COMPUTER, I think", true},
        {"the PC", true},   {"PC", false},  // " pc" needs the space before it
        {"phone", false},   {"", false},
        {"mobile", false},  {"\xc4\xb0t's the DESKTOP", true},
    };
    for (const auto& c : cases) {
        server_.push(ScriptedResponse::ollama_reply(c.reply));
        EXPECT_EQ(route("open my files"), c.desktop) << c.reply;
    }
    // One question goes out per case, so nothing is cached between routes.
    ASSERT_EQ(server_.request_count(), std::size(cases));

    // One text-only question with the routing text and the request as the caller had it.
    auto body = json::parse(server_.requests().front().body);
    ASSERT_TRUE(body) << body.error();
    const auto* messages = body->find("messages");
    ASSERT_TRUE(messages && messages->as_array() && messages->as_array()->size() == 2u);
    const auto& system = (*messages->as_array())[0];
    const auto& user = (*messages->as_array())[1];
    EXPECT_EQ(*system.find("content")->as_string(), kRoutingPrompt);
    EXPECT_EQ(*user.find("content")->as_string(), routing_user_text("open my files"));
    // No images are attached, so the question is text only.
    EXPECT_EQ(user.find("images"), nullptr);
}

// A paired device of type "desktop" still counts as connected, so the model is asked, and its
// "phone" reply gives false.
TEST_F(RouteToDeviceTest, AnyConnectedDeviceCountsWhateverItsType) {
    {
        // The lock is held only within this block, so it is released before connect and route
        // touch the store.
        auto data = store::lock_store(*store_);
        data->paired.push_back(
            {.device_id = "pc-2", .pubkey_b64 = "K-pc-2", .device_type = "desktop"});
    }
    connect("pc-2");
    server_.push(ScriptedResponse::ollama_reply("phone"));
    EXPECT_FALSE(route("take a photo"));
    EXPECT_EQ(server_.request_count(), 1u);
}

// Every failure resolves to the phone. A 500 reply may be retried, so only at least one request is
// required.
TEST_F(RouteToDeviceTest, AProviderThatCannotBeBuiltOrAFailingModelMeansThePhone) {
    connect("phone-1");
    server_.set_handler([](const test_support::RecordedRequest&) {
        return ScriptedResponse::json(500, R"({"error":"model crashed"})");
    });
    EXPECT_FALSE(route("open my files on the desktop"));
    EXPECT_GE(server_.request_count(), 1u);

    // The count is taken here so the three provider setups below can be shown to send nothing
    // further.
    const auto asked = server_.request_count();
    {
        auto data = store::lock_store(*store_);
        data->provider.provider = "openai_compat";
        data->provider.openai_base_url = server_.base_url();
    }
    // Each of these settings fails before any request, so the count stays at the value taken
    // above.
    EXPECT_FALSE(route("open my files on the desktop"));  // no API key: nothing is sent
    {
        auto data = store::lock_store(*store_);
        data->provider.provider = "someone_else";
    }
    EXPECT_FALSE(route("open my files on the desktop"));
    {
        auto data = store::lock_store(*store_);
        data->provider.provider = "yelt_cloud";
    }
    EXPECT_FALSE(route("open my files on the desktop"));
    EXPECT_EQ(server_.request_count(), asked);
}

}  // namespace
}  // namespace yelt::brain
