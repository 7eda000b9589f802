/*
 * Reads and updates the pairing password record and the paired-device list kept in the settings
 * store, each access under the lock that lock_store holds for its scope. The readers copy out what
 * they need and let the lock go before hashing or returning. remove_paired_device ends its locked
 * block before awaiting save_store, so the save runs with the lock released.
 */
#include "store/pairing.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace yelt::store {

std::string hash_password(std::span<const std::uint8_t> salt, std::string_view password) {
    crypto::Sha256 hash;
    hash.update(salt);
    hash.update(crypto::as_bytes(password));
    return base64::encode(hash.finish());
}

bool verify_pairing_password(SettingsStore& store, std::string_view password) {
    PasswordRecord record;
    {
        auto data = lock_store(store);
        if (!data->pairing_password) return false;
        // Copied so that the lock is released before the salt is decoded and the hash computed.
        record = *data->pairing_password;
    }
    auto salt = base64::decode(record.salt);
    // A salt that is not valid base64 reads as a wrong password, not as an error.
    if (!salt) return false;
    return crypto::constant_time_equal(hash_password(*salt, password), record.hash);
}

std::optional<PairedDevice> find_paired_device(SettingsStore& store, std::string_view pubkey_b64) {
    auto data = lock_store(store);
    for (const auto& device : data->paired)
        if (device.pubkey_b64 == pubkey_b64) return device;
    return std::nullopt;
}

asio::awaitable<std::expected<bool, std::string>> remove_paired_device(
    std::shared_ptr<SettingsStore> store, std::string pubkey_b64) {
    bool removed = false;
    {
        auto data = lock_store(*store);
        auto erased = std::erase_if(data->paired, [&](const PairedDevice& device) {
            return device.pubkey_b64 == pubkey_b64;
        });
        removed = erased > 0;
    }
    // The lock's block has ended, so the store is not held locked while the coroutine is suspended
    // in the save.
    auto saved = co_await save_store(store);
    if (!saved) co_return std::unexpected(std::move(saved).error());
    co_return removed;
}

std::string paired_device_name(SettingsStore& store, std::string_view device_id) {
    auto data = lock_store(store);
    for (const auto& device : data->paired) {
        if (device.device_id != device_id) continue;
        if (!text::trim(device.name).empty()) return device.name;
        // Only the first entry with this id counts: if its name is blank, the id is returned even
        // when a later entry with the same id has a name.
        break;
    }
    return std::string(device_id);
}

}  // namespace yelt::store
