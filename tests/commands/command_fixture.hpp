#pragma once
// A dispatcher over a real settings store and history file in a temporary folder, a link state
// whose sessions are plain queues, and a page that records its events.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "commands/command_dispatcher.hpp"
#include "common/runtime.hpp"
#include "fakes/fake_secret_store.hpp"
#include "fakes/fake_ui_dispatcher.hpp"
#include "fakes/fake_window_host.hpp"
#include "store/settings_store.hpp"
#include "support/command_call.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace yelt::commands::test {

class CommandFixture : public ::testing::Test {
  protected:
    CommandFixture() {
        auto loaded = store::load_store(data_dir(), secrets, {});
        EXPECT_TRUE(loaded) << loaded.error();
        store = *loaded;
        history = std::make_shared<store::HistoryLog>(data_dir() / store::kHistoryFileName);
        auto [router, inbox] = async::make_unbounded<link::RouterMessage>();
        router_inbox_ = std::make_unique<link::RouterReceiver>(std::move(inbox));
        link = std::make_shared<link::LinkState>(page, store, std::move(router));
        state = std::make_shared<app::AppState>(std::nullopt, store, history, link,
                                                std::make_shared<brain::TaskSlot>(),
                                                app::LogicalSize{});
        states->manage(state);
    }

    [[nodiscard]] std::filesystem::path data_dir() const { return temp.path() / "data"; }

    // Calls the command through the dispatcher; `args` is a JSON object text.
    platform::CommandResult call(std::string name, std::string_view args = "{}") {
        return test_support::call_command(dispatcher, std::move(name), args);
    }

    // A live session of a device; the returned queue closes when the session ends.
    link::SessionReceiver connect(const std::string& device_id, const std::string& pubkey,
                                  std::string name = "Phone") {
        auto [sender, receiver] = link::make_session_queue();
        link->register_session(link::DeviceConnection{
            device_id, std::move(name), pubkey, std::move(sender), link->take_connection_serial()});
        return std::move(receiver);
    }

    // Whether the session's queue has been closed (its session ended).
    static bool ended(link::SessionReceiver& queue) {
        return !test_support::run_async(queue.receive()).has_value();
    }

    void pair(std::string id, std::string name, std::string key, std::string type = "phone") {
        store::lock_store(*store)->paired.push_back(
            {std::move(id), std::move(name), std::move(key), 1, std::move(type)});
    }

    // The settings file as the next start would read it.
    [[nodiscard]] store::StoreData saved() const {
        auto reloaded = store::load_store(data_dir(), secrets, {});
        EXPECT_TRUE(reloaded) << reloaded.error();
        if (!reloaded) return {};
        return *store::lock_store(**reloaded);
    }

    // From now on every save fails: the settings file's place is taken by a folder.
    void break_saves() {
        auto file = data_dir() / store::kStoreFileName;
        std::filesystem::remove(file);
        std::filesystem::create_directories(file / "occupied");
    }

    test_support::TempDir temp;
    std::shared_ptr<fakes::FakeSecretStore> secrets = std::make_shared<fakes::FakeSecretStore>();
    std::shared_ptr<fakes::FakeUiDispatcher> page = std::make_shared<fakes::FakeUiDispatcher>();
    std::shared_ptr<store::SettingsStore> store;
    std::shared_ptr<store::HistoryLog> history;
    std::shared_ptr<link::LinkState> link;
    std::shared_ptr<app::AppState> state;
    async::Runtime runtime{2};
    std::shared_ptr<platform::StateRegistry> states = std::make_shared<platform::StateRegistry>();
    CommandDispatcher dispatcher{CommandContext{
        .executor = runtime.executor(),
        .window = std::make_shared<fakes::FakeWindowHost>(),
        .ui = page,
        .states = states,
        .open_url = [](std::string_view) -> std::expected<void, std::string> { return {}; },
    }};

  private:
    std::unique_ptr<link::RouterReceiver> router_inbox_;
};

}  // namespace yelt::commands::test
