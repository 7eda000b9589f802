/*
 * Exercises the settings store from start to finish. Each test builds a store with load_store over
 * a temporary data folder and a FakeSecretStore whose mode (absent, failing, locked or working)
 * sets how the credential store answers. The tests then check the JSON file written, the
 * credential store entries, the log lines and the values read back. The fixture's secrets_ pointer
 * is shared by every load in a test, so a later load sees what an earlier one stored; tests that
 * run several cases replace it first to start clean. Logging and kill tests run in forked
 * children, and thread tests race readers and savers.
 */
#include "store/settings_store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "fakes/fake_secret_store.hpp"
#include "store/sealed_secret.hpp"
#include "store/secrets.hpp"
#include "support/forked.hpp"
#include "support/temp_dir.hpp"

namespace yelt::store {
namespace {

using fakes::FakeSecretStore;

// Default host for every load. The expected name "Yelt Desktop (DESK-1)" comes from its
// computer_name, and a field sealed under it does not open when a load passes another host.
platform::HostIdentity test_host() {
    return {.computer_name = "DESK-1", .user_name = "me", .profile_dir = "/home/me"};
}

// The text value of the first `"key": "..."` in a pretty settings file.
std::string string_value(const std::string& text, std::string_view key) {
    // The marker ends with the value's opening quote. A key whose value is null or not a string
    // therefore yields an empty result, the same as an absent key.
    std::string marker = "\"" + std::string(key) + "\": \"";
    auto start = text.find(marker);
    if (start == std::string::npos) return {};
    start += marker.size();
    // For `"device_id": "ab"`, start lands just after the marker and the length runs to the next
    // quote, giving ab.
    return text.substr(start, text.find('"', start) - start);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    // Binary mode writes the bytes exactly, so empty or non-UTF-8 content reaches the loader
    // unchanged. The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(path, std::ios::binary) << content;
}

// Each test gets a private data folder under the temp dir. The folder does not exist until a load
// or the test itself creates it.
class SettingsStoreTest : public test_support::TempDirTest {
  protected:
    std::filesystem::path dir() const { return temp_.path() / "data"; }
    std::filesystem::path file() const { return dir() / "yelt-store.json"; }
    // Shared with every store this fixture loads. Tests that reset it per case do so before
    // calling load, so the store and the assertions see the same object.
    std::shared_ptr<FakeSecretStore> secrets_ = std::make_shared<FakeSecretStore>();

    std::expected<std::shared_ptr<SettingsStore>, std::string> load(
        platform::HostIdentity host = test_host()) {
        // The host is taken by value and moved, so one test can reload the same folder as a
        // different machine.
        return load_store(dir(), secrets_, std::move(host));
    }
};

TEST_F(SettingsStoreTest, AFirstRunWritesEveryKeyWithItsDefault) {
    // Absent mode on a first run: with no credential store, the secret has to be sealed into the
    // file itself.
    secrets_->set_mode(FakeSecretStore::Mode::Absent);
    auto store = load();
    ASSERT_TRUE(store) << store.error();
    std::string text = test_support::read_file(file());
    std::string id = string_value(text, "device_id");
    // 36 characters of lowercase hex and hyphens with '4' at index 14 is the shape of a version 4
    // random UUID.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_EQ(id[14], '4');
    std::string sealed = string_value(text, "static_secret_b64");
    EXPECT_TRUE(sealed.starts_with("enc:")) << sealed;
    // The sealed field has a fixed length: the "enc:" prefix plus 96 characters, all from the
    // standard base64 alphabet.
    EXPECT_EQ(sealed.size(), 4u + 96u);
    EXPECT_EQ(sealed.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 4),
              std::string::npos);
    // The whole file is compared verbatim, so key order, two-space indentation, null for an unset
    // pairing password and the provider defaults are all part of the format. Only the random id
    // and the sealed secret are spliced in.
    std::string expected = R"js({
  "device_id": ")js" + id + R"js(",
  "device_name": "Yelt Desktop (DESK-1)",
  "pairing_password": null,
  "static_secret_b64": ")js" +
                           sealed + R"js(",
  "paired": [],
  "provider": {
    "provider": "ollama",
    "ollama_base_url": "http://localhost:11434",
    "ollama_model": "qwen2.5vl:3b",
    "openai_base_url": "https://api.openai.com/v1",
    "openai_model": "gpt-4o-mini",
    "openai_api_key": "",
    "autopilot": false,
    "multi_device": false,
    "relay_url": ""
  },
  "scheduled": [],
  "update_last_check_ms": 0
})js";
    EXPECT_EQ(text, expected);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The file must be created readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The save's .tmp side file must be gone once load returns.
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
    EXPECT_EQ(store_device_id(**store), id);

    // A second start keeps the identity and the sealed secret's key.
    auto key = device_public_key_b64(**store);
    ASSERT_TRUE(key);
    auto again = load();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(store_device_id(**again), id);
    EXPECT_EQ(device_public_key_b64(**again), key);
}

