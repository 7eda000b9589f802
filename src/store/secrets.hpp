#pragma once
// The two secrets of the settings store, the provider's API key and the device's X25519 static
// secret: kept in the credential store, else sealed into the settings file. Every function here
// blocks on the credential store: call it on the blocking pool. None of them saves the file.

#include <optional>
#include <string>
#include <string_view>

#include "common/secret_bytes.hpp"
#include "store/settings_store.hpp"

namespace yelt::store {

inline constexpr std::string_view kStaticSecretMissing =
    "device static secret missing/invalid — link auth will fail";
inline constexpr std::string_view kStoreHoldsNoValidKey =
    "the credential store holds no valid device key";
inline constexpr std::string_view kKeyAwaitsKeyring =
    "no device static secret yet: the keyring is read again once it is unlocked, and the key it "
    "holds is used, or one is made if it holds none";
inline constexpr std::string_view kKeyMadeOnUnlock =
    "device static secret made and stored now that the keyring is unlocked; phones can pair";
inline constexpr std::string_view kKeyFoundOnUnlock =
    "device static secret found in the keyring now that it is unlocked";

// A non-empty key goes to the credential store (the stored field then empty) or, when that fails,
// is sealed into the field. An empty key removes the entry and empties the field; when the removal
// fails, the record remembers that the entry must go at the next start.
void set_provider_api_key(SettingsStore& store, std::string_view key);
// The key in effect for the stored field `stored`: none while a removal is pending; else the
// opened sealed field, or the field itself when it is clear text (a key in the file was written
// after the credential store failed, so it is the newer one); else a non-empty credential-store
// entry; nullopt when there is none.
[[nodiscard]] std::optional<std::string> read_provider_api_key(SettingsStore& store,
                                                               std::string_view stored,
                                                               bool removal_pending = false);

// The 32 bytes of a canonical standard-base64 text of exactly 32 bytes.
[[nodiscard]] std::optional<crypto::SecretBytes> decode_key32(std::string_view text);
// The 32 bytes of the stored static_secret_b64: sealed (opened first) or plain base64.
[[nodiscard]] std::optional<crypto::SecretBytes> decode_static_secret(
    const platform::HostIdentity& host, std::string_view stored);
// Stores the base64 text of a 32-byte secret in the credential store (the field then empty) or,
// when that fails, seals it into static_secret_b64.
void set_device_static_secret(SettingsStore& store, std::string_view secret_b64);
// The device's static secret, from the credential store else the file; nullopt (with an ERROR
// logged unless `log_missing` is false) when neither holds a valid one. There is never a
// substitute key. While the choice of the key waits for the credential store, the store is tried
// again first, and the key is chosen once it answers.
[[nodiscard]] std::optional<crypto::SecretBytes> load_device_static_secret(SettingsStore& store,
                                                                           bool log_missing = true);
// Why there is no device static secret, for the user: the credential store is unreachable, locked
// or not answering, or holds no valid key.
[[nodiscard]] std::string_view missing_device_key_reason(SettingsStore& store);
// Standard base64 of the X25519 public key of the static secret; nullopt without a secret.
[[nodiscard]] std::optional<std::string> device_public_key_b64(SettingsStore& store);

// What start-up does before its first save: settle the static secret (keep the credential
// store's and clear any copy in the file, else move the file's copy into it, else make a new one,
// but only on a first run, when the credential store answered that it has none, or when there is
// no credential store and the file's copy cannot be opened; a start whose credential store is
// there but cannot be read, and whose file holds no usable copy, offers the store's unlock prompt
// without waiting and leaves the choice pending until the store answers), then move an API key in
// the file into the credential store over its entry, or finish the removal of a key removed while
// it failed. `first_run`: the settings file did not exist before this start.
void secure_secrets_at_start(SettingsStore& store, bool first_run);

}  // namespace yelt::store
