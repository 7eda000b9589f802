#pragma once
// The program's use of the credential store: its entries, and the availability flag that turns
// off the first time the store fails, so that secrets go to the encrypted fallback for the rest of
// the run.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"

namespace yelt::store {

inline constexpr std::string_view kKeychainService = "com.yelt.desktop";
inline constexpr std::string_view kApiKeyAccount = "provider_api_key";
inline constexpr std::string_view kStaticSecretAccount = "device_static_secret";

inline constexpr std::string_view kKeychainTarget = "yelt_desktop::store::keychain";
inline constexpr std::string_view kKeychainUnavailableWarning =
    "OS keychain unavailable — falling back to encrypted-at-rest file storage for secrets. "
    "Secrets remain on this machine only.";

// Thread-safe. The calls block on the credential store (see platform::SecretStore).
class Keychain {
  public:
    explicit Keychain(std::shared_ptr<platform::SecretStore> secrets);

    [[nodiscard]] bool available() const { return available_.load(); }

    // The entry's text; nullopt when it does not exist or the flag is off (no call is made then).
    // A failure turns the flag off and is returned, so a caller can tell an absent credential
    // store (as good as no entry) from a failing one (the entry's fate unknown).
    [[nodiscard]] std::expected<std::optional<std::string>, platform::SecretStoreError> get(
        std::string_view account);
    // Whether the credential store now holds `secret`; false at once when the flag is off.
    [[nodiscard]] bool set(std::string_view account, std::string_view secret);
    // Removes the entry when the flag is on; a missing entry is no failure. False when the entry's
    // fate is unknown: the flag is off or the credential store failed.
    [[nodiscard]] bool remove(std::string_view account);

    // Turns the flag off; only the call that turns it off logs the warning and keeps the kind.
    void mark_unavailable(const platform::SecretStoreError& error);
    // Why the flag is off, in words for the user ("the credential store is ..."); empty while it
    // is on.
    [[nodiscard]] std::string_view unavailable_reason() const;

  private:
    std::shared_ptr<platform::SecretStore> secrets_;
    std::atomic<bool> available_{true};
    std::atomic<platform::SecretStoreError::Kind> failure_{
        platform::SecretStoreError::Kind::Failed};
};

// The reasons unavailable_reason gives.
inline constexpr std::string_view kStoreUnreachable = "the credential store is unreachable";
inline constexpr std::string_view kStoreNotAnswering =
    "the credential store is locked or not answering";
[[nodiscard]] std::string_view unavailable_reason(platform::SecretStoreError::Kind kind);

}  // namespace yelt::store
