#pragma once
// The pairing password and the paired phones as the settings store keeps them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/awaitable.hpp"
#include "store/settings_store.hpp"

namespace yelt::store {

[[nodiscard]] inline std::string_view default_device_type() {
    return kDefaultDeviceType;
}

// Standard base64 of SHA-256 over the salt bytes followed by the password's bytes.
[[nodiscard]] std::string hash_password(std::span<const std::uint8_t> salt,
                                        std::string_view password);
// Whether a pairing password is set and `password` is it; every problem reads as "no". The hashes
// are compared in constant time.
[[nodiscard]] bool verify_pairing_password(SettingsStore& store, std::string_view password);

// The first paired device with exactly this public-key text.
[[nodiscard]] std::optional<PairedDevice> find_paired_device(SettingsStore& store,
                                                             std::string_view pubkey_b64);
// Removes every paired device with this public-key text and saves, whether or not one was there;
// whether one was removed, or the save's error (the removal then stays in memory).
[[nodiscard]] asio::awaitable<std::expected<bool, std::string>> remove_paired_device(
    std::shared_ptr<SettingsStore> store, std::string pubkey_b64);
// The name to show for a device id: its paired name when that is not blank, else the id.
[[nodiscard]] std::string paired_device_name(SettingsStore& store, std::string_view device_id);

}  // namespace yelt::store
