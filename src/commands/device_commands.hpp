#pragma once
// The paired-device list of the settings drawer: list the paired phones with their connection
// state, rename one, set its type, unpair it. A phone is named by its public-key text; every
// change is saved and then announced through the device roster.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "common/awaitable.hpp"
#include "common/json_value.hpp"
#include "platform/command_call.hpp"

namespace yelt::commands {

// The device types that are stored; any other request is stored as "other".
inline constexpr std::string_view kDeviceTypePhone = "phone";
inline constexpr std::string_view kDeviceTypeTablet = "tablet";
inline constexpr std::string_view kDeviceTypeOther = "other";

// "phone" and "tablet" as they are (case-sensitive), anything else "other".
[[nodiscard]] std::string_view stored_device_type(std::string_view requested);

// The device list JSON: paired devices merged with the live sessions.
[[nodiscard]] std::string list_devices(const link::LinkState& link);

// The first paired device with exactly this key gets the trimmed name (an empty one too); saves
// even when none matched, then pushes the roster. A failed save answers its text and pushes
// nothing.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> rename_device(
    std::shared_ptr<app::AppState> state, std::string pubkey_b64, std::string name);

// Likewise with the stored form of the requested type.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> set_device_type(
    std::shared_ptr<app::AppState> state, std::string pubkey_b64, std::string device_type);

// Removes every paired device with this key (saved), then ends every session of the key and
// pushes the roster, whether one was removed or not. A failed save answers its text and touches
// no session.
[[nodiscard]] asio::awaitable<std::expected<bool, std::string>> unpair_device(
    std::shared_ptr<app::AppState> state, std::string pubkey_b64);

// Whether `name` is one of the four device commands.
[[nodiscard]] bool is_device_command(std::string_view name);

// One call of those commands, its arguments read strictly.
[[nodiscard]] asio::awaitable<platform::CommandResult> run_device_command(
    std::shared_ptr<app::AppState> state, std::string name, json::Value args);

}  // namespace yelt::commands
