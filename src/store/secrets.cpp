#include "store/secrets.hpp"

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "store/sealed_secret.hpp"

namespace yelt::store {
namespace {

std::string copy_stored_api_key(SettingsStore& store) {
    auto data = lock_store(store);
    return data->provider.openai_api_key;
}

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
    if (!key.empty() && !store.keychain().set(kApiKeyAccount, key))
        field = fallback_encrypt(store.host(), key);
    if (key.empty()) store.keychain().remove(kApiKeyAccount);
    auto data = lock_store(store);
    data->provider.openai_api_key = std::move(field);
}

std::optional<std::string> read_provider_api_key(SettingsStore& store, std::string_view stored) {
    auto entry = store.keychain().get(kApiKeyAccount);
    if (entry && *entry && !(*entry)->empty()) return std::move(**entry);
    if (is_sealed(stored))
        return fallback_decrypt(store.host(), stored.substr(kSealedPrefix.size()));
    if (!stored.empty()) return std::string(stored);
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

void secure_secrets_at_start(SettingsStore& store) {
    auto entry = store.keychain().get(kStaticSecretAccount);
    bool transient = !entry && entry.error().kind == platform::SecretStoreError::Kind::Failed;
    bool settled = false;
    if (entry && *entry) {
        settled = decode_key32(**entry).has_value();
        wipe(**entry);
    }
    if (settled) {
        // The credential store holds the secret: a clear copy must not stay in the file.
        auto data = lock_store(store);
        if (!data->static_secret_b64.empty() && !is_sealed(data->static_secret_b64))
            wipe(data->static_secret_b64);
    } else if (transient) {
        // The credential store may well hold the secret but cannot say so now: making a new one
        // would unpair every phone, so this run goes without and the next start tries again.
        log::error(kStoreTarget,
                   "credential store failed; the device static secret is left as it is until the "
                   "next start");
    } else {
        std::string stored = copy_stored_static_secret(store);
        auto secret = decode_static_secret(store.host(), stored);
        wipe(stored);
        if (!secret) secret = crypto::SecretBytes::random(crypto::kX25519KeyBytes);
        std::string text = base64::encode(secret->span());
        secret->clear();
        set_device_static_secret(store, text);
        wipe(text);
    }

    std::string stored_key = copy_stored_api_key(store);
    if (!stored_key.empty()) {
        if (auto key = read_provider_api_key(store, stored_key)) {
            set_provider_api_key(store, *key);
            wipe(*key);
        }
    }
    wipe(stored_key);
}

}  // namespace yelt::store