TEST_F(SettingsStoreTest, TheDeviceNameFollowsTheMachineNames) {
    struct Case {
        platform::HostIdentity host;
        std::string_view name;
    };
    // Traced from the cases: computer_name wins whenever it is given, even when empty, which gives
    // empty brackets. A computer_name that is not valid UTF-8 is skipped for host_name_variable.
    // host_name is reached when neither of the others is given. With nothing at all, the bracketed
    // suffix is dropped.
    const Case cases[] = {
        {{.computer_name = "PC", .host_name_variable = "h", .host_name = "x"}, "Yelt Desktop (PC)"},
        {{.computer_name = "", .host_name = "x"}, "Yelt Desktop ()"},
        {{.computer_name = "\xff", .host_name_variable = "h"}, "Yelt Desktop (h)"},
        {{.host_name = "box"}, "Yelt Desktop (box)"},
        {{}, "Yelt Desktop"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(default_device_name(c.host), c.name);
}

TEST_F(SettingsStoreTest, ABadFileStopsStartUpAndIsLeftAlone) {
    struct Case {
        std::string content;
        std::string message;  // after "corrupt config <path>: " or "cannot read config <path>: "
    };
    // Each case breaks one rule: a required field missing at top level, inside a scheduled entry
    // or inside provider; empty input; a repeated key; or null where a list is required. The last
    // case has bytes that are not UTF-8, which fail at reading rather than at parsing.
    const Case cases[] = {
        {"{}", "corrupt config {}: missing field `device_id` at line 1 column 2"},
        {"", "corrupt config {}: EOF while parsing a value at line 1 column 0"},
        {R"({"device_id":"a","device_name":"b","device_id":"c"})",
         "corrupt config {}: duplicate field `device_id` at line 1 column 46"},
        {R"({"device_id":"a","device_name":"b","paired":null})",
         "corrupt config {}: invalid type: unit value, expected a sequence at line 1 column 48"},
        {R"({"device_id":"a","device_name":"b","scheduled":[{"id":"s","instruction":"i","target":"desktop","next_run_ms":1,"created_at":2}]})",
         "corrupt config {}: missing field `status` at line 1 column 126"},
        {R"({"device_id":"a","device_name":"b","provider":{"provider":"ollama"}})",
         "corrupt config {}: missing field `ollama_base_url` at line 1 column 67"},
        {"{\"device_id\":\"\xff\"}", "cannot read config {}: stream did not contain valid UTF-8"},
    };
    std::filesystem::create_directories(dir());
    for (const auto& c : cases) {
        write_file(file(), c.content);
        auto store = load();
        ASSERT_FALSE(store) << c.content;
        std::string expected = c.message;
        // The {} placeholder becomes the real path, which is known only at run time.
        expected.replace(expected.find("{}"), 2, file().string());
        EXPECT_EQ(store.error(), expected);
        // A failed load leaves the bad file exactly as it was, byte for byte.
        EXPECT_EQ(test_support::read_file(file()), c.content);
    }
    // No failed load touched the credential store, so a bad file never leads to a new secret being
    // made or stored.
    EXPECT_EQ(secrets_->calls(), 0);

    // Unreadable: a folder where the file should be; no new identity is made over it.
    std::filesystem::remove(file());
    // A folder at the file's path makes reading fail with the OS error text. It is not treated as
    // a first run that would write fresh defaults over it.
    std::filesystem::create_directory(file());
    auto store = load();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), "cannot read config " + file().string() + ": Is a directory");
}

