#pragma once
// The pairing password and the pairing lock: the password is kept only as a salted hash; setting
// it or entering it opens the lock for 15 minutes, and revoking it forgets every paired phone.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "common/awaitable.hpp"
#include "common/json_value.hpp"
#include "common/secret_bytes.hpp"
#include "platform/command_call.hpp"
#include "store/store_data.hpp"

namespace yelt::commands {

// How long a set or entered password keeps the pairing lock open.
inline constexpr std::int64_t kPairingUnlockWindowMs = 900'000;
inline constexpr std::size_t kPairingSaltBytes = 16;
inline constexpr std::string_view kPasswordTooShort = "password must be at least 4 characters";

// The wall clock in Unix milliseconds; tests substitute their own instant.
using WallClock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t wall_clock_ms();

// A fresh random salt and the password's hash; refuses a password under 4 bytes of UTF-8.
[[nodiscard]] std::expected<store::PasswordRecord, std::string> new_password_record(
    std::string_view password);

[[nodiscard]] bool has_pairing_password(store::SettingsStore& store);

// Replaces the password record, saves, and opens the lock until clock() + 15 minutes. A failed
// save answers its text: the new record stays in memory and the lock is left as it was.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> set_pairing_password(
    std::shared_ptr<app::AppState> state, crypto::SecretText password, WallClock clock);

// True and the lock open until now + 15 minutes for the right password; false, nothing changed,
// otherwise (also when no password is set).
[[nodiscard]] bool unlock_pairing(app::AppState& state, std::string_view password,
                                  std::int64_t now);

// Whole seconds until the lock closes, rounded down; 0 when it is closed.
[[nodiscard]] std::uint64_t pairing_unlock_status(const app::AppState& state, std::int64_t now);

// Forgets the password (saved), then every paired device (saved), closes the lock, ends every
// device session and pushes the roster. Stops at the first failed save with its text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> revoke_pairing_password(
    std::shared_ptr<app::AppState> state);

// Whether `name` is one of the five password and lock commands.
[[nodiscard]] bool is_pairing_command(std::string_view name);

// One call of those commands on the wall clock, its arguments read strictly. The password is
// never logged.
[[nodiscard]] asio::awaitable<platform::CommandResult> run_pairing_command(
    std::shared_ptr<app::AppState> state, std::string name, json::Value args);

}  // namespace yelt::commands
