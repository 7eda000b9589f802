// The device key across starts on one data folder while gnome-keyring comes and goes: running
// (unlocked), installed but not running (the bus starts it on demand, with its collection locked),
// and running again. The test runs a session bus of its own, so that the keyring the bus starts
// sees this test's folders. Every start runs in a child process with a fresh D-Bus connection;
// this process never talks to the bus itself.
#include <signal.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "platform/linux/libsecret_store.hpp"
#include "store/sealed_secret.hpp"
#include "store/secrets.hpp"
#include "store/settings_store.hpp"
#include "support/forked.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace yelt::platform_linux {
namespace {

// How long the test waits for a keyring to come, go or take a write: generous, as a loaded
// machine starts programs slowly; a passing run waits a second or two.
constexpr auto kPatience = std::chrono::seconds(60);

// The pid of whoever owns the Secret Service's name; 0 when nobody does.
unsigned service_owner_pid() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 0;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

class KeyringActivationTest : public test_support::TempDirTest {
  protected:
    void SetUp() override {
        // The bus and every keyring it starts take these folders from this process.
        temp_.set_env_dir("XDG_DATA_HOME", "xdg-data");
        temp_.set_env_dir("XDG_RUNTIME_DIR", "xdg-runtime");
        temp_.set_env_dir("HOME", "home");
        // No display: an unlock prompt fails at once instead of waiting for a user.
        temp_.set_env("DISPLAY", std::nullopt);
        temp_.set_env("WAYLAND_DISPLAY", std::nullopt);
        // The bus listens where systemd puts a session's bus, so that a start without the
        // variable can find it there.
        bus_ = test_support::start_session_bus(temp_.path() / "xdg-runtime" / "bus");
        ASSERT_TRUE(bus_->started());
        std::string address = bus_->first_line();
        ASSERT_FALSE(address.empty());
        temp_.set_env("DBUS_SESSION_BUS_ADDRESS", address);
    }
    void TearDown() override {
        const auto ours = keyring_ ? static_cast<unsigned>(keyring_->pid()) : 0u;
        keyring_.reset();
        // A keyring the bus started outlives the bus: whichever one a failed step left owning
        // the name is stopped too.
        if (activated_ == 0 && bus_ && bus_->started())
            activated_ = wait_for_owner([ours](unsigned pid) { return pid != ours; }).value_or(0);
        stop_activated_keyring();
        bus_.reset();
    }

    // Runs `body` in a child process; its exit code.
    static int in_child(const std::function<int()>& body) { return test_support::run_forked(body); }

