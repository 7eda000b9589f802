// The program itself with a real gnome-keyring whose login collection is locked and whose unlock
// prompt (a real gcr-prompter dialog on this test's display) nobody answers: the program starts
// its link server in time without a device key, says why in its log, leaves the keyring running,
// and uses the same key again at the next start with the keyring unlocked. A prompt answered only
// after the program went on without it is used at once: the device key and the API key of the
// first run serve from then on; a prompt dismissed leaves a task error that names the locked
// keyring. A start whose keyring holds nothing of the program's yet (a first run, or a later start
// after a first run that ended first) makes its key once the keyring is unlocked, however the
// keyring announces it, and the keyring never holds a second device key. The device key is seen
// as a phone sees it: the WELCOME of a link handshake with a phone paired in the settings file.
//
// The test runs a session bus of its own, started here so that the services it starts on demand
// (the prompter) get this test's display and folders. Every question to the keyring is asked from
// a child process, so that this process holds no connection to it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/data_folder.hpp"
#include "app/setup_app.hpp"
#include "app/test_program.hpp"
#include "app/window_shots.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "platform/linux/libsecret_store.hpp"
#include "platform/linux/x11_capture.hpp"
#include "store/history_log.hpp"
#include "store/keychain.hpp"
#include "store/secrets.hpp"
#include "support/fake_model_server.hpp"
#include "support/fake_phone.hpp"
#include "support/keyring.hpp"
#include "support/qr_reader.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

using namespace std::chrono_literals;
using test::all_logs;
using test::processes_with;
using test::Program;
using test::shell_output;
using test_support::FakePhone;
using test_support::PhoneKeyPair;

constexpr const char* kNoKeyThisRun = "no device static secret this run";
constexpr const char* kInsideLaptop = "YELT_TEST_INSIDE_LAPTOP_SCREEN";
constexpr const char* kPairingPassword = "pair-1234";
// Waits for things this test set going: generous, as a loaded machine starts programs slowly.
constexpr auto kPatience = 60s;

bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The link server's port from the log's "listening" line; none until it is there.
std::optional<std::uint16_t> listening_port(const std::string& logs) {
    const std::string marker = "link server listening on 0.0.0.0:";
    auto at = logs.find(marker);
    if (at == std::string::npos) return std::nullopt;
    at += marker.size();
    auto end = logs.find_first_not_of("0123456789", at);
    if (end == at) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(logs.substr(at, end - at)));
}

// The time of the first log line holding `text`.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> logged_at(const std::string& logs,
                                                                          std::string_view text) {
    auto at = logs.find(text);
    if (at == std::string::npos) return std::nullopt;
    auto line = logs.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    long second = 0, micros = 0;
    if (std::sscanf(logs.c_str() + line, "%d-%d-%dT%d:%d:%ld.%ldZ", &year, &month, &day, &hour,
                    &minute, &second, &micros) != 7)
        return std::nullopt;
    const std::chrono::sys_days date{std::chrono::year(year) / month / day};
    return date + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) + std::chrono::microseconds(micros);
}

// How long after the line holding `first` the line holding `then` was logged.
std::optional<std::chrono::milliseconds> logged_after(const std::string& logs,
                                                      std::string_view first,
                                                      std::string_view then) {
    auto a = logged_at(logs, first);
    auto b = logged_at(logs, then);
    if (!a || !b) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*b - *a);
}

// The value of a string member in a JSON text (the WELCOME's keys hold no escapes).
std::string json_string(const std::string& text, const std::string& name) {
    const std::string marker = "\"" + name + "\":\"";
    auto at = text.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return text.substr(at, text.find('"', at) - at);
}

