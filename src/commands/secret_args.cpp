/*
 * Moves secret texts out of parsed JSON arguments into SecretText buffers. take_secret_arg finds a
 * member of an object by key. take_settings_api_key finds the API key either by member name or by
 * its position in the array form.
 */
#include "commands/secret_args.hpp"

#include "commands/command_args.hpp"

namespace yelt::commands {
namespace {

// The text of `value` moved into a wiping buffer, an empty text left behind.
std::optional<crypto::SecretText> take_text(json::Value& value) {
    std::string* text = value.as_string();
    if (!text) return std::nullopt;
    return crypto::SecretText::take(*text);
}

}  // namespace

std::expected<std::optional<crypto::SecretText>, std::string> take_secret_arg(
    std::string_view command, json::Value& args, std::string_view key) {
    json::Object* members = args.as_object();
    // If the arguments are not an object, the key is treated as absent and the result is none.
    auto found = members ? members->find(key) : json::Object::iterator();
    if (!members || found == members->end() || found->second.is_null())
        return std::optional<crypto::SecretText>();
    if (auto secret = take_text(found->second)) return secret;
    // For a value of the wrong kind, optional_arg re-reads the same key only to produce the
    // standard type error. If it accepts the value anyway, none is returned.
    auto refused = optional_arg<std::string>(command, args, key);
    if (!refused) return std::unexpected(std::move(refused).error());
    return std::optional<crypto::SecretText>();
}

std::optional<crypto::SecretText> take_settings_api_key(json::Value& settings) {
    // Index 5 counts from zero in the input schema's field order: provider through openai_model
    // take positions 0 to 4, so openai_api_key is at 5.
    constexpr std::size_t kApiKeyPosition = 5;
    if (json::Object* members = settings.as_object()) {
        auto found = members->find("openai_api_key");
        if (found != members->end()) return take_text(found->second);
    } else if (json::Array* values = settings.as_array()) {
        // An array of five or fewer values carries no key, and the result is none.
        if (values->size() > kApiKeyPosition) return take_text((*values)[kApiKeyPosition]);
    }
    return std::nullopt;
}

}  // namespace yelt::commands
