#pragma once
// The program's use of the credential store: its entries, and the availability flag that turns
// off the first time the store fails, so that secrets go to the encrypted fallback. It turns on
// again only once the user unlocks the store's locked collection: by answering late the prompt a
// call ran out of time on, or elsewhere after declining it.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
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

inline constexpr std::string_view kKeychainUnlockedAgain =
    "OS keychain unlocked — secrets are kept in it again";
inline constexpr std::string_view kKeychainPromptDeclined =
    "OS keychain unlock prompt answered, but the keychain stays locked";

// Thread-safe. The calls block on the credential store (see platform::SecretStore).
class Keychain {
  public:
    explicit Keychain(std::shared_ptr<platform::SecretStore> secrets);
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;
    ~Keychain();

    [[nodiscard]] bool available() const { return available_.load(); }

    // The entry's text; nullopt when the credential store answers that it does not exist. A
    // failure turns the flag off and is returned, so a caller can tell an absent credential store
    // (as good as no entry) from a failing one (the entry's fate unknown); while the flag is off
    // no call is made and the failure that turned it off is returned.
    [[nodiscard]] std::expected<std::optional<std::string>, platform::SecretStoreError> get(
        std::string_view account);
    // Whether the credential store now holds `secret`; false at once when the flag is off.
    [[nodiscard]] bool set(std::string_view account, std::string_view secret);
    // Removes the entry when the flag is on; a missing entry is no failure. False when the entry's
    // fate is unknown: the flag is off or the credential store failed.
    [[nodiscard]] bool remove(std::string_view account);

    // While the flag is off because the store is locked: offers the user the store's unlock
    // prompt without waiting for the answer (which turns the flag on as a late answer does, and
    // is told to the listener). True when the store can be read now.
    [[nodiscard]] bool offer_unlock();

    // Turns the flag off; only the call that turns it off logs the warning and keeps the kind.
    void mark_unavailable(const platform::SecretStoreError& error);
    // Why the flag is off, in words for the user ("the credential store is ..."): why an entry it
    // may hold cannot be read now. Empty while it is on.
    [[nodiscard]] std::string_view unavailable_reason() const;

    // `listener` is called each time the flag turns on again, on whichever thread saw the store
    // unlocked (the credential store's own, or a caller's), and at once when it turned on again
    // while no listener was there to hear it. It must return at once and must not call this
    // keychain. An empty listener removes the old one, which is neither running nor called once
    // this returns.
    void on_available_again(std::function<void()> listener);

  private:
    // While the store is known to be locked (the user declined to unlock it), whether someone
    // has unlocked it since: then the flag turns on again.
    bool unlocked_since();
    void late_answer(platform::SecretStore::LateAnswer answer);
    // Under state_mutex_: the flag turns on again, or the store is known to be locked.
    void apply(platform::SecretStore::LateAnswer answer);

    std::shared_ptr<platform::SecretStore> secrets_;
    std::atomic<bool> available_{true};
    std::atomic<platform::SecretStoreError::Kind> failure_{
        platform::SecretStoreError::Kind::Failed};
    // Orders the flag's turns, so that an answer to a prompt is never overtaken by the failure of
    // the call that opened it.
    std::mutex state_mutex_;
    std::optional<platform::SecretStore::LateAnswer> early_answer_;
    std::function<void()> listener_;
    // The flag turned on again while there was no listener.
    bool unheard_ = false;
};

// The reasons unavailable_reason gives.
inline constexpr std::string_view kStoreUnreachable = "the credential store is unreachable";
inline constexpr std::string_view kStoreNotAnswering =
    "the credential store is locked or not answering";
inline constexpr std::string_view kKeyringLocked =
    "the keyring is locked; unlock it, then try again";
[[nodiscard]] std::string_view unavailable_reason(platform::SecretStoreError::Kind kind);

}  // namespace yelt::store
