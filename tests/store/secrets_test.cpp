#include "store/secrets.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base64.hpp"
#include "fakes/fake_secret_store.hpp"
#include "store/pairing.hpp"
#include "store/sealed_secret.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace yelt::store {
namespace {

using fakes::FakeSecretStore;

platform::HostIdentity host(std::optional<std::string> computer = "PC1") {
    return {.computer_name = std::move(computer), .user_name = "me", .profile_dir = "/home/me"};
}

// The sealed-value recipe written out with libsodium alone: HKDF-SHA256 (salt, IKM, info) and
// ChaCha20-Poly1305 IETF over nonce | ciphertext | tag.
std::optional<std::string> open_independently(std::string_view sealed, std::string_view ikm) {
    if (!sealed.starts_with("enc:")) return std::nullopt;
    sealed.remove_prefix(4);
    std::vector<unsigned char> body(sealed.size());
    size_t body_len = 0;
    if (sodium_base642bin(body.data(), body.size(), sealed.data(), sealed.size(), nullptr,
                          &body_len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    const std::string salt = "tesk/r3/wold-brimmers";
    unsigned char prk[32];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(salt.data()),
                                salt.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(ikm.data()),
                                  ikm.size());
    crypto_auth_hmacsha256_final(&st, prk);
    unsigned char key[32];
    const std::string info = std::string("secret-field") + '\x01';
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(info.data()),
                                  info.size());
    crypto_auth_hmacsha256_final(&st, key);
    if (body_len < 12 + 16) return std::nullopt;
    std::string plain(body_len - 12 - 16, '\0');
    unsigned long long plain_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()),
                                                  &plain_len, nullptr, body.data() + 12,
                                                  body_len - 12, nullptr, 0, body.data(), key) != 0)
        return std::nullopt;
    return plain;
}

TEST(SealedSecret, MatchesTheRecipeAndDependsOnEveryPiece) {
    auto a = fallback_encrypt(host(), "sk-secret");
    auto b = fallback_encrypt(host(), "sk-secret");
    EXPECT_NE(a, b);  // a fresh nonce each time
    EXPECT_EQ(open_independently(a, "PC1|me|/home/me"), "sk-secret");
    EXPECT_EQ(fallback_decrypt(host(), std::string_view(b).substr(4)), "sk-secret");

    std::vector<platform::HostIdentity> others = {host("PC2"), host(std::nullopt)};
    others.push_back(host());
    others.back().user_name = "you";
    others.push_back(host());
    others.back().profile_dir = "/home/you";
    for (const auto& other : others)
        EXPECT_FALSE(fallback_decrypt(other, std::string_view(a).substr(4)));

    EXPECT_EQ(fallback_key_material({}), "||");
    EXPECT_EQ(fallback_key_material({.machine_id = "abc", .user_name = "u"}), "abc|u|");
    EXPECT_EQ(fallback_key_material({.computer_name = "", .machine_id = "abc"}), "||");
    EXPECT_EQ(fallback_key_material({.user_name = "\xff", .profile_dir = "/h"}), "||/h");

    for (std::string_view bad : {"", "AAAA", "not base64", "AAAAAAAAAAAAAAAA"})
        EXPECT_FALSE(fallback_decrypt(host(), bad)) << bad;
}

class SecretsTest : public test_support::TempDirTest {
  protected:
    std::shared_ptr<FakeSecretStore> secrets_ = std::make_shared<FakeSecretStore>();
    std::shared_ptr<SettingsStore> store_ = std::make_shared<SettingsStore>(
        temp_.path() / "yelt-store.json", StoreData{.device_id = "d", .device_name = "n"}, secrets_,
        host());
};

TEST_F(SecretsTest, TheApiKeyIsReadInItsOrderOfPreference) {
    std::string sealed = fallback_encrypt(host(), "sk-sealed");
    struct Case {
        std::optional<std::string> entry;
        std::string stored;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"sk-store", sealed, "sk-sealed"},  // the file's key is the newer one
        {"sk-store", "enc:garbage", "sk-store"},
        {"sk-store", "", "sk-store"},
        {"", "", std::nullopt},  // an empty entry is passed over
        {std::nullopt, sealed, "sk-sealed"},
        {std::nullopt, "enc:", std::nullopt},
        {std::nullopt, "enc:garbage", std::nullopt},
        {std::nullopt, "sk-clear", "sk-clear"},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        (void)secrets_->remove("com.yelt.desktop", "provider_api_key");
        if (c.entry) secrets_->put("provider_api_key", *c.entry);
        EXPECT_EQ(read_provider_api_key(*store_, c.stored), c.key) << c.stored;
    }
}

