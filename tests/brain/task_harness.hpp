#pragma once
// Whole tasks for tests: a scripted model server, a settings store pointing at it, a history file,
// a link state with scripted phones (or a real link server on loopback that phones reach through
// their handshake), the page's events, and the command dispatcher on a runtime of its own. The
// desktop is fake unless a test hands in another.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brain/begin_task.hpp"
#include "brain/phone_router.hpp"
#include "brain/task_context.hpp"
#include "commands/command_dispatcher.hpp"
#include "common/json_reader.hpp"
#include "common/json_value.hpp"
#include "common/runtime.hpp"
#include "common/spawn.hpp"
#include "common/unbounded_channel.hpp"
#include "fakes/fake_clipboard.hpp"
#include "fakes/fake_input.hpp"
#include "fakes/fake_known_folders.hpp"
#include "fakes/fake_opener.hpp"
#include "fakes/fake_process_runner.hpp"
#include "fakes/fake_screen_capture.hpp"
#include "fakes/fake_secret_store.hpp"
#include "fakes/fake_ui_dispatcher.hpp"
#include "fakes/fake_window_list.hpp"
#include "link/inbound_dispatch.hpp"
#include "link/link_server.hpp"
#include "link/link_server_fixture.hpp"
#include "link/link_state.hpp"
#include "link/paired_store.hpp"
#include "link/wire_frame.hpp"
#include "store/history_log.hpp"
#include "store/settings_store.hpp"
#include "support/command_call.hpp"
#include "support/fake_model_server.hpp"
#include "support/fake_phone.hpp"
#include "support/scripted_phone.hpp"
#include "support/temp_dir.hpp"

namespace yelt::brain::test {

using namespace std::chrono_literals;

inline constexpr std::string_view kOwnId = "pc-own-id";

// A desktop of fakes: a small grey-gradient screen with one window in front.
struct FakeDesktop {
    fakes::FakeScreenCapture capture{platform::MonitorRect{0, 0, 320, 200}};
    fakes::FakeWindowList windows;
    fakes::FakeInput input;
    fakes::FakeProcessRunner processes;
    fakes::FakeClipboard clipboard;
    fakes::FakeOpener opener;
    fakes::FakeKnownFolders folders;
    desktop_io::DesktopObserver observer{capture, windows};

    FakeDesktop() { windows.windows = {{"Notes — Editor", "Editor", false}}; }
};

// Opens nothing: each call blocks until the test lets it go.
class HangingOpener final : public platform::Opener {
  public:
    std::expected<void, std::string> open(std::string_view) override {
        entered_.set_value();
        released_.wait();
        return {};
    }
    bool wait_entered() { return entered_.get_future().wait_for(30s) == std::future_status::ready; }
    void release() { release_.set_value(); }

  private:
    std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// A desktop of fakes that opens things with `opener`, which it keeps alive.
inline std::shared_ptr<TaskDesktop> desktop_with_opener(std::shared_ptr<platform::Opener> opener) {
    auto parts = std::make_shared<FakeDesktop>();
    desktop_io::DesktopPorts ports{parts->observer, parts->input, parts->processes,
                                   parts->clipboard, *opener};
    auto owner = std::make_shared<
        std::pair<std::shared_ptr<FakeDesktop>, std::shared_ptr<platform::Opener>>>(parts, opener);
    return std::make_shared<TaskDesktop>(TaskDesktop{ports, parts->folders, owner});
}

// A page event as it was emitted, with its payload parsed.
struct PageEvent {
    std::string name;
    std::string payload;
    json::Value value;
};

class TaskHarness {
  public:
    explicit TaskHarness(std::shared_ptr<TaskDesktop> desktop = nullptr) {
        temp_.set_env_dir("XDG_DATA_HOME", "data");
        if (!desktop) {
            fake = std::make_shared<FakeDesktop>();
            fake->folders.folder = temp_.path() / "Downloads" / "YELT";
            desktop_io::DesktopPorts ports{fake->observer, fake->input, fake->processes,
                                           fake->clipboard, fake->opener};
            desktop = std::make_shared<TaskDesktop>(TaskDesktop{ports, fake->folders, fake});
        }
        store::StoreData data{.device_id = std::string(kOwnId), .device_name = "PC"};
        data.provider.provider = "ollama";
        data.provider.ollama_base_url = model.base_url();
        store = std::make_shared<store::SettingsStore>(
            temp_.path() / "yelt-store.json", std::move(data), secrets, platform::HostIdentity{});
        history = std::make_shared<store::HistoryLog>(temp_.path() / "history.jsonl");
        auto [router, inbox] = async::make_unbounded<link::RouterMessage>();
        router_inbox_ = std::make_unique<link::RouterReceiver>(std::move(inbox));
        link = std::make_shared<link::LinkState>(page, store, std::move(router),
                                                 [] { return std::string(kOwnId); });
        context = TaskContext{page, store, link, slot, history, desktop};
        state_ = std::make_shared<app::AppState>(std::nullopt, store, history, link, slot,
                                                 app::LogicalSize{}, desktop);
        states_->manage(state_);
    }
    ~TaskHarness() { runtime_.stop(); }

