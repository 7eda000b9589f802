#include "store/secrets.hpp"

#include <cstdint>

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
void try_pending_key(SettingsStore& store);
}  // namespace

std::optional<crypto::SecretBytes> load_device_static_secret(SettingsStore& store,
                                                             bool log_missing) {
    // Every reader tries the store again while the key's choice waits for it, so the key chosen
    // then is the one every reader gets.
    try_pending_key(store);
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
              "cannot be read now",
              {log::text("reason", reason)});
}

// Where the static secret in effect came from once the credential store has answered.
enum class Settled : std::uint8_t { StoreKey, FileKey, NewKey, NoKey };

// The static secret settled by what the credential store answered: its entry, or nullopt when it
// has none.
Settled settle_by_answer(SettingsStore& store, const std::optional<std::string>& entry,
                         bool first_run) {
    if (entry) {
        if (decode_key32(*entry).has_value()) {
            // The credential store's key is the one: a copy left in the file is stale or
            // redundant, and a later start with the store locked must not fall back to it.
            wipe(lock_store(store)->static_secret_b64);
            return Settled::StoreKey;
        }
        if (move_file_static_secret(store)) return Settled::FileKey;
        if (first_run) {
            mint_static_secret(store);
            return Settled::NewKey;
        }
        run_without_static_secret(kStoreHoldsNoValidKey);
        return Settled::NoKey;
    }
    if (move_file_static_secret(store)) return Settled::FileKey;
    mint_static_secret(store);
    return Settled::NewKey;
}

// The choice a start left pending while its credential store could not be read, made once the
// store answers, as that start would have made it with the answer. False while it still cannot
// be read.
bool settle_pending_key(SettingsStore& store, bool first_run) {
    auto entry = store.keychain().get(kStaticSecretAccount);
    if (!entry) return false;
    const Settled settled = settle_by_answer(store, *entry, first_run);
    if (*entry) wipe(**entry);
    if (settled == Settled::NoKey) return true;
    log::info(kStoreTarget, settled == Settled::NewKey ? kKeyMadeOnUnlock : kKeyFoundOnUnlock);
    // A key the credential store failed to take at this moment is sealed into the file.
    if (auto saved = save_store_blocking(store); !saved)
        log::error(kStoreTarget, "the settings could not be saved with the device key",
                   {log::text("error", saved.error())});
    return true;
}

void try_pending_key(SettingsStore& store) {
    store.settle_pending_key(
        [&store](bool first_run) { return settle_pending_key(store, first_run); });
}

// A new key unpairs every phone, so one is made only where no earlier key can be read later: on a
// first run, when the credential store answers that it holds none, or when there is no credential
// store and the file's own copy is lost. A credential store that is there but cannot be read now
// (locked, or waiting on its unlock prompt) may hold the key, even on a first run (the settings
// file may have been lost): the user is offered its unlock, and the choice waits for its answer
// rather than for a restart.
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
    const Kind kind = entry.error().kind;
    if (usable) {
        // Without a credential store to move it to, it is sealed again under a fresh nonce.
        if (kind == Kind::Absent) (void)move_file_static_secret(store);
        return;
    }
    if (kind == Kind::Absent) {
        // Without any credential store the key lived only in the file: an unreadable copy is lost.
        if (first_run || lost) {
            mint_static_secret(store);
        } else {
            run_without_static_secret(unavailable_reason(kind));
        }
        return;
    }
    store.defer_key_choice(first_run);
    // Where no look-up of ours has prompted (the store shows nothing of ours while it is locked),
    // the user is offered the unlock; a prompt already open answers late to the same listener.
    if (store.keychain().offer_unlock()) {
        try_pending_key(store);
        return;
    }
    log::warn(kStoreTarget, kKeyAwaitsKeyring, {log::text("reason", unavailable_reason(kind))});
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