class LockedKeyringTest : public test_support::TempDirTest {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr);
        // The keyring, the prompter and the program take these folders from this process.
        temp_.set_env_dir("HOME", "home");
        temp_.set_env_dir("XDG_DATA_HOME", "xdg-data");
        temp_.set_env_dir("XDG_CONFIG_HOME", "xdg-config");
        temp_.set_env_dir("XDG_CACHE_HOME", "xdg-cache");
        temp_.set_env_dir("XDG_RUNTIME_DIR", "xdg-runtime");
        bus_ = test_support::start_session_bus(temp_.path() / "xdg-runtime" / "bus");
        ASSERT_TRUE(bus_->started());
        bus_address_ = bus_->first_line();
        ASSERT_FALSE(bus_address_.empty());
        temp_.set_env("DBUS_SESSION_BUS_ADDRESS", bus_address_);
        auto data = resolve_data_folder();
        ASSERT_TRUE(data.has_value());
        data_ = *data;
    }

    void TearDown() override {
        program_.reset();
        keyring_.reset();
        // Whatever the bus started on demand (the prompter) outlives the bus: each is stopped by
        // its pid, and so is anything else this session's bus address is in.
        for (pid_t pid : processes_with("DBUS_SESSION_BUS_ADDRESS=" + bus_address_))
            if (!bus_ || pid != bus_->pid()) ::kill(pid, SIGTERM);
        bus_.reset();
        wait_until(
            [this] { return processes_with("DBUS_SESSION_BUS_ADDRESS=" + bus_address_).empty(); },
            10s);
        for (pid_t pid : processes_with("DBUS_SESSION_BUS_ADDRESS=" + bus_address_))
            ::kill(pid, SIGKILL);
    }

    // Whether the Secret Service's name has an owner, asked from a child process.
    [[nodiscard]] bool service_owned() const {
        const std::string command =
            "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
            "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
            "string:org.freedesktop.secrets 2>/dev/null";
        return shell_output(command).find("boolean true") != std::string::npos;
    }

    // gnome-keyring in the foreground on this test's bus, unlocked with the password when
    // `unlock`, else with its login collection locked; waits until it owns the service's name
    // (asking before that would make the bus start a keyring of its own).
    void start_keyring(bool unlock) {
        keyring_ = test_support::start_gnome_keyring(unlock);
        ASSERT_TRUE(keyring_->started());
        ASSERT_TRUE(wait_until([this] { return service_owned(); }, kPatience))
            << "the keyring never owned the Secret Service's name";
        if (!unlock) return;
        ASSERT_TRUE(test_support::keyring_takes_writes(kPatience))
            << "the keyring never took a write";
    }

    void stop_keyring() {
        keyring_.reset();
        ASSERT_TRUE(wait_until([this] { return !service_owned(); }, kPatience));
    }

    // Starts the program; the link server's port once the log says it listens, within `limit`
    // of the start.
    std::optional<std::uint16_t> start_program(std::chrono::steady_clock::duration limit) {
        std::filesystem::remove_all(data_ / "logs");
        program_ = std::make_unique<Program>(temp_.path() / "stderr");
        EXPECT_TRUE(program_->spawned());
        std::optional<std::uint16_t> port;
        wait_until([&] { return (port = listening_port(logs())).has_value(); }, limit);
        return port;
    }

    [[nodiscard]] std::string logs() const { return all_logs(data_ / "logs"); }

    // The WELCOME's device key, as the paired phone reads it.
    std::string welcome_key(std::uint16_t port) {
        FakePhone phone(port, phone_key_);
        auto connected = phone.connect();
        if (!connected) return "connect: " + connected.error();
        if (auto sent = phone.send_text(phone.hello_json({.device_id = "phone-1"})); !sent)
            return "send: " + sent.error();
        auto answer = phone.read_text();
        if (!answer) return "read: " + answer.error();
        if (json_string(*answer, "type") != "WELCOME") return "answer: " + *answer;
        return json_string(*answer, "device_pubkey");
    }

    // Whether a handshake of the paired phone proves the program holds the secret of `key`: the
    // WELCOME's auth tag matches only with it.
    std::string handshake_with(std::uint16_t port, const std::string& key) {
        FakePhone phone(port, phone_key_);
        if (auto connected = phone.connect(); !connected) return "connect: " + connected.error();
        auto welcome = phone.handshake({.device_id = "phone-1"}, key);
        return welcome ? "welcome" : welcome.error();
    }

    // A settings file whose only phone is the test's: the program writes the rest at its start.
    // With `provider_json`, the provider settings too.
    void write_settings_with_paired_phone(const std::string& provider_json = {}) {
        std::filesystem::create_directories(data_);
        std::ofstream(data_ / "yelt-store.json")
            << R"({"device_id":"pc-test","device_name":"Test PC",)" << provider_json
            << R"("paired":[{"device_id":"phone-1",)"
            << R"("name":"Phone","pubkey_b64":")" << phone_key_.public_b64()
            << R"(","paired_at":1}]})";
    }

    // The settings file with the test's phone paired, and the keyring unlocked: the program makes
    // its device key and keeps it in the keyring, not the file. The key, as the phone reads it
    // (and proves it), once the program has ended.
    std::string key_kept_in_unlocked_keyring() {
        EXPECT_NO_FATAL_FAILURE(write_settings_with_paired_phone());
        EXPECT_NO_FATAL_FAILURE(start_keyring(true));
        auto port = start_program(kPatience);
        EXPECT_TRUE(port) << logs() << test_support::read_file(temp_.path() / "stderr");
        if (!port) return {};
        const std::string key = welcome_key(*port);
        EXPECT_EQ(handshake_with(*port, key), "welcome");
        program_.reset();
        EXPECT_EQ(stored_static_secret(), "") << "the key is kept in the keyring, not the file";
        return key;
    }

    // Waits until a handshake of the paired phone is welcomed under `key`, and checks that it was
    // within `limit` of `since`, when `what`.
    void expect_welcomed_within(std::uint16_t port, const std::string& key,
                                std::chrono::steady_clock::time_point since,
                                std::chrono::milliseconds limit, const char* what) {
        std::string welcomed;
        wait_until([&] { return (welcomed = handshake_with(port, key)) == "welcome"; }, kPatience);
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - since);
        EXPECT_EQ(welcomed, "welcome") << logs();
        EXPECT_LT(after, limit);
        std::printf("the paired phone was welcomed %lld ms after %s\n",
                    static_cast<long long>(after.count()), what);
    }

    // A start with the keyring locked: the program's look-up finds its locked key and asks to
    // unlock, the prompt shows and nobody answers it. The start waits out the store's limit once,
    // then runs without a device key and says why; the keyring still runs with its prompt up for
    // the user, and so after the program has gone.
    void start_without_key() {
        const pid_t keyring_pid = keyring_->pid();
        const auto started = std::chrono::steady_clock::now();
        auto port = start_program(kPatience);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(port) << logs() << test_support::read_file(temp_.path() / "stderr");
        // Timed from the program's start line: before it, a loaded machine spends seconds on
        // starting GTK and the web view under the sanitizers, which is not what this bounds.
        const auto log_text = logs();
        const auto since_start = logged_after(log_text, kStartingMessage, "link server listening");
        const auto store_answered =
            logged_after(log_text, kStartingMessage, store::kKeyAwaitsKeyring);
        ASSERT_TRUE(since_start && store_answered) << log_text;
        EXPECT_LT(*since_start, 25s);
        EXPECT_LT(*store_answered, 22s)
            << "the credential store's limit is 20 s, plus 2 s of grace";
        std::printf(
            "the link server listened %lld ms after the start line (%lld ms after the "
            "program was started)\n",
            static_cast<long long>(since_start->count()), static_cast<long long>(took.count()));
        EXPECT_TRUE(prompt_shown()) << "the keyring's unlock prompt did not show";
        EXPECT_NE(log_text.find("the Secret Service did not answer in time"), std::string::npos)
            << log_text;
        // The phone is told no: no other key is offered in the keyring's place.
        const auto refused = welcome_key(*port);
        EXPECT_NE(refused.size(), 44u) << refused;
        EXPECT_TRUE(keyring_->running());
        EXPECT_TRUE(prompt_shown());
        program_.reset();
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(keyring_->running()) << "the keyring daemon ended";
        EXPECT_EQ(service_owner(), keyring_pid);
        EXPECT_EQ(stored_static_secret(), "") << "a key was made in the keyring's place";
    }

    // Locks the login collection as a screen lock does; checks that a search the way the
    // program looks its key up now finds it among the locked items, so that the look-up prompts.
    void lock_login_collection() {
        const std::string call =
            "gdbus call --session --dest org.freedesktop.secrets --object-path "
            "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.";
        auto locked =
            shell_output(call + "Lock \"['/org/freedesktop/secrets/collection/login']\" 2>&1");
        ASSERT_NE(locked.find("collection/login"), std::string::npos) << locked;
        auto found = shell_output(call +
                                  "SearchItems \"{'service': 'com.yelt.desktop', 'account': "
                                  "'device_static_secret', 'xdg:schema': "
                                  "'com.yelt.desktop.Secret'}\" 2>&1");
        ASSERT_NE(found.find("(@ao [], [objectpath '/org/freedesktop/secrets/collection/login/"),
                  std::string::npos)
            << found;
    }

    // The pid owning the Secret Service's name; 0 when nobody does.
    [[nodiscard]] static pid_t service_owner() {
        auto out = shell_output(
            "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets "
            "2>/dev/null");
        auto at = out.find("uint32 ");
        return at == std::string::npos ? 0 : std::stoi(out.substr(at + 7));
    }

    [[nodiscard]] std::string stored_static_secret() const {
        return json_string(test_support::read_file(data_ / "yelt-store.json"), "static_secret_b64");
    }

    // The unlock prompt's dialog on this test's display.
    [[nodiscard]] static bool prompt_shown() {
        return !shell_output("xdotool search --onlyvisible --class gcr-prompter 2>/dev/null")
                    .empty();
    }

    // Answers the unlock prompt as a user does, with its keyboard: the password and Return, or
    // Escape to dismiss it. True once the dialog has gone.
    [[nodiscard]] static bool answer_prompt(bool with_password) {
        auto id = shell_output("xdotool search --onlyvisible --class gcr-prompter 2>/dev/null");
        id = id.substr(0, id.find('\n'));
        if (id.empty()) return false;
        // xdotool's type takes every word after it as text: the key goes in a command of its own.
        const std::string keys = with_password ? std::string("xdotool type --delay 30 '") +
                                                     test_support::kKeyringPassword +
                                                     "' && xdotool key Return"
                                               : std::string("xdotool key Escape");
        // The dialog may hold the keyboard already; activating it only makes sure.
        (void)test::run_ok("timeout 10 xdotool windowactivate --sync " + id);
        if (!test::run_ok(keys)) return false;
        return wait_until([] { return !prompt_shown(); }, kPatience);
    }

    // Starts the program with the login collection locked; once the store's limit has run out
    // (the log says the program goes on without its device key) and no earlier than `after` from
    // the start, answers the prompt. The link server's port, and in `answered` when the answer was
    // given.
    std::optional<std::uint16_t> start_and_answer_late(
        bool with_password, std::chrono::steady_clock::duration after,
        std::chrono::steady_clock::time_point* answered) {
        const auto started = std::chrono::steady_clock::now();
        auto port = start_program(kPatience);
        if (!port) return std::nullopt;
        EXPECT_TRUE(wait_until(
            [this] { return logs().find(store::kKeyAwaitsKeyring) != std::string::npos; },
            kPatience))
            << logs();
        EXPECT_TRUE(prompt_shown()) << "the keyring's unlock prompt did not show";
        std::this_thread::sleep_until(started + after);
        EXPECT_TRUE(prompt_shown()) << "the unlock prompt went before it was answered";
        *answered = std::chrono::steady_clock::now();
        EXPECT_TRUE(answer_prompt(with_password));
        return port;
    }

    // Types a task into the program's window until it has begun (`begun` holds).
    void type_task(const std::string& instruction, const std::function<bool()>& begun) {
        auto id = test::wait_for_window();
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(test::type_task(test::geometry(id), instruction, begun))
            << logs() << test_support::read_file(temp_.path() / "stderr");
    }

    [[nodiscard]] std::vector<store::HistoryEntry> history() const {
        store::HistoryLog log(data_ / store::kHistoryFileName);
        return store::list_history(log, 10);
    }

    // Locks the login collection, which holds nothing of the program's, as a screen lock does.
    void lock_empty_login_collection() {
        auto locked = shell_output(
            "gdbus call --session --dest org.freedesktop.secrets --object-path "
            "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
            "\"['/org/freedesktop/secrets/collection/login']\" 2>&1");
        ASSERT_NE(locked.find("collection/login"), std::string::npos) << locked;
        ASSERT_EQ(device_key_in_keyring(), "");
    }

    // The program's device key as the keyring holds it (empty: none), read from a child process.
    [[nodiscard]] std::string device_key_in_keyring() const {
        return test_support::keyring_entry(std::string(store::kStaticSecretAccount),
                                           temp_.path() / "entry");
    }

    // The pairing code offers this PC's LAN addresses; where the test runs in a network namespace
    // of its own, whose only interface is loopback, a default route through loopback gives the
    // code 127.0.0.1 (the phone dials that anyway).
    static void route_default_through_loopback() {
        if (std::getenv("YELT_TEST_NETNS") == nullptr) return;
        (void)test::run_ok("ip route replace default dev lo");
    }

    // Sets the pairing password in the window's settings drawer, as a user does: the drawer's
    // pairing card then asks for the pairing code. (The keyring's prompt holds the pointer and the
    // keyboard while it is open: it must have been answered.) The window's geometry.
    test::Geometry set_pairing_password_in_window() {
        const auto id = test::wait_for_window();
        EXPECT_FALSE(id.empty());
        if (id.empty()) return {};
        EXPECT_TRUE(test::run_ok("xdotool windowmove --sync " + id + " 0 0"));
        EXPECT_TRUE(test::run_ok("timeout 10 xdotool windowactivate --sync " + id));
        auto g = test::geometry(id);
        // The page must be there before its drawer can open.
        EXPECT_TRUE(test::shoot_when_still(g, g.height, temp_.path() / "loaded.png"));
        const auto click = [&](int x, int y) { EXPECT_TRUE(test::click_at(g.x + x, g.y + y)); };
        click(26, 26);  // the drawer's button
        EXPECT_TRUE(test::shoot_when_still(g, g.height, temp_.path() / "drawer.png"));
        // The pairing card's gate: the new password, its confirmation, the button.
        click(165, 322);
        EXPECT_TRUE(test::run_ok(std::string("xdotool type --delay 30 ") + kPairingPassword));
        click(165, 370);
        EXPECT_TRUE(test::run_ok(std::string("xdotool type --delay 30 ") + kPairingPassword +
                                 " && xdotool key Return"));
        // Off the card, so that no hover shows in the shots.
        EXPECT_TRUE(test::pointer_to(g.x + 170, g.y + 40));
        return g;
    }

    // The text of the QR code the window shows; empty while it shows none.
    [[nodiscard]] std::string qr_in_window(const test::Geometry& g) const {
        const auto file = temp_.path() / "qr.png";
        if (!test::run_ok("timeout 20 import -window root -crop " + test::region(g) + " +repage '" +
                          file.string() + "'"))
            return {};
        return shell_output(std::string("zbarimg --quiet --raw ") + test_support::kZbarQrOnly +
                            " '" + file.string() + "' 2>/dev/null");
    }

    // A keyring whose login collection (made with the password by a keyring that unlocked it) has
    // been locked since the keyring started, as after a login that did not unlock it.
    void start_keyring_locked_since_its_start() {
        ASSERT_NO_FATAL_FAILURE(start_keyring(true));
        ASSERT_NO_FATAL_FAILURE(stop_keyring());
        ASSERT_NO_FATAL_FAILURE(start_keyring(false));
    }

    // How many items the keyring holds for the program's device key, locked or not.
    [[nodiscard]] static int device_key_items() {
        const auto found = shell_output(
            "gdbus call --session --dest org.freedesktop.secrets --object-path "
            "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.SearchItems "
            "\"{'service': 'com.yelt.desktop', 'account': 'device_static_secret'}\" 2>&1");
        int items = 0;
        for (auto at = found.find("/org/freedesktop/secrets/collection/"); at != std::string::npos;
             at = found.find("/org/freedesktop/secrets/collection/", at + 1))
            ++items;
        return items;
    }

    // How the keyring of a start that cannot read it is locked, and what the start is.
    struct LockedStart {
        std::string name;  // the shots' names
        // The prompt is dismissed and the pairing password set before the unlock, and the card
        // shot before and after it; else the password is set after.
        bool card_first = true;
        // The login collection has been locked since the keyring started; else it was unlocked
        // and then locked by a call.
        bool locked_since_start = false;
        // A first run ends (its prompt dismissed) before the keyring answers, and the start
        // observed is the next one.
        bool after_ended_first_run = false;
        std::function<bool()> unlock;
    };

    // A start on a locked login collection that holds nothing of the program's, and whose settings
    // file holds no device key: set-up offers the keyring's unlock prompt and goes on without
    // waiting. The collection is unlocked no earlier than 20 s after the start; the key is made
    // and the pairing card shows its code within 3 s, with no user action, and a new phone pairs
    // with its token. Then a restart uses the same key, the keyring's one item. The device key.
    std::string locked_start_until_paired(const LockedStart& start) {
        if (start.locked_since_start) {
            EXPECT_NO_FATAL_FAILURE(start_keyring_locked_since_its_start());
        } else {
            EXPECT_NO_FATAL_FAILURE(start_keyring(true));
            EXPECT_NO_FATAL_FAILURE(lock_empty_login_collection());
        }
        route_default_through_loopback();
        if (start.after_ended_first_run) {
            EXPECT_TRUE(start_program(kPatience)) << logs();
            EXPECT_TRUE(wait_until([] { return prompt_shown(); }, kPatience))
                << "the keyring's unlock prompt was not offered";
            EXPECT_TRUE(answer_prompt(false));
            EXPECT_TRUE(wait_until(
                [this] { return logs().find(store::kKeychainPromptDeclined) != std::string::npos; },
                kPatience))
                << logs();
            program_.reset();
            EXPECT_TRUE(std::filesystem::exists(data_ / "yelt-store.json"));
            EXPECT_EQ(stored_static_secret(), "");
            EXPECT_EQ(device_key_in_keyring(), "");
        }
        const auto started = std::chrono::steady_clock::now();
        auto port = start_program(kPatience);
        EXPECT_TRUE(port) << logs() << test_support::read_file(temp_.path() / "stderr");
        if (!port) return {};
        EXPECT_TRUE(wait_until(
            [this] { return logs().find(store::kKeyAwaitsKeyring) != std::string::npos; },
            kPatience))
            << logs();
        EXPECT_TRUE(wait_until([] { return prompt_shown(); }, kPatience))
            << "the keyring's unlock prompt was not offered";
        const auto log_text = logs();
        if (auto listening = logged_after(log_text, kStartingMessage, "link server listening"))
            std::printf("the link server listened %lld ms after the start line\n",
                        static_cast<long long>(listening->count()));
        EXPECT_EQ(log_text.find(kNoKeyThisRun), std::string::npos) << log_text;

        test::Geometry g;
        if (start.card_first) {
            EXPECT_TRUE(answer_prompt(false));
            EXPECT_TRUE(wait_until(
                [this] { return logs().find(store::kKeychainPromptDeclined) != std::string::npos; },
                kPatience))
                << logs();
            g = set_pairing_password_in_window();
            // The card tries for the code and says why there is none.
            EXPECT_TRUE(
                test::shoot_when_still(g, g.height, test::shot_file(start.name + "-locked")));
            EXPECT_EQ(qr_in_window(g), "");
        }
        EXPECT_EQ(device_key_in_keyring(), "");

        std::this_thread::sleep_until(started + 20s);
        const auto unlocked_at = std::chrono::system_clock::now();
        const auto unlocking = std::chrono::steady_clock::now();
        EXPECT_TRUE(start.unlock());
        std::string payload;
        std::chrono::milliseconds qr_after{};
        if (start.card_first) {
            const auto shown = qr_shown_at(g, &payload);
            EXPECT_TRUE(shown) << "the card showed no pairing code";
            if (shown)
                qr_after =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*shown - unlocking);
            EXPECT_LT(qr_after, 3s) << "the card showed the pairing code too late";
        }
        EXPECT_TRUE(
            wait_until([this] { return logs().find(store::kKeyMadeOnUnlock) != std::string::npos; },
                       kPatience))
            << logs();
        if (auto made = logged_at(logs(), store::kKeyMadeOnUnlock)) {
            const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                *made - std::chrono::time_point_cast<std::chrono::microseconds>(unlocked_at));
            EXPECT_LT(after, 3s);
            std::printf("the device key was made %lld ms after the unlock began\n",
                        static_cast<long long>(after.count()));
        }
        if (!start.card_first) {
            g = set_pairing_password_in_window();
            EXPECT_TRUE(wait_until([&] { return !(payload = qr_in_window(g)).empty(); }, kPatience))
                << "the card showed no pairing code";
            qr_after = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - unlocking);
        }
        std::printf("the card showed the pairing code %lld ms after the unlock began\n",
                    static_cast<long long>(qr_after.count()));
        EXPECT_TRUE(test::shoot_when_still(g, g.height, test::shot_file(start.name + "-unlocked")));

        // The code's key is the one the keyring now holds, and a new phone pairs with its token.
        const auto key = json_string(payload, "pk");
        EXPECT_EQ(key.size(), 44u) << payload;
        const auto stored = device_key_in_keyring();
        auto secret = base64::decode(stored);
        EXPECT_TRUE(secret && secret->size() == 32) << stored;
        if (secret && secret->size() == 32) {
            auto public_key = crypto::x25519_public_key(*secret);
            EXPECT_TRUE(public_key && base64::encode(*public_key) == key);
        }
        EXPECT_EQ(stored_static_secret(), "") << "the key went to the file, not the keyring";
        EXPECT_EQ(pair_with_code_in_window(g, *port), key);
        program_.reset();

        // A restart, the keyring unlocked: the same key, and the phone is paired.
        port = start_program(kPatience);
        EXPECT_TRUE(port) << logs();
        if (port) {
            EXPECT_EQ(welcome_key(*port), key);
        }
        program_.reset();
        EXPECT_EQ(device_key_items(), 1);
        return key;
    }

    // When the window first showed a QR code, within kPatience, and the code's text in `payload`.
    // Timed by frames the test takes itself, a capture costing milliseconds where a screenshot
    // program on a loaded machine takes a second: each frame that differs from the one before is
    // decoded, and the code is seen no later than the frame that first holds it.
    std::optional<std::chrono::steady_clock::time_point> qr_shown_at(const test::Geometry& g,
                                                                     std::string* payload) const {
        auto capture = platform_linux::make_x11_capture();
        const auto file = temp_.path() / "frame.ppm";
        std::string last;
        std::optional<std::chrono::steady_clock::time_point> seen;
        wait_until(
            [&] {
                const auto taken = std::chrono::steady_clock::now();
                std::string region;
                auto captured = capture->capture_primary(
                    [&](const platform::FrameView& frame) { region = window_ppm(frame, g); });
                if (!captured || region.empty() || region == last) return false;
                last = region;
                std::ofstream(file, std::ios::binary) << region;
                *payload =
                    shell_output(std::string("zbarimg --quiet --raw ") + test_support::kZbarQrOnly +
                                 " '" + file.string() + "' 2>/dev/null");
                if (payload->empty()) return false;
                seen = taken;
                return true;
            },
            kPatience);
        return seen;
    }

    // The window's part of a captured frame (what of it lies on the screen), as a PPM image.
    static std::string window_ppm(const platform::FrameView& frame, const test::Geometry& g) {
        const int left = std::max(g.x, 0);
        const int top = std::max(g.y, 0);
        const int right = std::min(g.x + g.width, static_cast<int>(frame.width));
        const int bottom = std::min(g.y + g.height, static_cast<int>(frame.height));
        if (right <= left || bottom <= top) return {};
        std::string ppm =
            "P6\n" + std::to_string(right - left) + ' ' + std::to_string(bottom - top) + "\n255\n";
        ppm.reserve(ppm.size() + static_cast<std::size_t>(right - left) * (bottom - top) * 3);
        for (int y = top; y < bottom; ++y) {
            const std::uint8_t* row = frame.pixels + static_cast<std::size_t>(y) * frame.stride;
            for (int x = left; x < right; ++x) {
                const std::uint8_t* bgrx = row + static_cast<std::size_t>(x) * 4;
                ppm.push_back(static_cast<char>(bgrx[2]));
                ppm.push_back(static_cast<char>(bgrx[1]));
                ppm.push_back(static_cast<char>(bgrx[0]));
            }
        }
        return ppm;
    }

    // A new phone pairs with the token of the code the window shows; the code's key. The card
    // asks for a fresh code every 30 s, which retires the token of the one before, so the code is
    // read just before the phone dials, and read once more should a renewal come between the two.
    std::string pair_with_code_in_window(const test::Geometry& g, std::uint16_t port) {
        std::string refused;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto payload = qr_in_window(g);
            const auto key = json_string(payload, "pk");
            FakePhone phone(port, phone_key_);
            if (auto connected = phone.connect(); !connected)
                return "connect: " + connected.error();
            auto welcome = phone.handshake(
                {.device_id = "phone-1", .pairing_token = json_string(payload, "token")}, key);
            if (welcome) return key;
            refused += welcome.error() + "\n";
        }
        ADD_FAILURE() << refused << logs();
        return {};
    }

    // Whether this run is the one on a laptop-sized screen; if not, it runs `test` there and
    // checks that it passed.
    static bool on_laptop_screen(const std::string& test) {
        if (std::getenv(kInsideLaptop) != nullptr) return true;
        int rerun = -1;
        auto out = test::rerun_in_session("LockedKeyringTest." + test, "X11_SCREEN=1366x768x24",
                                          kInsideLaptop, &rerun);
        EXPECT_EQ(rerun, 0) << out;
        std::printf("%s", out.c_str());
        return false;
    }

    std::filesystem::path data_;
    std::string bus_address_;
    PhoneKeyPair phone_key_ = PhoneKeyPair::generate();
    std::unique_ptr<test_support::ChildProgram> bus_;
    std::unique_ptr<test_support::ChildProgram> keyring_;
    std::unique_ptr<Program> program_;
};