TEST_F(SettingsStoreTest, AMinimalFileTakesDefaultsAndUnknownKeysAreDropped) {
    std::filesystem::create_directories(dir());
    // The keys are in a different order from the written one, and an unknown nested key is
    // present. The paired entry lacks device_type, and the daily repeat carries a minutes field.
    write_file(file(), R"({"device_name":"Desk","device_id":"id-1","extra":{"a":[1]},
        "paired":[{"device_id":"p","name":"Phone","pubkey_b64":"k","paired_at":5}],
        "scheduled":[{"id":"s","instruction":"i","target":"desktop","next_run_ms":1,
                      "status":"paused","created_at":2,"repeat":{"kind":"daily","minutes":5}}]})");
    auto store = load();
    ASSERT_TRUE(store) << store.error();
    std::string text = test_support::read_file(file());
    // Unknown keys are not kept when load writes the file back.
    EXPECT_EQ(text.find("extra"), std::string::npos);
    auto reread = store_data_from_json(text);
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->device_id, "id-1");
    // A paired entry without device_type reads back as phone.
    EXPECT_EQ(reread->paired.at(0).device_type, "phone");
    EXPECT_EQ(reread->provider, ProviderSettings::defaults());
    EXPECT_EQ(reread->scheduled.at(0).status, "paused");
    // The repeat equals a daily repeat built from its kind alone. The written text below shows
    // only kind, so minutes is dropped from a daily repeat.
    EXPECT_EQ(reread->scheduled.at(0).repeat, Repeat{RepeatKind::Daily});
    EXPECT_NE(text.find("\"device_type\": \"phone\""), std::string::npos);
    EXPECT_NE(text.find("\"repeat\": {\n        \"kind\": \"daily\"\n      },"), std::string::npos)
        << text;
}

TEST_F(SettingsStoreTest, AReadOnlyFileCannotBeWritten) {
    std::filesystem::create_directories(dir());
    write_file(file(), R"({"device_id":"a","device_name":"b"})");
    // The file parses but cannot be rewritten. Because load writes the file back, this fails the
    // load, and unlike the read errors the message names no path.
    ASSERT_EQ(::chmod(file().c_str(), 0400), 0);
    auto store = load();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), "cannot write config: Permission denied");
    EXPECT_EQ(test_support::read_file(file()), R"({"device_id":"a","device_name":"b"})");
}

TEST_F(SettingsStoreTest, ThePlainSecretsOfTheFileLeaveItAtStart) {
    std::filesystem::create_directories(dir());
    // 43 'A' characters plus '=' is the base64 text of exactly 32 bytes, so the loader accepts it
    // as a plain key.
    std::string secret_b64(43, 'A');
    secret_b64 += '=';
    write_file(file(), R"({"device_id":"a","device_name":"b","static_secret_b64":")" + secret_b64 +
                           R"(","provider":{"provider":"openai_compat",
        "ollama_base_url":"u","ollama_model":"m","openai_base_url":"o","openai_model":"g",
        "openai_api_key":"sk-plain"}})");
    auto store = load();
    ASSERT_TRUE(store) << store.error();
    std::string text = test_support::read_file(file());
    // Both plain values are moved into credential store entries, and neither text remains in the
    // file.
    EXPECT_EQ(text.find("sk-plain"), std::string::npos);
    EXPECT_EQ(text.find(secret_b64), std::string::npos);
    EXPECT_EQ(secrets_->entry("provider_api_key"), "sk-plain");
    EXPECT_EQ(secrets_->entry("device_static_secret"), secret_b64);
    EXPECT_EQ(provider_snapshot(**store).api_key.view(), "sk-plain");

    // The credential store holds a valid secret: a plain copy in the file is cleared.
    {
        auto data = lock_store(**store);
        // A plain key put back into memory and saved while the store already holds the first key.
        // The next load must clear it and leave the stored entry untouched.
        data->static_secret_b64 = std::string(43, 'B') + "=";
    }
    ASSERT_TRUE(save_store_blocking(**store));
    auto again = load();
    ASSERT_TRUE(again);
    EXPECT_EQ(lock_store(**again)->static_secret_b64, "");
    EXPECT_EQ(secrets_->entry("device_static_secret"), secret_b64);
}

