// The command dispatcher: which names it takes, argument decoding and its texts, the window
// commands against a fake window, and the state that start-up registers.

#include "commands/command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "commands/command_args.hpp"
#include "commands/command_names.hpp"
#include "common/json_reader.hpp"
#include "common/runtime.hpp"
#include "fakes/fake_secret_store.hpp"
#include "fakes/fake_ui_dispatcher.hpp"
#include "fakes/fake_window_host.hpp"
#include "store/settings_store.hpp"
#include "support/command_call.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace yelt::commands {
namespace {

// Fixture with a dispatcher over a fake window host, a fake UI dispatcher and a state registry
// that starts empty. Its open_url hook records every URL and fails with open_error_ when that is
// set. Tests that need app state call register_state first; before that, state-bound commands
// fail.
class DispatcherTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, and dispatcher_ is declared last, so runtime_,
    // window_, states_ and the opened_ mutex and list already exist when the context is built and
    // the lambda captures this.
    DispatcherTest()
        : dispatcher_(CommandContext{
              .executor = runtime_.executor(),
              .window = window_,
              .ui = std::make_shared<fakes::FakeUiDispatcher>(),
              .states = states_,
              .open_url = [this](std::string_view url) -> std::expected<void, std::string> {
                  // The same mutex guards opened(), so the URL list is read and written under one
                  // lock.
                  std::scoped_lock lock(opened_mutex_);
                  // The URL is recorded before open_error_ is checked, so a failing open still
                  // appears in opened().
                  opened_.emplace_back(url);
                  if (open_error_) return std::unexpected(*open_error_);
                  return {};
              },
          }) {}

    // Builds a real settings store under the temp folder, plus the link state, history log and
    // AppState, and registers that state so state-bound commands can find it. The router's
    // receiving half goes out of scope when this returns.
    void register_state() {
        auto store = store::load_store(temp_.path() / "data",
                                       std::make_shared<fakes::FakeSecretStore>(), {});
        // An ASSERT inside a void helper returns only from the helper, so the calling test carries
        // on after a failed load.
        ASSERT_TRUE(store) << store.error();
        // A provider that answers at once, without the network.
        store::lock_store(**store)->provider.provider = "yelt_cloud";
        auto [router, inbox] = async::make_unbounded<link::RouterMessage>();
        auto link = std::make_shared<link::LinkState>(nullptr, *store, std::move(router));
        auto history = std::make_shared<store::HistoryLog>(temp_.path() / "data" / "history.jsonl");
        state_ = std::make_shared<app::AppState>(
            std::nullopt, *store, std::move(history), std::move(link),
            std::make_shared<brain::TaskSlot>(), app::LogicalSize{});
        // Only after this call do commands such as set_bubble_mode and pairing_unlock_status stop
        // answering state_unavailable_error.
        states_->manage(state_);
    }

    // Calls the command and waits for its one reply; args is a JSON object text.
    platform::CommandResult call(std::string name, std::string_view args = "{}") {
        return test_support::call_command(dispatcher_, std::move(name), args);
    }

    // Returns a copy taken under the lock, so callers compare a snapshot and never the live list.
    std::vector<std::string> opened() {
        std::scoped_lock lock(opened_mutex_);
        return opened_;
    }

    test_support::TempDir temp_;
    // Two worker threads run the command bodies.
    async::Runtime runtime_{2};
    std::shared_ptr<fakes::FakeWindowHost> window_ = std::make_shared<fakes::FakeWindowHost>();
    std::shared_ptr<platform::StateRegistry> states_ = std::make_shared<platform::StateRegistry>();
    std::shared_ptr<app::AppState> state_;
    std::mutex opened_mutex_;
    std::vector<std::string> opened_;
    // When set, open_url still records the URL, then returns this text as its error.
    std::optional<std::string> open_error_;
    CommandDispatcher dispatcher_;
};

// Near misses of a real name (trailing or leading space, other case, hyphens, empty, a prefix, a
// suffix) are refused. The call keeps its name and a working reply, so the shell can still answer
// it. Then every listed name is called with one argument object holding alpha, url and on. The
// results are ignored: the check is only that each call returns.
TEST_F(DispatcherTest, TakesExactlyTheThirtyNamesAndLeavesOthersUntouched) {
    for (std::string name : {"set_window_tint ", "Set_Window_Tint", "set-window-tint", "",
                             "set_window", " close_window", "get_settingsX"}) {
        // Set only if the reply callback is invoked. The test invokes it itself, to prove the
        // dispatcher left it in place.
        bool replied = false;
        platform::CommandCall call{name, json::Value(json::Object{}),
                                   [&replied](platform::CommandResult) { replied = true; }};
        EXPECT_FALSE(dispatcher_.invoke_handler(call)) << '"' << name << '"';
        EXPECT_EQ(call.name, name);
        ASSERT_TRUE(call.reply) << "the call goes back to the shell whole";
        call.reply(std::string("null"));
        EXPECT_TRUE(replied);
    }
    register_state();
    for (auto name : kCommandNames) {
        // Every command answers exactly once, with something (its own result or a text).
        auto result = call(std::string(name), R"({"alpha":1,"url":"x","on":false})");
        (void)result;
    }
    // The count is pinned, so adding or removing a command means changing this number as well.
    EXPECT_EQ(kCommandNames.size(), 30u);
}

