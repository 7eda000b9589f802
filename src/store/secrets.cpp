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
        if (store.keychain().set(kApiKeyAccount, key)) {
            store.note_api_key_in_keychain(true);
        } else {
            field = fallback_encrypt(store.host(), key);
        }
    } else {
        // The entry may outlive a failed removal: remember to remove it at the next start.
        removal_pending = !store.keychain().remove(kApiKeyAccount);
        if (!removal_pending) store.note_api_key_in_keychain(false);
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

namespace {
void try_pending_first_run_key(SettingsStore& store);
}  // namespace

std::optional<crypto::SecretBytes> load_device_static_secret(SettingsStore& store,
                                                             bool log_missing) {
    // Every reader tries the store again while a first run's key waits for its unlock, so the
    // key made then is the one every reader gets.
    try_pending_first_run_key(store);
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
    if (!secret && log_missing) log::error(kStoreTarget, kStaticSecretMissing);
    return secret;
}

std::string_view missing_device_key_reason(SettingsStore& store) {
    std::string_view reason = store.keychain().unavailable_reason();
    return reason.empty() ? kStoreHoldsNoValidKey : reason;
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

// The file's copy of the static secret moved into the credential store (or sealed again when that
// fails); false when the file has no valid copy.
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

void run_without_static_secret(std::string_view reason) {
    log::warn(kStoreTarget,
              "no device static secret this run; no new key is made, as one may be kept where it "
              "cannot be read now: it is read once the keyring is unlocked, or at the next start",
              {log::text("reason", reason)});
}

// The static secret settled by what the credential store answered: its entry, or nullopt when it
// has none. Whether the store's valid key was there to keep.
bool settle_by_answer(SettingsStore& store, const std::optional<std::string>& entry,
                      bool first_run) {
    if (entry) {
        if (decode_key32(*entry).has_value()) {
            // The credential store's key is the one: a copy left in the file is stale or
            // redundant, and a later start with the store locked must not fall back to it.
            wipe(lock_store(store)->static_secret_b64);
            return true;
        }
        if (move_file_static_secret(store)) return false;
        if (first_run) {
            mint_static_secret(store);
            return false;
        }
        run_without_static_secret(kStoreHoldsNoValidKey);
        return false;
    }
    if (!move_file_static_secret(store)) mint_static_secret(store);
    return false;
}

// What a first run whose credential store was locked left pending, done once the store answers,
// as that run would have done with the store unlocked. False while it still cannot be read.
bool settle_pending_first_run_key(SettingsStore& store) {
    auto entry = store.keychain().get(kStaticSecretAccount);
    if (!entry) return false;
    const bool kept = settle_by_answer(store, *entry, true);
    if (*entry) wipe(**entry);
    log::info(kStoreTarget, kept ? kFirstRunKeyFound : kFirstRunKeyMade);
    // A key the credential store failed to take at this moment is sealed into the file.
    if (auto saved = save_store_blocking(store); !saved)
        log::error(kStoreTarget, "the settings could not be saved with the device key",
                   {log::text("error", saved.error())});
    return true;
}

void try_pending_first_run_key(SettingsStore& store) {
    store.settle_first_run_key([&store] { return settle_pending_first_run_key(store); });
}

// A new key unpairs every phone, so one is made only where no earlier key can be read later: on a
// first run, when the credential store answers that it holds none, or when there is no credential
// store and the file's own copy is lost. An empty field on a later start means the key is in a
// credential store that cannot be read now. A first run's locked credential store may hold a key
// from before the settings file was lost: the user is offered its unlock, and the choice waits
// for the store to answer.
void settle_static_secret(SettingsStore& store, bool first_run) {
    using Kind = platform::SecretStoreError::Kind;
    auto entry = store.keychain().get(kStaticSecretAccount);
    if (entry) {
        (void)settle_by_answer(store, *entry, first_run);
        if (*entry) wipe(**entry);
        return;
    }
    // The credential store cannot be read. A copy in the file serves this run.
    std::string stored = copy_stored_static_secret(store);
    const bool usable = decode_static_secret(store.host(), stored).has_value();
    const bool lost = !usable && !stored.empty();
    wipe(stored);
    const bool absent = entry.error().kind == Kind::Absent;
    if (usable) {
        if (absent) (void)move_file_static_secret(store);  // sealed again under a fresh nonce
        return;
    }
    // Without any credential store the key lived only in the file: an unreadable copy is lost.
    if (absent && (first_run || lost)) {
        mint_static_secret(store);
        return;
    }
    if (first_run && entry.error().kind == Kind::Locked) {
        store.defer_first_run_key();
        if (store.keychain().offer_unlock()) {
            try_pending_first_run_key(store);
            return;
        }
        log::warn(kStoreTarget, kFirstRunKeyAwaitsUnlock,
                  {log::text("reason", unavailable_reason(entry.error().kind))});
        return;
    }
    run_without_static_secret(unavailable_reason(entry.error().kind));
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
        if (store.keychain().remove(kApiKeyAccount)) {
            store.note_api_key_in_keychain(false);
            lock_store(store)->api_key_removal_pending.reset();
        }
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
