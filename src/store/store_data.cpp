#include "store/store_data.hpp"

namespace yelt::store {

using json::field;

const json::RecordSpec<PasswordRecord>& password_record_spec() {
    static const json::RecordSpec<PasswordRecord> spec{"struct PasswordRecord",
                                                       {
                                                           field("salt", &PasswordRecord::salt),
                                                           field("hash", &PasswordRecord::hash),
                                                       }};
    return spec;
}

const json::RecordSpec<PairedDevice>& paired_device_spec() {
    static const json::RecordSpec<PairedDevice> spec{
        "struct PairedDevice",
        {
            field("device_id", &PairedDevice::device_id),
            field("name", &PairedDevice::name),
            field("pubkey_b64", &PairedDevice::pubkey_b64),
            field("paired_at", &PairedDevice::paired_at),
            field("device_type", &PairedDevice::device_type).or_default(),
        }};
    return spec;
}

const json::RecordSpec<ProviderSettings>& provider_settings_spec() {
    static const json::RecordSpec<ProviderSettings> spec{
        "struct ProviderSettings",
        {
            field("provider", &ProviderSettings::provider),
            field("ollama_base_url", &ProviderSettings::ollama_base_url),
            field("ollama_model", &ProviderSettings::ollama_model),
            field("openai_base_url", &ProviderSettings::openai_base_url),
            field("openai_model", &ProviderSettings::openai_model),
            field("openai_api_key", &ProviderSettings::openai_api_key).or_default(),
            field("autopilot", &ProviderSettings::autopilot).or_default(),
            field("multi_device", &ProviderSettings::multi_device).or_default(),
            field("relay_url", &ProviderSettings::relay_url).or_default(),
        }};
    return spec;
}

const json::RecordSpec<StoreData>& store_data_spec() {
    static const json::RecordSpec<StoreData> spec{
        "struct StoreData",
        {
            field("device_id", &StoreData::device_id),
            field("device_name", &StoreData::device_name),
            field("pairing_password", &StoreData::pairing_password, password_record_spec()),
            field("static_secret_b64", &StoreData::static_secret_b64).or_default(),
            field("paired", &StoreData::paired, paired_device_spec()).or_default(),
            field("provider", &StoreData::provider, provider_settings_spec()).or_default(),
            field("scheduled", &StoreData::scheduled, scheduled_task_spec()).or_default(),
            field("update_last_check_ms", &StoreData::update_last_check_ms).or_default(),
            field("api_key_removal_pending", &StoreData::api_key_removal_pending).skip_if_absent(),
        }};
    return spec;
}

std::expected<PasswordRecord, std::string> password_record_from_json(std::string_view text) {
    return password_record_spec().from_text(text);
}

std::expected<PairedDevice, std::string> paired_device_from_json(std::string_view text) {
    return paired_device_spec().from_text(text);
}

std::expected<ProviderSettings, std::string> provider_settings_from_json(std::string_view text) {
    return provider_settings_spec().from_text(text);
}

std::expected<StoreData, std::string> store_data_from_json(std::string_view text) {
    return store_data_spec().from_text(text);
}

std::string store_data_to_json(const StoreData& data) {
    return store_data_spec().to_pretty_string(data);
}

}  // namespace yelt::store