TEST_F(SettingsStoreTest, AFailingCredentialStoreMintsNoSecret) {
    secrets_->set_mode(FakeSecretStore::Mode::Failing);
    auto store = load();
    ASSERT_TRUE(store) << store.error();
    // keychain() reports unavailable. The load still succeeds, but with no static secret and no
    // public key, and nothing is stored.
    EXPECT_FALSE((*store)->keychain().available());
    EXPECT_EQ(lock_store(**store)->static_secret_b64, "");
    EXPECT_FALSE(device_public_key_b64(**store));
    EXPECT_FALSE(secrets_->entry("device_static_secret"));

    // The next start with a working credential store makes the secret.
    secrets_->set_mode(FakeSecretStore::Mode::Working);
    auto again = load();
    ASSERT_TRUE(again);
    EXPECT_TRUE(device_public_key_b64(**again));
    EXPECT_TRUE(secrets_->entry("device_static_secret"));
}

// Gathers lines from every file in the log folder in directory order. The tests only count
// matches, so which file holds a line does not matter.
std::vector<std::string> log_lines(const std::filesystem::path& logs) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(logs))
        for (auto& line : test_support::read_lines(entry.path()))
            lines.push_back(std::move(line));
    return lines;
}

TEST_F(SettingsStoreTest, AnAbsentCredentialStoreWarnsOnceAndStartUpAddsItsOwn) {
    auto logs = temp_.path() / "logs";
    // Logging runs in a forked child, keeping its global setup and guard out of the test process.
    // Return codes 2 and 3 tell which step failed.
    int rc = test_support::run_forked([&] {
        auto guard = log::start_logging(logs);
        if (!guard) return 2;
        secrets_->set_mode(FakeSecretStore::Mode::Absent);
        auto store = load();
        if (!store) return 3;
        // Setting the API key and reading the public key both use the credential store again. A
        // warning on each use would therefore show up as more than one line.
        set_provider_api_key(**store, "sk-1");
        (void)device_public_key_b64(**store);
        // Released before the child returns 0, ahead of the parent reading the log files.
        guard->release();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    int keychain = 0, startup = 0;
    // Two distinct warnings must appear exactly once each: the keychain module's, carrying the
    // error text, and the start-up one.
    for (const auto& line : log_lines(logs)) {
        if (line.find(" WARN yelt_desktop::store::keychain: OS keychain unavailable — falling back "
                      "to encrypted-at-rest file storage for secrets. Secrets remain on this "
                      "machine only. error=\"no session bus\"") != std::string::npos)
            ++keychain;
        if (line.ends_with(
                " WARN yelt_desktop: OS keychain unavailable — secrets use the encrypted file "
                "fallback"))
            ++startup;
    }
    EXPECT_EQ(keychain, 1);
    EXPECT_EQ(startup, 1);
}

// A settings file of an earlier run with `field` as its static_secret_b64 and (when `paired`) one
// paired phone.
std::string earlier_file(bool paired, std::string_view field = "") {
    std::string text = R"({"device_id":"a","device_name":"b","static_secret_b64":")";
    text += field;
    text += '"';
    if (paired)
        text += R"(,"paired":[{"device_id":"p","name":"Phone","pubkey_b64":"k","paired_at":1}])";
    return text + "}";
}

// The standard base64 of 32 bytes all equal to `fill`.
std::string key_text(char fill) {
    return base64::encode(std::string(32, fill));
}

TEST_F(SettingsStoreTest, ANewDeviceKeyOnlyWhereNoEarlierOneCanBeReadLater) {
    using Mode = FakeSecretStore::Mode;
    // Sealed on another machine: it cannot be opened here.
    const std::string foreign = fallback_encrypt({.computer_name = "ELSEWHERE"}, key_text('k'));
    struct Case {
        const char* what;
        Mode mode;
        std::string field;
        std::optional<std::string> entry;
        bool minted;
    };
    // Rule traced by the cases: a new key is made only when nothing could yield a readable earlier
    // key later. An unreachable store might still hold one, and a store entry that is not a key is
    // not replaced. A foreign sealed field with no store is lost for good, so a new key is made.
    const Case cases[] = {
        // The key lives in a credential store that cannot be read now.
        {"no credential store, empty field", Mode::Absent, "", std::nullopt, false},
        {"failing credential store, empty field", Mode::Failing, "", std::nullopt, false},
        {"failing credential store, foreign sealed field", Mode::Failing, foreign, std::nullopt,
         false},
        {"an entry that is no key", Mode::Working, "", "garbage", false},
        // Nothing can hold an earlier key.
        {"the credential store has no entry", Mode::Working, "", std::nullopt, true},
        {"no credential store, foreign sealed field", Mode::Absent, foreign, std::nullopt, true},
    };
    for (const auto& c : cases) {
        for (bool paired : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (paired ? ", paired" : ""));
            // A fresh store for each run keeps entries from the previous case out of this one.
            secrets_ = std::make_shared<FakeSecretStore>();
            if (c.entry) secrets_->put("device_static_secret", *c.entry);
            secrets_->set_mode(c.mode);
            std::filesystem::remove_all(dir());
            std::filesystem::create_directories(dir());
            write_file(file(), earlier_file(paired, c.field));
            auto store = load();
            ASSERT_TRUE(store) << store.error();
            EXPECT_EQ(device_public_key_b64(**store).has_value(), c.minted);
            const auto field = string_value(test_support::read_file(file()), "static_secret_b64");
            // A new key shows in the file as a changed, non-empty field, for example enc text
            // replacing an empty or foreign one.
            const bool in_file = !field.empty() && field != c.field;
            secrets_->set_mode(Mode::Working);
            // Switched to Working so the entry can be read. An entry differing from the seeded
            // one, including one that was absent, means a key was stored there.
            const bool in_store = secrets_->entry("device_static_secret") != c.entry;
            EXPECT_EQ(in_file || in_store, c.minted);
        }
    }
}