TEST_F(SecretsTest, SettingTheApiKeyMovesItOutOfTheFile) {
    set_provider_api_key(*store_, "sk-1");
    EXPECT_EQ(secrets_->entry("provider_api_key"), "sk-1");
    EXPECT_EQ(lock_store(*store_)->provider.openai_api_key, "");
    set_provider_api_key(*store_, "");
    EXPECT_FALSE(secrets_->entry("provider_api_key"));
    set_provider_api_key(*store_, "");  // deleting a missing entry is no failure
    EXPECT_TRUE(store_->keychain().available());

    secrets_->set_mode(FakeSecretStore::Mode::Failing);
    set_provider_api_key(*store_, "sk-2");
    EXPECT_FALSE(store_->keychain().available());
    std::string stored = lock_store(*store_)->provider.openai_api_key;
    EXPECT_EQ(open_independently(stored, "PC1|me|/home/me"), "sk-2");
    EXPECT_EQ(provider_snapshot(*store_).api_key.view(), "sk-2");
    // Once unavailable, the credential store is not called again in this run.
    int calls = secrets_->calls();
    secrets_->set_mode(FakeSecretStore::Mode::Working);
    set_provider_api_key(*store_, "sk-3");
    (void)load_device_static_secret(*store_);
    EXPECT_EQ(secrets_->calls(), calls);
}

// A keyring locked at start: its secrets are out of reach and every text says why, until the user
// unlocks it, by answering the prompt late or elsewhere after declining it. Then the credential
// store is used again at once, and whoever needs the device key hears of it.
TEST_F(SecretsTest, ALockedKeychainIsUsedAgainOnceUnlockedAndNamedUntilThen) {
    using LateAnswer = platform::SecretStore::LateAnswer;
    const std::string device_key = base64::encode(std::string(32, '\x07'));
    secrets_->put("provider_api_key", "sk-kept");
    secrets_->put("device_static_secret", device_key);

    // No store at all: a key that is not in the file may sit in it, out of reach. A first run has
    // put none there, reachable or not.
    secrets_->set_mode(FakeSecretStore::Mode::Absent);
    EXPECT_FALSE(load_device_static_secret(*store_, false));
    EXPECT_EQ(provider_snapshot(*store_).key_unreadable, kStoreUnreachable);
    std::filesystem::create_directories(temp_.path() / "fresh");
    auto fresh = load_store(temp_.path() / "fresh", secrets_, host());
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(provider_snapshot(**fresh).key_unreadable, "");

    // The prompt is open and nobody answers in time; then the user declines it.
    auto locked = std::make_shared<SettingsStore>(temp_.path() / "locked.json", StoreData{},
                                                  secrets_, host());
    secrets_->set_mode(FakeSecretStore::Mode::Failing);
    EXPECT_FALSE(load_device_static_secret(*locked, false));
    EXPECT_EQ(provider_snapshot(*locked).key_unreadable, kStoreNotAnswering);
    secrets_->answer_late(LateAnswer::StillLocked);
    EXPECT_FALSE(locked->keychain().available());
    EXPECT_EQ(provider_snapshot(*locked).key_unreadable, kKeyringLocked);
    EXPECT_EQ(missing_device_key_reason(*locked), kKeyringLocked);

    // Unlocked elsewhere: the next use finds the store open again.
    int locked_on = 0;
    locked->keychain().on_available_again([&locked_on] { ++locked_on; });
    secrets_->set_mode(FakeSecretStore::Mode::Working);
    auto found = provider_snapshot(*locked);
    EXPECT_EQ(found.api_key.view(), "sk-kept");
    EXPECT_EQ(found.key_unreadable, "");
    EXPECT_TRUE(locked->keychain().available());
    EXPECT_EQ(locked_on, 1);

    // The prompt answered late with the password: used again at once, without a call failing.
    secrets_->set_mode(FakeSecretStore::Mode::Failing);
    EXPECT_FALSE(load_device_static_secret(*locked, false));
    secrets_->answer_late(LateAnswer::Unlocked);
    EXPECT_TRUE(locked->keychain().available());
    EXPECT_EQ(locked_on, 2);
    EXPECT_EQ(device_public_key_b64(*locked).has_value(), true);
    EXPECT_EQ(provider_snapshot(*locked).api_key.view(), "sk-kept");
    // A store that does not answer at all is not asked again.
    secrets_->set_mode(FakeSecretStore::Mode::Failing);
    EXPECT_FALSE(load_device_static_secret(*locked, false));
    const int calls = secrets_->calls();
    secrets_->set_mode(FakeSecretStore::Mode::Working);
    EXPECT_EQ(provider_snapshot(*locked).key_unreadable, kStoreNotAnswering);
    EXPECT_EQ(secrets_->calls(), calls);
}