TEST_F(LockedKeyringTest, AnUnansweredUnlockPromptLeavesTheKeyringRunningAndTheKeyKept) {
    // 1. The keyring runs unlocked: the program makes its key and keeps it there.
    const std::string first_key = key_kept_in_unlocked_keyring();
    ASSERT_EQ(first_key.size(), 44u) << first_key;

    // 2. The login collection is locked (a screen lock, say) with its prompt left unanswered.
    ASSERT_NO_FATAL_FAILURE(lock_login_collection());
    ASSERT_NO_FATAL_FAILURE(start_without_key());

    // 3. The keyring comes up locked, as at a login that did not unlock it: the same.
    ASSERT_NO_FATAL_FAILURE(stop_keyring());
    ASSERT_NO_FATAL_FAILURE(start_keyring(false));
    ASSERT_NO_FATAL_FAILURE(start_without_key());

    // 4. The keyring runs unlocked again: the same key as the first run.
    ASSERT_NO_FATAL_FAILURE(stop_keyring());
    ASSERT_NO_FATAL_FAILURE(start_keyring(true));
    auto port = start_program(kPatience);
    ASSERT_TRUE(port) << logs();
    EXPECT_EQ(welcome_key(*port), first_key);
    EXPECT_EQ(handshake_with(*port, first_key), "welcome");
    EXPECT_EQ(logs().find(kNoKeyThisRun), std::string::npos) << logs();
    EXPECT_EQ(device_key_items(), 1);
}