TEST_F(SettingsStoreTest, AKeyKeptInACredentialStoreIsUsedOnceItIsBack) {
    const std::string key = key_text('s');
    secrets_->put("device_static_secret", key);
    secrets_->set_mode(FakeSecretStore::Mode::Absent);
    std::filesystem::create_directories(dir());
    // The field is empty and the store is absent, so no key is made and the field stays empty. The
    // kept key is not shadowed by a new one.
    write_file(file(), earlier_file(false));
    auto away = load();
    ASSERT_TRUE(away);
    EXPECT_FALSE(device_public_key_b64(**away));
    EXPECT_EQ(string_value(test_support::read_file(file()), "static_secret_b64"), "");

    secrets_->set_mode(FakeSecretStore::Mode::Working);
    auto back = load();
    ASSERT_TRUE(back);
    // Once the store answers, the secret read back is the kept key itself.
    auto secret = load_device_static_secret(**back);
    ASSERT_TRUE(secret);
    EXPECT_EQ(base64::encode(secret->span()), key);
}

TEST_F(SettingsStoreTest, WithoutACredentialStoreTheFilesKeyLastsAndALostOneIsReplaced) {
    secrets_->set_mode(FakeSecretStore::Mode::Absent);
    auto first = load();
    ASSERT_TRUE(first);
    const auto key = device_public_key_b64(**first);
    ASSERT_TRUE(key);
    const auto sealed = string_value(test_support::read_file(file()), "static_secret_b64");
    EXPECT_TRUE(sealed.starts_with("enc:")) << sealed;
    // Each further load reopens the same sealed field and yields the same public key.
    for (int start = 0; start < 2; ++start) {
        auto again = load();
        ASSERT_TRUE(again);
        EXPECT_EQ(device_public_key_b64(**again), key);
    }
    // The same file on another machine: its key cannot be opened, so it is lost for good.
    auto elsewhere = load({.computer_name = "ELSEWHERE"});
    ASSERT_TRUE(elsewhere);
    const auto replaced = device_public_key_b64(**elsewhere);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced, key);
}

