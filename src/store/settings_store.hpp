#pragma once
// The one shared settings store: the settings record in memory behind its lock, written back as a
// whole to "yelt-store.json" by every save, and the credential store that keeps its secrets.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/awaitable.hpp"
#include "common/secret_bytes.hpp"
#include "platform/host_identity.hpp"
#include "platform/secret_store.hpp"
#include "store/keychain.hpp"
#include "store/store_data.hpp"

namespace yelt::store {

inline constexpr std::string_view kStoreFileName = "yelt-store.json";
inline constexpr std::string_view kStoreTarget = "yelt_desktop::store";
inline constexpr std::string_view kFallbackInUseWarning =
    "OS keychain unavailable — secrets use the encrypted file fallback";

class SettingsStore {
  public:
    SettingsStore(std::filesystem::path path, StoreData data,
                  std::shared_ptr<platform::SecretStore> secrets, platform::HostIdentity host);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] Keychain& keychain() { return keychain_; }
    [[nodiscard]] const platform::HostIdentity& host() const { return host_; }

    // Whether the credential store may hold an API key this program put there: a key that cannot
    // be read is then named as out of reach rather than as missing. True unless this run began
    // without a settings file and no key has gone to the credential store since, or its entry has
    // been removed.
    [[nodiscard]] bool api_key_may_be_in_keychain() const { return api_key_in_keychain_.load(); }
    void note_api_key_in_keychain(bool may) { api_key_in_keychain_.store(may); }

    // A start that could not read its credential store, and whose file holds no usable copy of
    // the device key, leaves the choice of the key pending until the store can be read.
    // `first_run`: the settings file did not exist before this start.
    void defer_key_choice(bool first_run);
    // While the choice is pending, runs `settle` with the start's `first_run` (never two at once:
    // a key is made once); it ends the wait by returning true. Blocks while another runs.
    void settle_pending_key(const std::function<bool(bool first_run)>& settle);

  private:
    friend class StoreLock;
    friend std::expected<void, std::string> save_store_blocking(SettingsStore& store);

    std::filesystem::path path_;
    std::mutex data_mutex_;
    StoreData data_;
    // Held across a whole save, so saves reach the file in the order of their snapshots.
    std::mutex save_mutex_;
    Keychain keychain_;
    platform::HostIdentity host_;
    std::atomic<bool> api_key_in_keychain_{true};
    std::mutex key_choice_mutex_;
    std::atomic<bool> key_choice_pending_{false};
    bool key_choice_first_run_ = false;  // under key_choice_mutex_
};

// Exclusive access to the record. Hold it only to copy or change fields: never across an await,
// a save or a credential-store call.
class StoreLock {
  public:
    explicit StoreLock(SettingsStore& store) : lock_(store.data_mutex_), data_(&store.data_) {}
    [[nodiscard]] StoreData& operator*() { return *data_; }
    [[nodiscard]] StoreData* operator->() { return data_; }

  private:
    std::unique_lock<std::mutex> lock_;
    StoreData* data_;
};

[[nodiscard]] inline StoreLock lock_store(SettingsStore& store) {
    return StoreLock(store);
}

// Writes a snapshot of the record: taken under the lock, written to a temporary file in the same
// folder (0600), flushed to disk and renamed over the settings file, so the file always holds one
// whole snapshot. Blocks: from a coroutine use save_store.
[[nodiscard]] std::expected<void, std::string> save_store_blocking(SettingsStore& store);
// save_store_blocking on the blocking pool.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> save_store(
    std::shared_ptr<SettingsStore> store);

// Opens the settings file in `data_dir` (or makes a new identity when it does not exist), secures
// the secrets and saves once. The error text stops start-up. Blocks on the file and the
// credential store.
[[nodiscard]] std::expected<std::shared_ptr<SettingsStore>, std::string> load_store(
    const std::filesystem::path& data_dir, std::shared_ptr<platform::SecretStore> secrets,
    platform::HostIdentity host);

// "Yelt Desktop (name)" from the computer name, else the host name; "Yelt Desktop" without one.
[[nodiscard]] std::string default_device_name(const platform::HostIdentity& host);

[[nodiscard]] std::string store_device_id(SettingsStore& store);
[[nodiscard]] std::vector<PairedDevice> list_paired(SettingsStore& store);
[[nodiscard]] std::vector<ScheduledTask> list_scheduled(SettingsStore& store);
// The provider settings with the usable API key held apart in a wiping buffer: settings'
// openai_api_key is empty, api_key empty when there is no key.
struct ProviderSnapshot {
    ProviderSettings settings;
    crypto::SecretText api_key;
    // Without a key: why one the credential store may hold cannot be read now (no store, a locked
    // keyring, a store that does not answer), in words for the user; empty when there is none.
    std::string_view key_unreadable;
};
// Blocks on the credential store: call it on the blocking pool.
[[nodiscard]] ProviderSnapshot provider_snapshot(SettingsStore& store);

}  // namespace yelt::store