TEST_F(LockedKeyringTest, AnUnlockPromptAnsweredLateIsUsedAtOnceAndADismissedOneIsNamed) {
    using test_support::FakeModelServer;
    using test_support::RecordedRequest;
    using test_support::ScriptedResponse;
    constexpr const char* kApiKey = "sk-kept-in-the-keyring";
    FakeModelServer server;
    server.set_handler([](const RecordedRequest&) {
        return ScriptedResponse::openai_reply(
            R"({"kind":"done","success":true,"summary":"nothing to do"})");
    });

    // 1. The keyring runs unlocked: the program makes its device key and moves the API key from
    //    the settings file into it.
    ASSERT_NO_FATAL_FAILURE(write_settings_with_paired_phone(
        R"("provider":{"provider":"openai_compat","ollama_base_url":"http://127.0.0.1:9",)"
        R"("ollama_model":"m","openai_base_url":")" +
        server.base_url() + R"(","openai_model":"test-model","openai_api_key":")" + kApiKey +
        R"("},)"));
    ASSERT_NO_FATAL_FAILURE(start_keyring(true));
    const pid_t keyring_pid = keyring_->pid();
    auto port = start_program(kPatience);
    ASSERT_TRUE(port) << logs() << test_support::read_file(temp_.path() / "stderr");
    const std::string first_key = welcome_key(*port);
    ASSERT_EQ(first_key.size(), 44u) << first_key;
    program_.reset();
    ASSERT_EQ(test_support::read_file(data_ / "yelt-store.json").find(kApiKey), std::string::npos)
        << "the API key is kept in the keyring, not the file";

    // 2. Locked, and the prompt answered with the password 25 s after the start, after the
    //    program went on without its device key: within 15 s a paired phone is welcomed under the
    //    first run's key, and the next task uses the stored API key.
    ASSERT_NO_FATAL_FAILURE(lock_login_collection());
    std::chrono::steady_clock::time_point answered;
    port = start_and_answer_late(true, 25s, &answered);
    ASSERT_TRUE(port) << logs();
    expect_welcomed_within(*port, first_key, answered, 15s, "the late answer");
    EXPECT_TRUE(
        wait_until([this] { return logs().find(kDeviceKeyRead) != std::string::npos; }, kPatience))
        << logs();
    // The page hears of the unlock with the devices and asks for its settings again: the welcome
    // counts the stored key as set ("What should I do?" and its examples, not "Configure Agent").
    {
        const auto id = test::wait_for_window();
        ASSERT_FALSE(id.empty());
        const auto g = test::geometry(id);
        EXPECT_TRUE(test::shoot_when_still(g, g.height, test::shot_file("welcome-after-unlock")));
    }
    ASSERT_NO_FATAL_FAILURE(
        type_task("Check the keyring", [&] { return server.request_count() > 0; }));
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    const std::string* authorization = requests.front().header("Authorization");
    ASSERT_NE(authorization, nullptr);
    EXPECT_EQ(*authorization, std::string("Bearer ") + kApiKey);
    EXPECT_EQ(stored_static_secret(), "") << "a key was made in the keyring's place";
    program_.reset();

    // 3. Locked again, and the prompt dismissed once the limit has run out: the task fails and
    //    says that the keyring is locked, not that no key is set.
    ASSERT_NO_FATAL_FAILURE(lock_login_collection());
    std::filesystem::remove(data_ / store::kHistoryFileName);
    port = start_and_answer_late(false, 20s, &answered);
    ASSERT_TRUE(port) << logs();
    EXPECT_TRUE(wait_until(
        [this] { return logs().find(store::kKeychainPromptDeclined) != std::string::npos; },
        kPatience))
        << logs();
    const auto asked = server.request_count();
    ASSERT_NO_FATAL_FAILURE(type_task("Check the keyring", [&] { return !history().empty(); }));
    auto entries = history();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().status, "failed");
    EXPECT_NE(entries.front().summary.find(store::kKeyringLocked), std::string::npos)
        << entries.front().summary;
    std::printf("the task after the dismissed prompt ended: %s\n", entries.front().summary.c_str());
    EXPECT_EQ(server.request_count(), asked);
    EXPECT_FALSE(prompt_shown()) << "a second prompt was opened";
    program_.reset();

    // The keyring ran throughout, and no key was made in its place.
    EXPECT_TRUE(keyring_->running()) << "the keyring daemon ended";
    EXPECT_EQ(service_owner(), keyring_pid);
    EXPECT_EQ(stored_static_secret(), "");
    EXPECT_EQ(device_key_items(), 1);
}