// The credential store's key is the device's key: a different copy left in the file from a time
// it failed must not come back at a later start that cannot read the credential store.
TEST_F(SettingsStoreTest, ACopyInTheFileIsClearedOnceTheCredentialStoreHoldsTheKey) {
    const std::string in_store = key_text('s');
    // One field seals a different key and the other seals the same key. Either way the store's key
    // wins and the field is emptied.
    for (const std::string& field :
         {fallback_encrypt(test_host(), key_text('f')), fallback_encrypt(test_host(), in_store)}) {
        secrets_ = std::make_shared<FakeSecretStore>();
        secrets_->put("device_static_secret", in_store);
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        write_file(file(), earlier_file(true, field));
        auto store = load();
        ASSERT_TRUE(store);
        auto secret = load_device_static_secret(**store);
        ASSERT_TRUE(secret);
        EXPECT_EQ(base64::encode(secret->span()), in_store);
        EXPECT_EQ(string_value(test_support::read_file(file()), "static_secret_b64"), "");

        // The store now fails and the field is empty, so nothing can supply the old copy and no
        // secret loads.
        secrets_->set_mode(FakeSecretStore::Mode::Failing);
        auto locked = load();
        ASSERT_TRUE(locked);
        EXPECT_FALSE(load_device_static_secret(**locked));
    }
}