// Every decoding error reads "invalid args `key` for command `name`: detail". It names the wire
// key, even when the caller sent another spelling. The cases cover out-of-range and wrongly typed
// values, missing keys, a key in the wrong case or in snake_case, and u32 overflow (4294967296 is
// 2^32). They also cover duplicate keys, nested ones included.
TEST_F(DispatcherTest, ArgumentErrorsNameCommandAndKeyAndRunNoBody) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // 300 is above 255 and -1 below 0, so neither fits a u8, while "1" fails on type before any
    // range check.
    const Case cases[] = {
        {"set_window_tint", R"({"alpha":300})",
         "invalid args `alpha` for command `set_window_tint`: invalid value: integer `300`, "
         "expected u8"},
        {"set_window_tint", R"({"alpha":-1})",
         "invalid args `alpha` for command `set_window_tint`: invalid value: integer `-1`, "
         "expected u8"},
        {"set_window_tint", R"({"alpha":"1"})",
         "invalid args `alpha` for command `set_window_tint`: invalid type: string \"1\", "
         "expected u8"},
        {"set_window_tint", R"({})",
         "invalid args `alpha` for command `set_window_tint`: command set_window_tint missing "
         "required key alpha"},
        {"open_external", R"({"URL":"https://x"})",
         "invalid args `url` for command `open_external`: command open_external missing "
         "required key url"},
        {"respond_confirm", R"({"task_id":"t","approved":true})",
         "invalid args `taskId` for command `respond_confirm`: command respond_confirm missing "
         "required key taskId"},
        {"set_bubble_mode", R"({"on":1})",
         "invalid args `on` for command `set_bubble_mode`: invalid type: integer `1`, expected "
         "a boolean"},
        {"start_task", R"({"instruction":"x","target":"auto","maxSteps":4294967296})",
         "invalid args `maxSteps` for command `start_task`: invalid value: integer "
         "`4294967296`, expected u32"},
        // A key given twice: the parsed arguments keep the last one, the text shows both.
        {"set_window_tint", R"({"alpha":5,"alpha":6})",
         "invalid args `alpha` for command `set_window_tint`: duplicate field `alpha`"},
        {"start_task", R"({"instruction":"x","target":"auto","extra":[{"a":1,"a":1}]})",
         "invalid args `extra` for command `start_task`: duplicate field `a`"},
    };
    // State is registered so each failure comes from argument decoding, not from missing state.
    register_state();
    for (const auto& c : cases) {
        auto result = call(c.command, c.args);
        ASSERT_FALSE(result.has_value()) << c.command << " " << c.args;
        EXPECT_EQ(result.error(), c.error);
    }
    // No body ran: even the set_window_tint cases left the fake window without a call.
    EXPECT_TRUE(window_->calls().empty());
    EXPECT_TRUE(opened().empty());
}

// An unknown key is ignored. An explicit null for an optional argument gives the same reply as
// leaving it out, here "[]" because no history file exists yet.
TEST_F(DispatcherTest, ExtraKeysAreIgnoredAndOptionalNullEqualsAbsent) {
    register_state();
    EXPECT_EQ(call("set_window_tint", R"({"alpha":178,"extra":[1,2]})"), "\"acrylic\"");
    auto absent = call("list_history", R"({})");
    auto null = call("list_history", R"({"limit":null})");
    EXPECT_EQ(absent, null);
    EXPECT_EQ(absent, std::string("[]"));
}

// Commands look up their state on each call, so one that failed before register_state succeeds
// right after it, with no new dispatcher.
TEST_F(DispatcherTest, CommandsThatNeedStateFailUntilStartUpRegistersIt) {
    auto early = call("pairing_unlock_status");
    EXPECT_EQ(early, std::unexpected(state_unavailable_error("pairing_unlock_status")));
    // The window commands that take no state work at once.
    EXPECT_EQ(call("set_window_tint", R"({"alpha":5})"), "\"acrylic\"");
    // Unlike set_window_tint, bubble mode needs state, so it fails until start-up registers it.
    EXPECT_EQ(call("set_bubble_mode", R"({"on":true})"),
              std::unexpected(state_unavailable_error("set_bubble_mode")));
    register_state();
    EXPECT_EQ(call("set_bubble_mode", R"({"on":true})"), "null");
}