// A first run on a locked login collection that holds nothing of the program's; the user dismisses
// the unlock prompt the program offers, sets a pairing password, and the card says that the
// keyring is locked. 20 s after the start the collection is unlocked from outside the program (as
// another program or a login unlocks it): the keyring announces it and the key is made at once;
// the card shows its code without a restart. Then the control: a later start with the collection
// locked again makes no key of its own (its look-up's prompt left open), and uses the stored one
// once the keyring is unlocked from outside again.
TEST_F(LockedKeyringTest, AFirstRunOnALockedKeyringMakesItsKeyOnceUnlockedFromOutside) {
    if (!on_laptop_screen("AFirstRunOnALockedKeyringMakesItsKeyOnceUnlockedFromOutside")) return;
    const auto key =
        locked_start_until_paired({.name = "first-run-card-1366x768", .unlock = [] {
                                       return test_support::unlock_login_from_outside();
                                   }});
    ASSERT_EQ(key.size(), 44u);
    const auto stored = device_key_in_keyring();

    ASSERT_NO_FATAL_FAILURE(lock_login_collection());
    auto port = start_program(kPatience);
    ASSERT_TRUE(port) << logs();
    EXPECT_TRUE(wait_until(
        [this] { return logs().find(store::kKeyAwaitsKeyring) != std::string::npos; }, kPatience))
        << logs();
    EXPECT_NE(welcome_key(*port).size(), 44u);
    const auto unlocking = std::chrono::steady_clock::now();
    ASSERT_TRUE(test_support::unlock_login_from_outside());
    expect_welcomed_within(*port, key, unlocking, 15s, "the unlock from outside began");
    EXPECT_EQ(logs().find(store::kKeyMadeOnUnlock), std::string::npos) << logs();
    EXPECT_EQ(device_key_in_keyring(), stored) << "the identity changed";
    EXPECT_EQ(device_key_items(), 1);
    EXPECT_EQ(stored_static_secret(), "");
}