    // Runs the phone-message router on the link state's channel from now on.
    void start_router(RouterOptions options = {}) {
        async::spawn(runtime_.executor(), "phone router",
                     route_device_message(context, std::move(*router_inbox_), std::move(options)));
    }

    void set_autopilot(bool on) { store::lock_store(*store)->provider.autopilot = on; }

    // Serves the link on loopback over this harness's link state, as the PC does: `pc_keys` is
    // this PC's static key, and phones paired with pair() reach it through their handshake.
    void serve_link(link::LinkServerOptions options = link::test::loopback()) {
        link::test::put_static_secret(*secrets, pc_keys);
        link::spawn_link_server(runtime_.executor(), link, std::move(options));
        ASSERT_TRUE(link::test::eventually([&] { return link->link_port() != 0; }));
    }
    void pair(const test_support::PhoneKeyPair& phone, std::string device_id) {
        link::test::pair_phone(*store, phone, std::move(device_id));
    }
    // A phone with `keys` through its handshake under `device_id`, its device list left unread.
    // It has not proven its key until it sends a frame.
    std::unique_ptr<test_support::FakePhone> connect_phone(const test_support::PhoneKeyPair& keys,
                                                           std::string device_id) {
        return link::test::connected_phone(link->link_port(), keys,
                                           link::test::hello_as(std::move(device_id)),
                                           pc_keys.public_b64());
    }
    // A peer with the public key of `phone` but not its secret, welcomed under `device_id`: it
    // can read and seal nothing, so it stays silent.
    std::unique_ptr<test_support::FakePhone> connect_impostor(
        const test_support::PhoneKeyPair& phone, std::string device_id) {
        return link::test::impostor_phone(link->link_port(), phone,
                                          link::test::hello_as(std::move(device_id)),
                                          pc_keys.public_b64());
    }

    // Queues model replies, in order.
    void script(const std::vector<std::string>& replies) {
        for (const auto& reply : replies)
            model.push(test_support::ScriptedResponse::ollama_reply(reply));
    }

    // Calls a command through the dispatcher and waits for its one reply.
    platform::CommandResult call(std::string name, std::string_view args) {
        return test_support::call_command(dispatcher_, std::move(name), args);
    }

    // Starts a task through "start_task"; the task id, or the error text.
    std::expected<std::string, std::string> start(std::string_view instruction,
                                                  std::string_view target = "desktop",
                                                  std::optional<std::uint32_t> max_steps = {}) {
        json::Object args{{"instruction", instruction}, {"target", target}};
        if (max_steps) args.emplace("maxSteps", *max_steps);
        auto reply = call("start_task", json::to_string(json::Value(std::move(args))));
        if (!reply) return std::unexpected(reply.error());
        auto id = json::parse(*reply);
        if (!id || !id->as_string()) return std::unexpected("bad reply " + *reply);
        return *id->as_string();
    }