// The reply is the JSON string "acrylic". When the host's tint fails, its message comes back
// prefixed with "no glass backdrop available: ".
TEST_F(DispatcherTest, WindowTintAnswersAcrylicOrTheBackdropFailure) {
    EXPECT_EQ(call("set_window_tint", R"({"alpha":178})"), "\"acrylic\"");
    // A fully transparent tint still counts as a backdrop.
    EXPECT_EQ(call("set_window_tint", R"({"alpha":0})"), "\"acrylic\"");
    // An alpha of 0 reaches the window as tint 1, so the host is never asked for zero.
    EXPECT_EQ(window_->calls(), (std::vector<std::string>{"tint 178", "tint 1"}));
    window_->tint_error = "no compositing window manager is running";
    EXPECT_EQ(call("set_window_tint", R"({"alpha":178})"),
              std::unexpected(std::string(
                  "no glass backdrop available: no compositing window manager is running")));
}

TEST_F(DispatcherTest, OpenExternalAcceptsOnlyHttpAddresses) {
    for (const char* url : {"HTTPS://example.com", "ftp://example.com", "file:///etc/passwd",
                            "example.com", "javascript:alert(1)", " https://x"}) {
        std::string args = R"({"url":")" + std::string(url) + "\"}";
        EXPECT_EQ(call("open_external", args), std::unexpected(std::string(kOnlyHttpUrls))) << url;
    }
    EXPECT_TRUE(opened().empty());
    EXPECT_EQ(call("open_external", R"({"url":"http://"})"), "null");
    EXPECT_EQ(call("open_external", R"({"url":"https://pelora.example/download"})"), "null");
    EXPECT_EQ(opened(), (std::vector<std::string>{"http://", "https://pelora.example/download"}));
    open_error_ = "No such file or directory";
    EXPECT_EQ(call("open_external", R"({"url":"https://x"})"),
              std::unexpected(std::string("No such file or directory")));
}

TEST_F(DispatcherTest, CloseWindowClosesTheCallingWindow) {
    EXPECT_EQ(call("close_window"), "null");
    EXPECT_EQ(window_->calls(), (std::vector<std::string>{"close"}));
}

// The first "on" remembers the 700x900 size. It raises the window, shrinks it to 78x78 and moves
// it to 1826,410.4, which is bubble_position for a 1920x1080 monitor at scale 1. The second "on"
// repeats those steps but keeps the 700x900 size, so "off" restores it centred and then focuses.
TEST_F(DispatcherTest, BubbleModeShrinksToTheMonitorEdgeAndRestoresTheRememberedSize) {
    register_state();
    window_->size = platform::PhysicalSize{700, 900};
    ASSERT_EQ(call("set_bubble_mode", R"({"on":true})"), "null");
    // Twice on: the bubble's own size is never remembered.
    ASSERT_EQ(call("set_bubble_mode", R"({"on":true})"), "null");
    ASSERT_EQ(call("set_bubble_mode", R"({"on":false})"), "null");
    EXPECT_EQ(window_->calls(),
              (std::vector<std::string>{"on top", "resize 78x78", "move 1826,410.4", "on top",
                                        "resize 78x78", "move 1826,410.4", "resize 700x900 centred",
                                        "focus"}));
}

// With no size remembered, "off" falls back to the start-up size of 600x840, centred, then
// focuses.
TEST_F(DispatcherTest, BubbleModeOffWithoutOnRestoresTheStartUpSize) {
    register_state();
    ASSERT_EQ(call("set_bubble_mode", R"({"on":false})"), "null");
    EXPECT_EQ(window_->calls(), (std::vector<std::string>{"resize 600x840 centred", "focus"}));
}

// Steps run in order and stop at the first failure. "on top" has already happened, no move
// follows, and the resize error is returned as is.
TEST_F(DispatcherTest, BubbleModeReportsAFailedShrinkAndKeepsTheStepsBefore) {
    register_state();
    window_->resize_error = "the window is gone";
    EXPECT_EQ(call("set_bubble_mode", R"({"on":true})"),
              std::unexpected(std::string("the window is gone")));
    EXPECT_EQ(window_->calls(), (std::vector<std::string>{"on top"}));
}

// set_settings rejects, in turn, an object missing ollama_base_url, a string instead of the
// struct, a provider in the wrong case and a duplicated autopilot key. It then accepts a
// positional array. get_settings reports only openai_api_key_set, never the key. test_provider
// sends the key as a bearer token, and its error text no longer contains the key the server
// echoed.
TEST_F(DispatcherTest, SettingsCommandsReadTheirArgumentsAndNeverAnswerTheKey) {
    register_state();
    EXPECT_EQ(call("set_settings", R"({"settings":{"provider":"ollama"}})"),
              std::unexpected(
                  std::string("invalid args `settings` for command `set_settings`: missing field "
                              "`ollama_base_url`")));
    EXPECT_EQ(call("set_settings", R"({"settings":"ollama"})"),
              std::unexpected(std::string(
                  "invalid args `settings` for command `set_settings`: invalid type: string "
                  "\"ollama\", expected struct UiSettingsInput")));
    EXPECT_EQ(call("set_settings",
                   R"({"settings":{"provider":"OLLAMA","ollama_base_url":"u","ollama_model":"m",)"
                   R"("openai_base_url":"b","openai_model":"o"}})"),
              std::unexpected(std::string("unknown provider 'OLLAMA'")));
    EXPECT_EQ(
        call("set_settings",
             R"({"settings":{"provider":"ollama","ollama_base_url":"u","ollama_model":"m",)"
             R"("openai_base_url":"b","openai_model":"o","autopilot":false,"autopilot":true}})"),
        std::unexpected(std::string("invalid args `settings` for command `set_settings`: "
                                    "duplicate field `autopilot`")));
    // The duplicate ended in true, yet autopilot reads false, so that rejected call saved nothing.
    EXPECT_NE(call("get_settings")->find(R"("autopilot":false)"), std::string::npos);

    test_support::FakeModelServer server;
    const std::string url = server.base_url();
    // The positional order is provider, the Ollama URL and model, the OpenAI URL and model, the
    // API key and autopilot. multi_device and relay_url are not given and come back as false and
    // "".
    EXPECT_EQ(call("set_settings", R"({"settings":["openai_compat","u","m",")" + url +
                                       R"(","o","sk-abc-SECRET",true]})"),
              "null");
    EXPECT_EQ(call("get_settings"),
              R"({"provider":"openai_compat","ollama_base_url":"u","ollama_model":"m",)"
              R"("openai_base_url":")" +
                  url +
                  R"(","openai_model":"o","openai_api_key_set":true,)"
                  R"("autopilot":true,"multi_device":false,"relay_url":""})");
    // The key is used, and a failure that echoes it does not carry it to the page.
    server.push(test_support::ScriptedResponse::json(401, R"({"error":"sk-abc-SECRET"})"));
    auto tested = call("test_provider");
    ASSERT_FALSE(tested.has_value());
    EXPECT_EQ(tested.error().find("SECRET"), std::string::npos) << tested.error();
    // Exactly one request reached the fake server, so the provider test made no retry.
    ASSERT_EQ(server.request_count(), 1u);
    const auto requests = server.requests();
    const auto* auth = requests.front().header("Authorization");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(*auth, "Bearer sk-abc-SECRET");
}