// The same first run, its keyring unlocked 20 s after the start in the unlock prompt the program
// offered at its start (the prompt holds the keyboard until then: the password is set after).
TEST_F(LockedKeyringTest, AFirstRunOnALockedKeyringMakesItsKeyOnceItsOwnPromptIsAnswered) {
    if (!on_laptop_screen("AFirstRunOnALockedKeyringMakesItsKeyOnceItsOwnPromptIsAnswered")) return;
    const auto key = locked_start_until_paired({.name = "first-run-prompt-card-1366x768",
                                                .card_first = false,
                                                .unlock = [] { return answer_prompt(true); }});
    EXPECT_EQ(key.size(), 44u);
}

// The keyring's login collection has been locked since the keyring started, as after a login that
// did not unlock it (the keyring then announces an unlock only as a change of the service's
// collections). A first run, and a later start after a first run that ended before the keyring
// answered, each make their key once the collection is unlocked from outside 20 s after the start,
// with no restart and no user action.
TEST_F(LockedKeyringTest,
       AFirstRunOnAKeyringLockedSinceItsStartMakesItsKeyOnceUnlockedFromOutside) {
    const auto key = locked_start_until_paired(
        {.name = "first-run-locked-since-start", .locked_since_start = true, .unlock = [] {
             return test_support::unlock_login_from_outside();
         }});
    EXPECT_EQ(key.size(), 44u);
}