    // Starts a task the way the phone router does, with an origin.
    std::expected<std::string, std::string> begin(TaskRequest request) {
        auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
        auto future = promise->get_future();
        async::spawn(runtime_.executor(), "test begin",
                     begin_async(context, std::move(request), promise));
        if (future.wait_for(20s) != std::future_status::ready) return std::unexpected("hung");
        return future.get();
    }

    std::vector<PageEvent> events(std::string_view name = {}) const {
        std::vector<PageEvent> out;
        for (auto& [event, payload] : page->events()) {
            if (!name.empty() && event != name) continue;
            auto value = json::parse(payload);
            EXPECT_TRUE(value.has_value()) << payload;
            out.push_back({event, payload, value ? *value : json::Value()});
        }
        return out;
    }

    // Waits for the task's "task://done" and its history entry (written right after); returns the
    // event's payload.
    json::Value wait_done(const std::string& task_id) {
        std::optional<json::Value> done;
        auto found = test_support::FakeModelServer::wait_until(
            [&] {
                for (auto& e : events("task://done")) {
                    const auto* id = e.value.find("task_id");
                    if (id && id->as_string() && *id->as_string() == task_id) done = e.value;
                }
                if (!done) return false;
                for (const auto& entry : history_entries())
                    if (entry.id == task_id) return true;
                return false;
            },
            30s);
        EXPECT_TRUE(found) << "no task://done for " << task_id;
        return done.value_or(json::Value());
    }

    bool wait_for_event(std::string_view name, std::size_t count = 1) {
        return test_support::FakeModelServer::wait_until(
            [&] { return events(name).size() >= count; }, 30s);
    }

    std::vector<store::HistoryEntry> history_entries() {
        return store::list_history(*history, 100);
    }

    const std::filesystem::path& dir() const { return temp_.path(); }
    async::Executor executor() const { return runtime_.executor(); }

    test_support::FakeModelServer model;
    std::shared_ptr<fakes::FakeUiDispatcher> page = std::make_shared<fakes::FakeUiDispatcher>();
    // The questions (task id, number) the dispatcher reported as answered, in order.
    std::vector<std::pair<std::string, std::uint64_t>> answered() {
        std::lock_guard lock(answered_->mutex);
        return answered_->requests;
    }
    std::shared_ptr<FakeDesktop> fake;
    std::shared_ptr<fakes::FakeSecretStore> secrets = std::make_shared<fakes::FakeSecretStore>();
    test_support::PhoneKeyPair pc_keys = test_support::PhoneKeyPair::generate();
    std::shared_ptr<store::SettingsStore> store;
    std::shared_ptr<store::HistoryLog> history;
    std::shared_ptr<link::LinkState> link;
    std::shared_ptr<TaskSlot> slot = std::make_shared<TaskSlot>();
    TaskContext context;

  private:
    static asio::awaitable<void> begin_async(
        TaskContext context, TaskRequest request,
        std::shared_ptr<std::promise<std::expected<std::string, std::string>>> promise) {
        auto begun = begin_task(std::move(context), std::move(request), AutoRouter{});
        promise->set_value(co_await std::move(begun));
    }

    test_support::TempDir temp_;
    async::Runtime runtime_{2};
    std::shared_ptr<platform::StateRegistry> states_ = std::make_shared<platform::StateRegistry>();
    std::shared_ptr<app::AppState> state_;
    std::unique_ptr<link::RouterReceiver> router_inbox_;
    struct Answered {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::uint64_t>> requests;
    };
    std::shared_ptr<Answered> answered_ = std::make_shared<Answered>();
    commands::CommandDispatcher dispatcher_{commands::CommandContext{
        runtime_.executor(), nullptr, page, states_,
        [](std::string_view) -> std::expected<void, std::string> { return {}; },
        [answered = answered_](std::string_view id, std::uint64_t request) {
            std::lock_guard lock(answered->mutex);
            answered->requests.emplace_back(id, request);
        }}};
};

using test_support::ScriptedPhone;

}  // namespace yelt::brain::test