// The reply is JSON with no spaces. A missing instruction gives missing_arg_error, even though
// another key was sent.
TEST_F(DispatcherTest, ResolveTaskTargetAnswersCompactJson) {
    register_state();
    EXPECT_EQ(call("resolve_task_target", R"({"instruction":"call Mum on my phone"})"),
              R"({"kind":"single"})");
    EXPECT_EQ(call("resolve_task_target", R"({"text":"x"})"),
              std::unexpected(missing_arg_error("resolve_task_target", "instruction")));
}

// The bubble sits 94 logical units left of the monitor's right edge and at 38% of its height, in
// units of physical size divided by scale. For 2560x1440 at scale 1.5 that is 2560/1.5 - 94 =
// 1612.67 and 1440/1.5 * 0.38 = 364.8, and the monitor's origin is added, as in the 1920 case.
TEST(BubblePosition, UsesTheMonitorsOwnScaleAndOrigin) {
    auto at = bubble_position({0, 0, 1920, 1080, 1.0});
    EXPECT_DOUBLE_EQ(at.x, 1826.0);
    EXPECT_DOUBLE_EQ(at.y, 410.4);
    at = bubble_position({0, 0, 2560, 1440, 1.5});
    EXPECT_NEAR(at.x, 1612.67, 0.01);
    EXPECT_NEAR(at.y, 364.8, 1e-9);
    // A second monitor to the right of the first: the bubble stays on the window's monitor.
    at = bubble_position({1920, 0, 1280, 1024, 1.0});
    EXPECT_DOUBLE_EQ(at.x, 1920 + 1280 - 94.0);
    EXPECT_DOUBLE_EQ(at.y, 1024 * 0.38);
}

}  // namespace
}  // namespace yelt::commands
