#pragma once
// The model-provider settings as one plain record: the settings store keeps it in the settings file
// and the providers are built from a snapshot of it.

#include <string>

namespace yelt {

struct ProviderSettings {
    // "ollama", "openai_compat" or "yelt_cloud".
    std::string provider;
    std::string ollama_base_url;
    std::string ollama_model;
    std::string openai_base_url;
    std::string openai_model;
    // In the file: empty, or sealed. Never the key in plain text: the providers are handed it
    // apart, in a wiping buffer.
    std::string openai_api_key;
    bool autopilot = false;
    bool multi_device = false;
    // Empty: the relay is off.
    std::string relay_url;

    // A fresh installation: the local Ollama server, no API key.
    [[nodiscard]] static ProviderSettings defaults() {
        return ProviderSettings{
            .provider = "ollama",
            .ollama_base_url = "http://localhost:11434",
            .ollama_model = "qwen2.5vl:3b",
            .openai_base_url = "https://api.openai.com/v1",
            .openai_model = "gpt-4o-mini",
        };
    }

    friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

}  // namespace yelt
