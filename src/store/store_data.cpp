/*
 * Defines the JSON schemas that bind the settings file's records to their structs, along with the
 * readers and the writer built on them. Each schema is a function-local static, built on its first
 * call and then shared by reference. The StoreData schema nests the password, paired-device,
 * provider-settings and scheduled-task schemas, so building it calls those functions first. Every
 * reader runs text through its schema's from_text and returns either the record or an error
 * string. The writer goes through the same StoreData schema as store_data_from_json, so reading
 * and writing share one field list.
 */
#include "store/store_data.hpp"

namespace yelt::store {

using json::field;

const json::RecordSchema<PasswordRecord>& password_record_schema() {
    // Both keys are bound without or_default, unlike most fields of the larger records below; the
    // first argument names the record.
    static const json::RecordSchema<PasswordRecord> schema{"struct PasswordRecord",
                                                           {
                                                               field("salt", &PasswordRecord::salt),
                                                               field("hash", &PasswordRecord::hash),
                                                           }};
    return schema;
}

const json::RecordSchema<PairedDevice>& paired_device_schema() {
    // The fields follow PairedDevice's member order. device_type is the only one marked
    // or_default, and its member initializer is kDefaultDeviceType, "phone".
    static const json::RecordSchema<PairedDevice> schema{
        "struct PairedDevice",
        {
            field("device_id", &PairedDevice::device_id),
            field("name", &PairedDevice::name),
            field("pubkey_b64", &PairedDevice::pubkey_b64),
            field("paired_at", &PairedDevice::paired_at),
            field("device_type", &PairedDevice::device_type).or_default(),
        }};
    return schema;
}

const json::RecordSchema<ProviderSettings>& provider_settings_schema() {
    // The first five fields carry no modifier, and the four after openai_model are marked
    // or_default.
    static const json::RecordSchema<ProviderSettings> schema{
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
    return schema;
}

const json::RecordSchema<StoreData>& store_data_schema() {
    // pairing_password is a std::optional but takes neither modifier. api_key_removal_pending
    // alone uses skip_if_absent. The nested records pass their own schema as a third argument,
    // which initialises those statics here if they are not built yet.
    static const json::RecordSchema<StoreData> schema{
        "struct StoreData",
        {
            field("device_id", &StoreData::device_id),
            field("device_name", &StoreData::device_name),
            field("pairing_password", &StoreData::pairing_password, password_record_schema()),
            field("static_secret_b64", &StoreData::static_secret_b64).or_default(),
            field("paired", &StoreData::paired, paired_device_schema()).or_default(),
            field("provider", &StoreData::provider, provider_settings_schema()).or_default(),
            field("scheduled", &StoreData::scheduled, scheduled_task_schema()).or_default(),
            field("update_last_check_ms", &StoreData::update_last_check_ms).or_default(),
            field("api_key_removal_pending", &StoreData::api_key_removal_pending).skip_if_absent(),
        }};
    return schema;
}

std::expected<PasswordRecord, std::string> password_record_from_json(std::string_view text) {
    // Each reader hands back the schema's result unchanged, error string included.
    return password_record_schema().from_text(text);
}

std::expected<PairedDevice, std::string> paired_device_from_json(std::string_view text) {
    return paired_device_schema().from_text(text);
}

std::expected<ProviderSettings, std::string> provider_settings_from_json(std::string_view text) {
    return provider_settings_schema().from_text(text);
}

std::expected<StoreData, std::string> store_data_from_json(std::string_view text) {
    return store_data_schema().from_text(text);
}

std::string store_data_to_json(const StoreData& data) {
    // Uses the same schema as store_data_from_json, so the written keys are the ones that reader
    // binds.
    return store_data_schema().to_pretty_string(data);
}

}  // namespace yelt::store
