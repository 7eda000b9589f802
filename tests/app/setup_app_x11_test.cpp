// Set-up and the end of the run without a window, against a credential store that answers its
// unlock prompt late: while the program runs the answer reaches the page as a change of the
// devices, and at the end of the run, or after it, it reaches nothing that is gone. Run under
// ASan, a post to the ended runtime shows as a use after free.

#include "app/setup_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/app_main.hpp"
#include "app/state/app_state.hpp"
#include "common/runtime.hpp"
#include "fakes/fake_secret_store.hpp"
#include "fakes/fake_ui_dispatcher.hpp"
#include "platform/state_registry.hpp"
#include "store/keychain.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSecretStore;
using LateAnswer = platform::SecretStore::LateAnswer;

enum class When;

class SetupAppTest : public test_support::TempDirTest {
  protected:
    void run_and_answer_late(When when);

    SetupAppTest() { temp_.set_env_dir("XDG_DATA_HOME", "data"); }

    // Set-up with the credential store not answering, so that it starts with its keychain off.
    SetupDeps start(async::Runtime& runtime) {
        SetupDeps deps{
            .ui = page_,
            .states = std::make_shared<platform::StateRegistry>(),
            .executor = runtime.executor(),
            .secrets = secrets_,
        };
        deps.link_server.address = "127.0.0.1";
        deps.link_server.first_port = 0;
        secrets_->set_mode(FakeSecretStore::Mode::Failing);
        auto ready = setup_app(deps);
        EXPECT_TRUE(ready) << ready.error();
        return deps;
    }

    // Turns the keychain off again, as a call that runs out of time on the unlock prompt does.
    void lock_again(const SetupDeps& deps) {
        auto state = deps.states->find<AppState>();
        ASSERT_NE(state, nullptr);
        secrets_->set_mode(FakeSecretStore::Mode::Failing);
        (void)state->store->keychain().get(store::kApiKeyAccount);
        ASSERT_FALSE(state->store->keychain().available());
    }

    [[nodiscard]] std::size_t device_changes() const {
        std::size_t n = 0;
        for (const auto& [event, payload] : page_->events())
            if (event == "devices://changed") ++n;
        return n;
    }

    std::shared_ptr<FakeSecretStore> secrets_ = std::make_shared<FakeSecretStore>();
    std::shared_ptr<fakes::FakeUiDispatcher> page_ = std::make_shared<fakes::FakeUiDispatcher>();
};

enum class When { AfterTheEnd, DuringTheEnd };

// One run per process: set-up starts the process's logging.
void SetupAppTest::run_and_answer_late(When when) {
    auto runtime = std::make_unique<async::Runtime>(2);
    SetupDeps deps = start(*runtime);
    auto state = deps.states->find<AppState>();
    ASSERT_NE(state, nullptr);
    ASSERT_FALSE(state->store->keychain().available());

    // While the program runs: the page hears of the unlock (the pairing card and the welcome ask
    // again).
    secrets_->answer_late(LateAnswer::Unlocked);
    EXPECT_TRUE(state->store->keychain().available());
    EXPECT_TRUE(
        test_support::FakeModelServer::wait_until([&] { return device_changes() == 1; }, 10s));

    lock_again(deps);
    std::thread answering;
    if (when == When::DuringTheEnd) {
        // The user answers while the run ends: before the listener is gone (the work it posts is
        // dropped with the runtime) or after (nothing is posted).
        answering = std::thread([this] {
            std::this_thread::sleep_for(1ms);
            secrets_->answer_late(LateAnswer::Unlocked);
        });
    }
    end_run(std::move(runtime), deps);
    if (answering.joinable()) answering.join();
    if (when == When::AfterTheEnd) {
        secrets_->answer_late(LateAnswer::Unlocked);
        EXPECT_TRUE(state->store->keychain().available());
        EXPECT_EQ(device_changes(), 1u);
    }
}

TEST_F(SetupAppTest, AnUnlockAfterTheEndOfTheRunPostsNothing) {
    run_and_answer_late(When::AfterTheEnd);
}

TEST_F(SetupAppTest, AnUnlockDuringTheEndOfTheRunPostsNothingToAGoneRuntime) {
    run_and_answer_late(When::DuringTheEnd);
}

}  // namespace
}  // namespace yelt::app
