// Runs against a real Secret Service: gnome-keyring on the private session bus that every test of
// this program gets, unlocked with a test password.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "fakes/fake_secret_store.hpp"
#include "platform/linux/libsecret_store.hpp"
#include "store/secrets.hpp"
#include "store/settings_store.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace yelt::platform_linux {
namespace {

// Whether anyone owns the Secret Service's name now (asking the bus starts nothing).
bool secret_service_owned() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const bool owned = test_support::secret_service_owned(bus);
    g_object_unref(bus);
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return owned;
}

class KeyringTest : public test_support::TempDirTest {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
        ASSERT_TRUE(keyring_->started());
        // The bus can start a keyring on demand: asking the service before ours owns its name
        // would start a second, locked one. So wait for the name first, asking nothing of it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!secret_service_owned())
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the keyring never started";
        // Ready once the service answers (its collection is unlocked).
        for (;;) {
            auto written = secrets_->write("com.yelt.desktop", "probe", "x");
            if (written) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << written.error().message;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(secrets_->remove("com.yelt.desktop", "probe"));
    }

    // gnome-keyring-daemon in the foreground, so it is ours to stop.
    std::unique_ptr<test_support::ChildProgram> keyring_ = test_support::start_gnome_keyring();
    std::shared_ptr<platform::SecretStore> secrets_ = make_libsecret_store();
};

TEST_F(KeyringTest, EntriesAreWrittenReadAndRemoved) {
    auto missing = secrets_->read("com.yelt.desktop", "provider_api_key");
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(secrets_->write("com.yelt.desktop", "provider_api_key", "sk-1"));
    ASSERT_TRUE(secrets_->write("com.yelt.desktop", "provider_api_key", "sk-2"));
    ASSERT_TRUE(secrets_->write("other.service", "provider_api_key", "elsewhere"));
    EXPECT_EQ(secrets_->read("com.yelt.desktop", "provider_api_key").value(), "sk-2");
    EXPECT_EQ(secrets_->read("other.service", "provider_api_key").value(), "elsewhere");
    EXPECT_EQ(secrets_->remove("com.yelt.desktop", "provider_api_key"), true);
    EXPECT_EQ(secrets_->remove("com.yelt.desktop", "provider_api_key"), false);
    EXPECT_FALSE(secrets_->read("com.yelt.desktop", "provider_api_key").value());
}

TEST_F(KeyringTest, TheStoreKeepsItsSecretsInTheKeyringNotTheFile) {
    auto data = temp_.path() / "data";
    std::filesystem::create_directories(data);
    {
        std::ofstream(data / "yelt-store.json") << R"({"device_id":"a","device_name":"b",
            "provider":{"provider":"openai_compat","ollama_base_url":"u","ollama_model":"m",
            "openai_base_url":"o","openai_model":"g","openai_api_key":"sk-plain"}})";
    }
    platform::HostIdentity host{.computer_name = "PC"};
    auto store = store::load_store(data, secrets_, host);
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE((*store)->keychain().available());
    auto text = test_support::read_file(data / "yelt-store.json");
    EXPECT_NE(text.find("\"static_secret_b64\": \"\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"openai_api_key\": \"\""), std::string::npos) << text;
    EXPECT_EQ(secrets_->read("com.yelt.desktop", "provider_api_key").value(), "sk-plain");
    auto secret = secrets_->read("com.yelt.desktop", "device_static_secret");
    ASSERT_TRUE(secret && *secret);
    EXPECT_EQ((*secret)->size(), 44u);
    EXPECT_EQ(store::provider_snapshot(**store).api_key.view(), "sk-plain");

    // A restart finds the same identity key in the keyring.
    auto key = store::device_public_key_b64(**store);
    auto again = store::load_store(data, secrets_, host);
    ASSERT_TRUE(again);
    EXPECT_EQ(store::device_public_key_b64(**again), key);
}

// How long after another program began to unlock the login collection a store that had found it
// locked heard of it; nullopt when it did not within 20 s. The store runs in a child process, so
// that this one keeps no connection to the bus and can unlock from outside.
std::optional<std::chrono::milliseconds> unlock_heard_after(const std::filesystem::path& scratch) {
    using std::chrono::steady_clock;
    const auto ready = scratch / "ready";
    const auto heard = scratch / "heard";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        auto secrets = make_libsecret_store(std::chrono::seconds(5));
        std::atomic<bool> unlocked{false};
        secrets->on_late_answer([&unlocked](platform::SecretStore::LateAnswer answer) {
            if (answer == platform::SecretStore::LateAnswer::Unlocked) unlocked.store(true);
        });
        auto found = secrets->read("com.yelt.desktop", "device_static_secret");
        if (found || found.error().kind != platform::SecretStoreError::Kind::Locked) ::_exit(2);
        std::ofstream(ready) << "locked";
        const auto deadline = steady_clock::now() + std::chrono::seconds(20);
        while (!unlocked.load() && steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!unlocked.load()) ::_exit(3);
        // The monotonic clock is the machine's: the parent compares it with its own.
        std::ofstream(heard) << std::chrono::duration_cast<std::chrono::milliseconds>(
                                    steady_clock::now().time_since_epoch())
                                    .count();
        if (!secrets->check_unlocked()) ::_exit(4);
        secrets->on_late_answer({});
        ::_exit(0);
    }
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(ready) && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto unlocking = steady_clock::now();
    const bool unlocked =
        std::filesystem::exists(ready) && test_support::unlock_login_from_outside();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    EXPECT_TRUE(unlocked) << "the store never found the collection locked, or the unlock failed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (!unlocked || !std::filesystem::exists(heard)) return std::nullopt;
    const std::chrono::milliseconds at(std::stoll(test_support::read_file(heard)));
    return at - std::chrono::duration_cast<std::chrono::milliseconds>(unlocking.time_since_epoch());
}

// Another program unlocks the login collection after the store found it locked: the store hears
// of it within 3 s, however the keyring announces it. gnome-keyring announces the unlock of a
// collection locked by a Lock call with the collection's PropertiesChanged, and that of one locked
// since the keyring started only with the service's CollectionChanged.
TEST(KeyringAnnouncementTest, AnUnlockFromAnotherProgramIsHeardHoweverItIsAnnounced) {
    test_support::TempDir temp;
    const auto patience = std::chrono::seconds(30);
    auto heard_within_3s = [&](const char* name) {
        const auto scratch = temp.path() / name;
        std::filesystem::create_directories(scratch);
        const auto after = unlock_heard_after(scratch);
        ASSERT_TRUE(after.has_value()) << "the unlock was not heard";
        EXPECT_LT(*after, std::chrono::seconds(3));
        std::printf("%s: the unlock was heard %lld ms after it began\n", name,
                    static_cast<long long>(after->count()));
    };
    // A keyring that unlocks the login collection with the password makes it.
    auto keyring = test_support::start_gnome_keyring(true);
    ASSERT_TRUE(keyring->started());
    ASSERT_TRUE(test_support::keyring_takes_writes(patience));
    ASSERT_TRUE(test_support::lock_login_from_outside());
    heard_within_3s("locked by a call");

    keyring.reset();
    ASSERT_TRUE(test_support::wait_for_keyring_name(false, patience));
    keyring = test_support::start_gnome_keyring(false);
    ASSERT_TRUE(keyring->started());
    ASSERT_TRUE(test_support::wait_for_keyring_name(true, patience));
    heard_within_3s("locked since the keyring started");
}

}  // namespace
}  // namespace yelt::platform_linux