TEST_F(SettingsStoreTest, TheMissingDeviceKeyIsExplained) {
    auto logs = temp_.path() / "logs";
    int rc = test_support::run_forked([&] {
        auto guard = log::start_logging(logs);
        if (!guard) return 2;
        secrets_->set_mode(FakeSecretStore::Mode::Absent);
        std::filesystem::create_directories(dir());
        // Absent store plus an empty field: the case in which no key is made, so the log must give
        // the reason.
        write_file(file(), earlier_file(true));
        auto store = load();
        if (!store) return 3;
        guard->release();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    int explained = 0;
    for (const auto& line : log_lines(logs))
        explained += line.find(" WARN yelt_desktop::store: no device static secret this run") !=
                         std::string::npos &&
                     line.ends_with(" reason=\"the credential store is unreachable\"");
    EXPECT_EQ(explained, 1);
}

// A start finds the credential store locked, and its file holds no copy of the key: it offers the
// unlock prompt once and makes no key; once the store answers (the prompt answered late, an unlock
// it announces, or none: the next reader asks again), the key is chosen as a start with that
// answer would choose it (the store's own kept, one made where it holds none, none where it holds
// something that is no key), and a later start uses the same one.
TEST_F(SettingsStoreTest, AStartOnALockedStoreChoosesItsKeyOnceTheStoreAnswers) {
    using LateAnswer = platform::SecretStore::LateAnswer;
    const std::string kept = key_text('k');
    struct Case {
        const char* what;
        bool first_run;
        std::optional<std::string> entry;  // what the locked store holds from before
        bool announced;                    // the listener hears of the unlock
        bool keyed;                        // a key is in effect once the store has answered
    };
    const Case cases[] = {
        {"first run, nothing kept, unlock announced", true, std::nullopt, true, true},
        {"first run, nothing kept, unlock heard by the next reader", true, std::nullopt, false,
         true},
        {"first run, a key kept, unlock announced", true, kept, true, true},
        // A first run that ended before its store answered left a settings file and no key.
        {"later start, nothing kept, unlock announced", false, std::nullopt, true, true},
        {"later start, a key kept, unlock heard by the next reader", false, kept, false, true},
        {"later start, no key kept but something else", false, "garbage", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        secrets_ = std::make_shared<FakeSecretStore>();
        if (c.entry) secrets_->put("device_static_secret", *c.entry);
        // Locked mode: the store holds its entry but cannot be read until it answers.
        secrets_->set_mode(FakeSecretStore::Mode::Locked);
        std::filesystem::remove_all(dir());
        if (!c.first_run) {
            std::filesystem::create_directories(dir());
            write_file(file(), earlier_file(true));
        }
        auto store = load();
        ASSERT_TRUE(store) << store.error();
        // The load offers the unlock prompt exactly once.
        EXPECT_EQ(secrets_->unlock_offers(), 1);
        EXPECT_FALSE(load_device_static_secret(**store, false));
        // Before any answer, the recorded reason is the locked keyring, and the entry is
        // untouched.
        EXPECT_EQ(missing_device_key_reason(**store), kKeyringLocked);
        EXPECT_EQ(secrets_->entry("device_static_secret"), c.entry);
        int told = 0;
        (*store)->keychain().on_available_again([&told] { ++told; });

        if (c.announced) {
            secrets_->answer_late(LateAnswer::Unlocked);
            EXPECT_EQ(told, 1);
        } else {
            // Without an announcement the store simply becomes readable, and the next reader asks
            // it again.
            secrets_->set_mode(FakeSecretStore::Mode::Working);
        }
        // Every reader of the moment gets the one key that was chosen.
        std::vector<std::optional<std::string>> seen(6);
        std::vector<std::thread> readers;
        for (auto& key : seen)
            readers.emplace_back([&key, &store] { key = device_public_key_b64(**store); });
        for (auto& reader : readers)
            reader.join();
        // After the answer, the key never goes into the file.
        EXPECT_EQ(string_value(test_support::read_file(file()), "static_secret_b64"), "");
        const auto entry = secrets_->entry("device_static_secret");
        ASSERT_TRUE(entry);
        // An entry that is no key is kept as is, no reader gets a key, and the reason changes to
        // the store holding no valid key.
        if (!c.keyed) {
            EXPECT_EQ(entry, c.entry);
            for (const auto& key : seen)
                EXPECT_FALSE(key);
            EXPECT_EQ(missing_device_key_reason(**store), kStoreHoldsNoValidKey);
            continue;
        }
        if (c.entry) {
            EXPECT_EQ(entry, c.entry);
        }
        // The public key is derived from the stored secret with x25519. Matching readers prove
        // they all use exactly the stored entry.
        auto secret = decode_key32(*entry);
        ASSERT_TRUE(secret);
        const auto public_key = crypto::x25519_public_key(secret->span());
        ASSERT_TRUE(public_key);
        for (const auto& key : seen)
            EXPECT_EQ(key, base64::encode(*public_key));

        // A later load reads the stored key in Working mode and offers no unlock, so the count on
        // the shared store stays 1.
        auto again = load();
        ASSERT_TRUE(again);
        EXPECT_EQ(device_public_key_b64(**again), seen.front());
        EXPECT_EQ(secrets_->unlock_offers(), 1);
    }
}

// Readers that come together while the key's choice waits make one key between them: the first
// chooses it while the others wait, and they all read the key it stored.
TEST_F(SettingsStoreTest, ReadersThatComeTogetherWhileTheKeyWaitsMakeOneKey) {
    secrets_->set_mode(FakeSecretStore::Mode::Locked);
    auto store = load();
    ASSERT_TRUE(store) << store.error();
    secrets_->set_mode(FakeSecretStore::Mode::Working);
    // hold keeps store calls waiting until release, so readers pile up while the first is inside
    // the key choice.
    secrets_->hold();
    std::vector<std::optional<std::string>> seen(4);
    std::vector<std::thread> readers;
    for (auto& key : seen)
        readers.emplace_back([&key, &store] { key = device_public_key_b64(**store); });
    // Unguarded, every reader would ask the store for the key now; give them the time to.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Polls for up to one second for all four readers to reach the store. With the guard only one
    // does, so the loop runs out its deadline.
    while (secrets_->waiting() < static_cast<int>(seen.size()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(secrets_->waiting(), 1);
    secrets_->release();
    for (auto& reader : readers)
        reader.join();
    // One write of the secret entry: the other readers read that key instead of making their own.
    EXPECT_EQ(secrets_->writes("device_static_secret"), 1);
    ASSERT_TRUE(seen.front());
    for (const auto& key : seen)
        EXPECT_EQ(key, seen.front());
}

// An API key saved or removed while the credential store failed is the one in effect after the
// next start, in the credential store and nowhere else.
TEST_F(SettingsStoreTest, AKeyChangedWhileTheCredentialStoreFailedWinsAtTheNextStart) {
    struct Case {
        const char* saved;
        std::optional<std::string> in_store;
    };
    // One case saves a new key; the other removes the key with an empty string. The expected
    // result is that key in the store, or no entry at all.
    const Case cases[] = {{"sk-K2", "sk-K2"}, {"", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        secrets_ = std::make_shared<FakeSecretStore>();
        secrets_->put("provider_api_key", "sk-K1");
        std::filesystem::remove_all(dir());
        auto store = load();
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(provider_snapshot(**store).api_key.view(), "sk-K1");

        secrets_->set_mode(FakeSecretStore::Mode::Failing);
        set_provider_api_key(**store, c.saved);
        ASSERT_TRUE(save_store_blocking(**store));
        // While the store fails, the changed key is already the one in effect in memory.
        EXPECT_EQ(provider_snapshot(**store).api_key.view(), c.saved);
        // A start while it still fails changes nothing: the old key stays out of effect.
        auto failing = load();
        ASSERT_TRUE(failing);
        EXPECT_EQ(provider_snapshot(**failing).api_key.view(), c.saved);

        // Two working starts: the first carries the change into the store and the second confirms
        // it stays. Each time the file's key field is empty and no removal marker remains.
        for (int start = 0; start < 2; ++start) {
            secrets_->set_mode(FakeSecretStore::Mode::Working);
            auto again = load();
            ASSERT_TRUE(again);
            EXPECT_EQ(provider_snapshot(**again).api_key.view(), c.saved);
            EXPECT_EQ(secrets_->entry("provider_api_key"), c.in_store);
            std::string text = test_support::read_file(file());
            EXPECT_NE(text.find("\"openai_api_key\": \"\""), std::string::npos) << text;
            EXPECT_EQ(text.find("api_key_removal_pending"), std::string::npos) << text;
        }
    }
}

// Saves in a loop, killed at random moments: the file must always be one whole snapshot.
TEST_F(SettingsStoreTest, AKilledSaveNeverLeavesABrokenFile) {
    auto store = load();
    ASSERT_TRUE(store) << store.error();
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 60; ++round) {
        // Each round forks a child that saves in a tight loop. The parent kills it after a random
        // wait of under 20 ms.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (std::int64_t i = 0;; ++i) {
                {
                    auto data = lock_store(**store);
                    data->update_last_check_ms = i;
                    // The paired count is tied to update_last_check_ms modulo 40, and names grow
                    // up to 299 characters. A file mixing two snapshots would break the relation
                    // checked below; for example, i = 83 gives 3 entries.
                    data->paired.assign(static_cast<std::size_t>(i % 40),
                                        PairedDevice{"d", std::string(i % 300, 'n'), "k", i});
                }
                if (!save_store_blocking(**store)) ::_exit(1);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child only ends by the signal. An exit means a save failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed";
        auto data = store_data_from_json(test_support::read_file(file()));
        ASSERT_TRUE(data) << "round " << round << ": " << data.error();
        EXPECT_EQ(data->paired.size(), static_cast<std::size_t>(data->update_last_check_ms % 40));
    }
}

TEST_F(SettingsStoreTest, ConcurrentEditsAndSavesLeaveTheFileEqualToMemory) {
    auto store = load();
    ASSERT_TRUE(store) << store.error();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // Eight threads each add 40 entries and bump the counter under the lock, then save outside
        // it, so the saves race and finish in any order.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                {
                    auto data = lock_store(**store);
                    data->paired.push_back(
                        PairedDevice{std::to_string(t) + "-" + std::to_string(i), "n", "k", i});
                    data->update_last_check_ms += 1;
                }
                if (!save_store_blocking(**store)) ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 320 is 8 × 40. The file must equal memory, so the save that finishes last cannot have
    // written an older snapshot.
    StoreData memory = *lock_store(**store);
    EXPECT_EQ(memory.paired.size(), 320u);
    auto file_data = store_data_from_json(test_support::read_file(file()));
    ASSERT_TRUE(file_data) << file_data.error();
    EXPECT_EQ(*file_data, memory);
}

}  // namespace
}  // namespace yelt::store