    // Waits (in a child, with a connection of its own) until the pid owning the service's name
    // satisfies `wanted`; that pid, or nullopt after kPatience.
    std::optional<unsigned> wait_for_owner(const std::function<bool(unsigned)>& wanted) {
        const auto file = temp_.path() / "owner";
        int rc = in_child([&] {
            // One connection for every question (each new one costs the bus a handshake).
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            auto deadline = std::chrono::steady_clock::now() + kPatience;
            unsigned pid = 0;
            while (!wanted(pid = service_owner_pid()) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (bus) g_object_unref(bus);
            if (!wanted(pid)) return 1;
            std::ofstream(file) << pid;
            return 0;
        });
        if (rc != 0) return std::nullopt;
        return static_cast<unsigned>(std::stoul(test_support::read_file(file)));
    }

    // Starts our keyring and waits until it owns the service's name, then until it takes writes
    // (its collection unlocked). Asking before it owns the name would make the bus start a
    // second, locked keyring of its own.
    void start_keyring_and_wait() {
        keyring_ = test_support::start_gnome_keyring();
        ASSERT_TRUE(keyring_->started());
        const auto ours = static_cast<unsigned>(keyring_->pid());
        ASSERT_TRUE(wait_for_owner([ours](unsigned pid) { return pid == ours; }))
            << "the keyring we started never owned the Secret Service's name";
        ASSERT_TRUE(test_support::keyring_takes_writes(kPatience))
            << "our keyring never took a write";
    }

    // How a start finds the session bus.
    enum class Bus : std::uint8_t {
        Variable,    // DBUS_SESSION_BUS_ADDRESS
        RuntimeDir,  // only the socket at $XDG_RUNTIME_DIR/bus
        None,        // neither: no credential store is reachable
    };

    // One start of the program's settings store; writes the device public key (or "none") to
    // `key_file`. With `pair`, a phone is paired afterwards, as a user would.
    int start_program(const std::filesystem::path& key_file, bool pair, Bus bus = Bus::Variable) {
        auto data = temp_.path() / "data";
        auto empty_runtime = temp_.path() / "empty-runtime";
        return in_child([&] {
            if (bus != Bus::Variable) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            if (bus == Bus::None) {
                std::filesystem::create_directories(empty_runtime);
                ::setenv("XDG_RUNTIME_DIR", empty_runtime.c_str(), 1);
            }
            auto store = store::load_store(data, make_libsecret_store(), {.computer_name = "PC"});
            if (!store) return 2;
            auto key = store::device_public_key_b64(**store);
            std::ofstream(key_file) << key.value_or("none");
            if (pair) {
                store::lock_store(**store)->paired.push_back(
                    {.device_id = "p", .name = "Phone", .pubkey_b64 = "k", .paired_at = 1});
                if (!store::save_store_blocking(**store)) return 3;
            }
            return 0;
        });
    }

    // The keyring the bus started is stopped the same way as ours, by its pid; then nobody owns
    // the name, so the next keyring of ours can take it.
    void stop_activated_keyring() {
        if (activated_ == 0) return;
        ::kill(static_cast<pid_t>(activated_), SIGTERM);
        activated_ = 0;
        EXPECT_TRUE(wait_for_owner([](unsigned pid) { return pid == 0; }))
            << "the keyring the bus started did not stop";
    }

    void set_stored_static_secret(std::string_view value) {
        const auto path = temp_.path() / "data" / "yelt-store.json";
        auto text = test_support::read_file(path);
        const std::string marker = "\"static_secret_b64\": \"";
        auto at = text.find(marker);
        ASSERT_NE(at, std::string::npos);
        at += marker.size();
        text.replace(at, text.find('"', at) - at, value);
        std::ofstream(path, std::ios::trunc) << text;
    }

    [[nodiscard]] std::string stored_static_secret() const {
        auto text = test_support::read_file(temp_.path() / "data" / "yelt-store.json");
        const std::string marker = "\"static_secret_b64\": \"";
        auto at = text.find(marker);
        if (at == std::string::npos) return "?";
        at += marker.size();
        return text.substr(at, text.find('"', at) - at);
    }

    std::unique_ptr<test_support::ChildProgram> bus_;
    std::unique_ptr<test_support::ChildProgram> keyring_;
    unsigned activated_ = 0;
};

TEST_F(KeyringActivationTest, ThreeStartsKeepOneDeviceKey) {
    const auto key_file = temp_.path() / "key";

    // 1. The keyring runs: a first run makes the key and keeps it there; a phone pairs.
    ASSERT_NO_FATAL_FAILURE(start_keyring_and_wait());
    ASSERT_EQ(start_program(key_file, true), 0);
    const std::string first_key = test_support::read_file(key_file);
    ASSERT_EQ(first_key.size(), 44u) << first_key;
    EXPECT_EQ(stored_static_secret(), "");

    // 2. The keyring is installed but not running: the bus starts it, locked. No key this run,
    //    and no new one in the file.
    keyring_.reset();
    ASSERT_TRUE(wait_for_owner([](unsigned pid) { return pid == 0; }));
    ASSERT_EQ(start_program(key_file, false), 0);
    EXPECT_EQ(test_support::read_file(key_file), "none");
    EXPECT_EQ(stored_static_secret(), "");
    auto activated = wait_for_owner([](unsigned pid) { return pid != 0; });
    ASSERT_TRUE(activated) << "the bus did not start the keyring";
    activated_ = *activated;
    stop_activated_keyring();

    // 3. The keyring runs again: the same key.
    ASSERT_NO_FATAL_FAILURE(start_keyring_and_wait());
    ASSERT_EQ(start_program(key_file, false), 0);
    EXPECT_EQ(test_support::read_file(key_file), first_key);
    EXPECT_EQ(stored_static_secret(), "");
}

// Started without the variable, the program finds the bus at $XDG_RUNTIME_DIR/bus as every GLib
// program does; with no bus at all it makes no key of its own, and the keyring's key is back at
// the next start.
TEST_F(KeyringActivationTest, TheBusInTheRuntimeFolderIsFoundAndNoSecondKeyIsMade) {
    const auto key_file = temp_.path() / "key";
    ASSERT_NO_FATAL_FAILURE(start_keyring_and_wait());
    ASSERT_EQ(start_program(key_file, false, Bus::RuntimeDir), 0);
    const std::string first_key = test_support::read_file(key_file);
    ASSERT_EQ(first_key.size(), 44u) << first_key;
    EXPECT_EQ(stored_static_secret(), "");

    ASSERT_EQ(start_program(key_file, false, Bus::None), 0);
    EXPECT_EQ(test_support::read_file(key_file), "none");
    EXPECT_EQ(stored_static_secret(), "");

    ASSERT_EQ(start_program(key_file, false, Bus::RuntimeDir), 0);
    EXPECT_EQ(test_support::read_file(key_file), first_key);
}

// A sealed key left in the file from a time the keyring failed is not the device's key once the
// keyring holds one: it is cleared, and a start with the keyring locked has no key rather than it.
TEST_F(KeyringActivationTest, AStaleSealedKeyIsClearedAndNeverComesBack) {
    const auto key_file = temp_.path() / "key";
    ASSERT_NO_FATAL_FAILURE(start_keyring_and_wait());
    ASSERT_EQ(start_program(key_file, true), 0);
    const std::string first_key = test_support::read_file(key_file);
    ASSERT_EQ(first_key.size(), 44u) << first_key;

    const std::string stale =
        store::fallback_encrypt({.computer_name = "PC"}, base64::encode(std::string(32, 'x')));
    ASSERT_NO_FATAL_FAILURE(set_stored_static_secret(stale));
    ASSERT_EQ(start_program(key_file, false), 0);
    EXPECT_EQ(test_support::read_file(key_file), first_key);
    EXPECT_EQ(stored_static_secret(), "");

    // The keyring is installed but not running: the bus starts it, locked.
    keyring_.reset();
    ASSERT_TRUE(wait_for_owner([](unsigned pid) { return pid == 0; }));
    ASSERT_EQ(start_program(key_file, false), 0);
    EXPECT_EQ(test_support::read_file(key_file), "none");
    EXPECT_EQ(stored_static_secret(), "");
    auto activated = wait_for_owner([](unsigned pid) { return pid != 0; });
    ASSERT_TRUE(activated) << "the bus did not start the keyring";
    activated_ = *activated;
    stop_activated_keyring();
}

}  // namespace
}  // namespace yelt::platform_linux
