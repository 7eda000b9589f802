#include "store/secrets.hpp"

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "store/sealed_secret.hpp"

namespace yelt::store {
namespace {

std::string copy_stored_static_secret(SettingsStore& store) {
    auto data = lock_store(store);
    return data->static_secret_b64;
}

bool is_sealed(std::string_view stored) {
    return stored.starts_with(kSealedPrefix);
}

}  // namespace

void set_provider_api_key(SettingsStore& store, std::string_view key) {
    std::string field;
    bool removal_pending = false;
    if (!key.empty()) {
        // A sealed key supersedes whatever the credential store still holds.
        if (!store.keychain().set(kApiKeyAccount, key)) field = fallback_encrypt(store.host(), key);
    } else {
        // The entry may outlive a failed removal: remember to remove it at the next start.
        removal_pending = !store.keychain().remove(kApiKeyAccount);
    }
    auto data = lock_store(store);
    data->provider.openai_api_key = std::move(field);
    if (removal_pending) {
        data->api_key_removal_pending = true;
    } else {
        data->api_key_removal_pending.reset();
    }
}

std::optional<std::string> read_provider_api_key(SettingsStore& store, std::string_view stored,
                                                 bool removal_pending) {
    if (removal_pending) return std::nullopt;
    // The file's copy was written while the credential store failed, so it is the newer one.
    if (is_sealed(stored)) {
        if (auto opened = fallback_decrypt(store.host(), stored.substr(kSealedPrefix.size())))
            return opened;
    } else if (!stored.empty()) {
        return std::string(stored);
    }
    auto entry = store.keychain().get(kApiKeyAccount);
    if (entry && *entry && !(*entry)->empty()) return std::move(**entry);
    return std::nullopt;
}

std::optional<crypto::SecretBytes> decode_key32(std::string_view text) {
    auto bytes = base64::decode(text);
    if (!bytes) return std::nullopt;
    std::optional<crypto::SecretBytes> key;
    if (bytes->size() == crypto::kX25519KeyBytes)
        key.emplace(std::span<const std::uint8_t>(*bytes));
    wipe(std::span<std::uint8_t>(*bytes));
    return key;
}

std::optional<crypto::SecretBytes> decode_static_secret(const platform::HostIdentity& host,
                                                        std::string_view stored) {
    if (stored.empty()) return std::nullopt;
    if (!is_sealed(stored)) return decode_key32(stored);
    auto opened = fallback_decrypt(host, stored.substr(kSealedPrefix.size()));
    if (!opened) return std::nullopt;
    auto key = decode_key32(*opened);
    wipe(*opened);
    return key;
}

void set_device_static_secret(SettingsStore& store, std::string_view secret_b64) {
    std::string field;
    if (!store.keychain().set(kStaticSecretAccount, secret_b64))
        field = fallback_encrypt(store.host(), secret_b64);
    auto data = lock_store(store);
    data->static_secret_b64 = std::move(field);
}

std::optional<crypto::SecretBytes> load_device_static_secret(SettingsStore& store) {
    std::optional<crypto::SecretBytes> secret;
    auto entry = store.keychain().get(kStaticSecretAccount);
    if (entry && *entry) {
        // A bad credential-store entry is not replaced by the file's copy.
        secret = decode_key32(**entry);
        wipe(**entry);
    } else {
        std::string stored = copy_stored_static_secret(store);
        secret = decode_static_secret(store.host(), stored);
        wipe(stored);
    }
    if (!secret) log::error(kStoreTarget, kStaticSecretMissing);
    return secret;
}

std::optional<std::string> device_public_key_b64(SettingsStore& store) {
    auto secret = load_device_static_secret(store);
    if (!secret) return std::nullopt;
    auto public_key = crypto::x25519_public_key(secret->span());
    secret->clear();
    if (!public_key) return std::nullopt;
    return base64::encode(*public_key);
}

namespace {

bool lists_paired_devices(SettingsStore& store) {
    return !lock_store(store)->paired.empty();
}

// The file's copy of the static secret moved into the credential store; false when the file has
// no valid copy.
bool move_file_static_secret(SettingsStore& store) {
    std::string stored = copy_stored_static_secret(store);
    auto secret = decode_static_secret(store.host(), stored);
    wipe(stored);
    if (!secret) return false;
    std::string text = base64::encode(secret->span());
    secret->clear();
    set_device_static_secret(store, text);
    wipe(text);
    return true;
}

void mint_static_secret(SettingsStore& store) {
    auto secret = crypto::SecretBytes::random(crypto::kX25519KeyBytes);
    std::string text = base64::encode(secret.span());
    secret.clear();
    set_device_static_secret(store, text);
    wipe(text);
}

// A new key unpairs every phone, so one is made only where no earlier key can exist: on a first
// run, or when the credential store has answered that it holds none.
void settle_static_secret(SettingsStore& store, bool first_run) {
    using Kind = platform::SecretStoreError::Kind;
    auto entry = store.keychain().get(kStaticSecretAccount);
    if (!entry && entry.error().kind == Kind::Failed) {
        // The credential store may well hold the secret but cannot say so now: this run goes
        // without and the next start tries again.
        log::error(kStoreTarget,
                   "credential store failed; the device static secret is left as it is until the "
                   "next start");
        return;
    }
    if (entry && *entry) {
        bool valid = decode_key32(**entry).has_value();
        wipe(**entry);
        if (valid) {
            // The credential store holds the secret: a clear copy must not stay in the file.
            auto data = lock_store(store);
            if (!data->static_secret_b64.empty() && !is_sealed(data->static_secret_b64))
                wipe(data->static_secret_b64);
            return;
        }
        if (move_file_static_secret(store)) return;
        if (first_run) {
            mint_static_secret(store);
            return;
        }
        log::warn(kStoreTarget,
                  "the credential store's device static secret is not a valid key; no new key is "
                  "made, so pairing is unavailable until it is repaired");
        return;
    }
    if (move_file_static_secret(store)) return;
    const bool store_answered = entry.has_value();
    if (!first_run && !store_answered && lists_paired_devices(store)) {
        // This file's key went to a credential store, and none is reachable now: a new key would
        // unpair every phone.
        log::warn(kStoreTarget,
                  "no credential store is reachable, and the settings file lists paired devices "
                  "whose device static secret is kept there; no new key is made, so pairing is "
                  "unavailable until the credential store is back");
        return;
    }
    mint_static_secret(store);
}

void settle_api_key(SettingsStore& store) {
    std::string stored;
    bool removal_pending = false;
    {
        auto data = lock_store(store);
        stored = data->provider.openai_api_key;
        removal_pending = data->api_key_removal_pending.value_or(false);
    }
    if (removal_pending) {
        // Removed while the credential store failed: its entry goes now, if the store is back.
        if (store.keychain().remove(kApiKeyAccount))
            lock_store(store)->api_key_removal_pending.reset();
    } else if (!stored.empty()) {
        // A key in the file is newer than any entry: it replaces the entry.
        std::optional<std::string> key;
        if (is_sealed(stored)) {
            key = fallback_decrypt(store.host(), stored.substr(kSealedPrefix.size()));
        } else {
            key = stored;
        }
        if (key && !key->empty()) set_provider_api_key(store, *key);
        if (key) wipe(*key);
    }
    wipe(stored);
}

}  // namespace

void secure_secrets_at_start(SettingsStore& store, bool first_run) {
    settle_static_secret(store, first_run);
    settle_api_key(store);
}

}  // namespace yelt::store
