#pragma once
// The settings record kept in "yelt-store.json" and its nested records, with the readers and the
// writer of the file's form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "common/provider_settings.hpp"
#include "store/scheduled_task.hpp"

namespace yelt::store {

// The pairing password: standard base64 of 16 salt bytes and of SHA-256(salt, password).
struct PasswordRecord {
    std::string salt;
    std::string hash;
    friend bool operator==(const PasswordRecord&, const PasswordRecord&) = default;
};

inline constexpr std::string_view kDefaultDeviceType = "phone";

struct PairedDevice {
    std::string device_id;
    std::string name;
    // Standard base64 of the phone's X25519 public key, as the phone sent it; identifies it.
    std::string pubkey_b64;
    std::int64_t paired_at = 0;
    std::string device_type{kDefaultDeviceType};
    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

struct StoreData {
    std::string device_id;
    std::string device_name;
    std::optional<PasswordRecord> pairing_password;
    // Empty while the credential store holds the device's static secret; else sealed ("enc:").
    std::string static_secret_b64;
    std::vector<PairedDevice> paired;
    ProviderSettings provider = ProviderSettings::defaults();
    std::vector<ScheduledTask> scheduled;
    std::int64_t update_last_check_ms = 0;
    // True while an API key removed when the credential store failed may still sit in that store:
    // the next start deletes the entry there. Absent (and not written) otherwise.
    std::optional<bool> api_key_removal_pending;
    friend bool operator==(const StoreData&, const StoreData&) = default;
};

[[nodiscard]] const json::RecordSchema<PasswordRecord>& password_record_schema();
[[nodiscard]] const json::RecordSchema<PairedDevice>& paired_device_schema();
[[nodiscard]] const json::RecordSchema<ProviderSettings>& provider_settings_schema();
[[nodiscard]] const json::RecordSchema<StoreData>& store_data_schema();

[[nodiscard]] std::expected<PasswordRecord, std::string> password_record_from_json(
    std::string_view text);
[[nodiscard]] std::expected<PairedDevice, std::string> paired_device_from_json(
    std::string_view text);
[[nodiscard]] std::expected<ProviderSettings, std::string> provider_settings_from_json(
    std::string_view text);
// The whole settings file; an error anywhere refuses all of it.
[[nodiscard]] std::expected<StoreData, std::string> store_data_from_json(std::string_view text);

// The file's form: pretty, every key in declared order, no final line feed.
[[nodiscard]] std::string store_data_to_json(const StoreData& data);

}  // namespace yelt::store