TEST_F(LockedKeyringTest, ALaterStartAfterAnEndedFirstRunMakesItsKeyOnceUnlockedFromOutside) {
    const auto key = locked_start_until_paired(
        {.name = "later-start-locked-since-start",
         .locked_since_start = true,
         .after_ended_first_run = true,
         .unlock = [] { return test_support::unlock_login_from_outside(); }});
    EXPECT_EQ(key.size(), 44u);
}

// A later start with the device key stored and a phone paired, on a keyring locked since its
// start: the look-up's unlock prompt is left open, the start goes on without the key, and once the
// collection is unlocked from outside the phone is welcomed under the stored key within 3 s.
TEST_F(LockedKeyringTest, ALaterStartOnAKeyringLockedSinceItsStartServesItsStoredKeyOnceUnlocked) {
    const std::string key = key_kept_in_unlocked_keyring();
    ASSERT_EQ(key.size(), 44u) << key;
    const auto stored = device_key_in_keyring();
    ASSERT_FALSE(stored.empty());

    ASSERT_NO_FATAL_FAILURE(stop_keyring());
    ASSERT_NO_FATAL_FAILURE(start_keyring(false));
    auto port = start_program(kPatience);
    ASSERT_TRUE(port) << logs();
    EXPECT_TRUE(wait_until(
        [this] { return logs().find(store::kKeyAwaitsKeyring) != std::string::npos; }, kPatience))
        << logs();
    EXPECT_TRUE(prompt_shown()) << "the look-up's unlock prompt did not show";
    EXPECT_NE(welcome_key(*port).size(), 44u);

    const auto unlocking = std::chrono::steady_clock::now();
    ASSERT_TRUE(test_support::unlock_login_from_outside());
    expect_welcomed_within(*port, key, unlocking, 3s, "the unlock from outside began");
    EXPECT_TRUE(prompt_shown()) << "the look-up's prompt is the user's to close";
    program_.reset();
    EXPECT_EQ(device_key_in_keyring(), stored) << "the identity changed";
    EXPECT_EQ(device_key_items(), 1);
    EXPECT_EQ(stored_static_secret(), "");
}

}  // namespace
}  // namespace yelt::app