// Start-up registers its listener only once the store is open: an unlock that came before is told
// to it then, once, so that the device key is read and the page asks again.
TEST_F(SecretsTest, AnUnlockBeforeTheListenerIsToldToItWhenItComes) {
    secrets_->set_mode(FakeSecretStore::Mode::Failing);
    EXPECT_FALSE(load_device_static_secret(*store_, false));
    secrets_->answer_late(platform::SecretStore::LateAnswer::Unlocked);
    ASSERT_TRUE(store_->keychain().available());
    int told = 0;
    store_->keychain().on_available_again([&told] { ++told; });
    EXPECT_EQ(told, 1);
    store_->keychain().on_available_again([&told] { ++told; });
    EXPECT_EQ(told, 1);
    // Removed: a later unlock reaches it no more.
    store_->keychain().on_available_again({});
    secrets_->set_mode(FakeSecretStore::Mode::Failing);
    EXPECT_FALSE(load_device_static_secret(*store_, false));
    secrets_->answer_late(platform::SecretStore::LateAnswer::Unlocked);
    EXPECT_EQ(told, 1);
}

TEST_F(SecretsTest, TheStaticSecretIsExactly32BytesAndNeverSubstituted) {
    auto b64 = [](std::size_t n) { return base64::encode(std::string(n, '\x07')); };
    EXPECT_TRUE(decode_key32(b64(32)));
    EXPECT_FALSE(decode_key32(b64(31)));
    EXPECT_FALSE(decode_key32(b64(33)));
    EXPECT_FALSE(decode_key32(b64(32) + " "));
    EXPECT_TRUE(decode_static_secret(host(), fallback_encrypt(host(), b64(32))));
    EXPECT_FALSE(decode_static_secret(host(), fallback_encrypt(host(), b64(31))));
    EXPECT_FALSE(decode_static_secret(host(), ""));

    EXPECT_FALSE(load_device_static_secret(*store_));
    EXPECT_FALSE(device_public_key_b64(*store_));
    // A bad credential-store entry is not replaced by the file's copy.
    lock_store(*store_)->static_secret_b64 = b64(32);
    secrets_->put("device_static_secret", b64(31));
    EXPECT_FALSE(load_device_static_secret(*store_));

    // RFC 7748's Alice: the public key of her secret.
    auto alice = base64::encode(std::string(
        "\x77\x07\x6d\x0a\x73\x18\xa5\x7d\x3c\x16\xc1\x72\x51\xb2\x66\x45\xdf\x4c\x2f\x87\xeb\xc0"
        "\x99\x2a\xb1\x77\xfb\xa5\x1d\xb9\x2c\x2a",
        32));
    set_device_static_secret(*store_, alice);
    EXPECT_EQ(lock_store(*store_)->static_secret_b64, "");
    EXPECT_EQ(device_public_key_b64(*store_),
              base64::encode(std::string(
                  "\x85\x20\xf0\x09\x89\x30\xa7\x54\x74\x8b\x7d\xdc\xb4\x3e\xf7\x5a\x0d\xbf\x3a\x0d"
                  "\x26\x38\x1a\xf4\xeb\xa4\xa9\x8e\xaa\x9b\x4e\x6a",
                  32)));
}

TEST_F(SecretsTest, ThePairingPasswordVerifiesInConstantTime) {
    const std::uint8_t salt[16] = {1, 2, 3};
    unsigned char digest[32];
    std::string input(reinterpret_cast<const char*>(salt), 16);
    input += "hunter2";
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EXPECT_EQ(hash_password(salt, "hunter2"),
              base64::encode(std::string(reinterpret_cast<char*>(digest), 32)));
    EXPECT_EQ(hash_password(salt, "x").size(), 44u);

    EXPECT_FALSE(verify_pairing_password(*store_, ""));
    lock_store(*store_)->pairing_password = PasswordRecord{
        base64::encode(std::string(input.data(), 16)), hash_password(salt, "hunter2")};
    EXPECT_TRUE(verify_pairing_password(*store_, "hunter2"));
    EXPECT_FALSE(verify_pairing_password(*store_, "hunter3"));
    EXPECT_FALSE(verify_pairing_password(*store_, ""));
    lock_store(*store_)->pairing_password->salt = "not base64!";
    EXPECT_FALSE(verify_pairing_password(*store_, "hunter2"));
}

TEST_F(SecretsTest, PairedDevicesAreFoundNamedAndRemovedByKey) {
    {
        auto data = lock_store(*store_);
        data->paired = {{"p1", "Phone", "K1", 1}, {"p2", " \t", "K2", 2}, {"p3", "Again", "K1", 3}};
    }
    EXPECT_EQ(find_paired_device(*store_, "K1")->device_id, "p1");
    EXPECT_FALSE(find_paired_device(*store_, "k1"));
    EXPECT_EQ(paired_device_name(*store_, "p1"), "Phone");
    EXPECT_EQ(paired_device_name(*store_, "p2"), "p2");
    EXPECT_EQ(paired_device_name(*store_, "zz"), "zz");

    auto removed = test_support::run_async(remove_paired_device(store_, "K1"));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(*removed);
    EXPECT_EQ(list_paired(*store_).size(), 1u);
    std::filesystem::remove(store_->path());
    auto none = test_support::run_async(remove_paired_device(store_, "K9"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(std::filesystem::exists(store_->path()));  // saved all the same
}

}  // namespace
}  // namespace yelt::store
