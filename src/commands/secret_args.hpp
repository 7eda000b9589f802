#pragma once
// Secret arguments (the pairing password, the API key) taken out of a command's arguments into a
// wiping buffer as they are read, so that no plain copy of them stays behind in the arguments.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.hpp"
#include "common/secret_bytes.hpp"

namespace yelt::commands {

// The text argument `key`, moved out of `args` (whose text is overwritten). Absent or null: none.
// Any other kind of value: the argument reader's error, and `args` is left as it was.
[[nodiscard]] std::expected<std::optional<crypto::SecretText>, std::string> take_secret_arg(
    std::string_view command, json::Value& args, std::string_view key);

// The API key of a `UiSettingsInput` value (the "openai_api_key" member, or the sixth value of
// the array form) when it is a text: moved out, and an empty text left in its place, so the record
// still reads as carrying a key. None when the value holds no key text.
[[nodiscard]] std::optional<crypto::SecretText> take_settings_api_key(json::Value& settings);

}  // namespace yelt::commands
