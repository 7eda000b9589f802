#pragma once
// The history panel's commands: list the newest finished tasks, tell whether clearing needs the
// pairing password, and clear the history (checking that password when one is set).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "common/awaitable.hpp"
#include "common/json_value.hpp"
#include "common/secret_bytes.hpp"
#include "platform/command_call.hpp"

namespace yelt::commands {

inline constexpr std::size_t kDefaultHistoryLimit = 200;
inline constexpr std::size_t kMaxHistoryLimit = 1000;
inline constexpr std::string_view kClearNeedsPassword =
    "Enter the pairing password to clear the history.";
inline constexpr std::string_view kClearWrongPassword = "That password is not right.";

// 200 when none is given, else the given one capped at 1,000.
[[nodiscard]] std::size_t history_limit(std::optional<std::uint64_t> limit);

// The newest entries, newest first, as a JSON array; [] when there is no readable history.
[[nodiscard]] asio::awaitable<std::string> list_history_json(
    std::shared_ptr<store::HistoryLog> history, std::optional<std::uint64_t> limit);

// With a pairing password set, an absent or empty or wrong password deletes nothing; otherwise
// the history file is deleted (a missing one is no error).
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> clear_history(
    std::shared_ptr<app::AppState> state, std::optional<crypto::SecretText> password);

// Whether `name` is one of the three history commands.
[[nodiscard]] bool is_history_command(std::string_view name);

// One call of those commands, its arguments read strictly. The password is never logged.
[[nodiscard]] asio::awaitable<platform::CommandResult> run_history_command(
    std::shared_ptr<app::AppState> state, std::string name, json::Value args);

}  // namespace yelt::commands
