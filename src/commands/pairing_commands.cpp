/*
 * Manages the pairing password and the timed unlock window. The password record (salt and hash)
 * lives in the settings store, the unlock deadline lives in AppState as wall-clock milliseconds,
 * and the pairing generation lives in the link state. Setting or revoking the password first
 * advances that generation, so codes and tokens made earlier stop working, then saves the store.
 * Unlocking checks the password and moves the deadline forward; the status turns the deadline into
 * whole seconds left. run_pairing_command routes the five names and passes its clock value on to
 * the time-dependent calls.
 */
#include "commands/pairing_commands.hpp"

#include <utility>

#include "commands/command_args.hpp"
#include "commands/command_names.hpp"
#include "commands/secret_args.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "link/roster.hpp"
#include "store/pairing.hpp"
#include "store/settings_store.hpp"

namespace yelt::commands {

std::int64_t wall_clock_ms() {
    return static_cast<std::int64_t>(now_ms());
}

std::expected<store::PasswordRecord, std::string> new_password_record(std::string_view password) {
    // Example: "abc" is refused, while two letters that each take two bytes in UTF-8 pass with
    // four bytes.
    if (password.size() < 4)  // bytes, not characters
        return std::unexpected(std::string(kPasswordTooShort));
    // A fresh random salt for each record, so the same password set twice is stored with a
    // different salt.
    auto salt = crypto::random_bytes(kPairingSaltBytes);
    return store::PasswordRecord{base64::encode(salt), store::hash_password(salt, password)};
}

bool has_pairing_password(store::SettingsStore& store) {
    // The lock guard is a temporary, so the store stays locked only while has_value is read.
    return store::lock_store(store)->pairing_password.has_value();
}

asio::awaitable<std::expected<void, std::string>> set_pairing_password(
    std::shared_ptr<app::AppState> state, crypto::SecretText password, WallClock clock) {
    auto record = new_password_record(password.view());
    // The plain text is cleared as soon as the record is built, before any await.
    password.clear();
    if (!record) co_return std::unexpected(std::move(record).error());
    // A code shown, or being made, under the old password must not pair a phone under the new one.
    state->link->advance_pairing_generation();
    // Replaces any previous record. A too-short password returned earlier, leaving both the old
    // record and the generation untouched.
    store::lock_store(*state->store)->pairing_password = std::move(*record);
    auto saved = co_await store::save_store(state->store);
    if (!saved) co_return std::unexpected(std::move(saved).error());
    // Only after a successful save, the window opens as if unlocked, so pairing can start right
    // away.
    state->pairing_unlocked_until_ms.store(clock() + kPairingUnlockWindowMs);
    co_return std::expected<void, std::string>{};
}

bool unlock_pairing(app::AppState& state, std::string_view password, std::int64_t now) {
    if (!store::verify_pairing_password(*state.store, password)) return false;
    // Example: with now at 1,000,000 the deadline becomes 1,000,000 plus kPairingUnlockWindowMs. A
    // wrong password leaves any open window as it is.
    state.pairing_unlocked_until_ms.store(now + kPairingUnlockWindowMs);
    return true;
}

std::uint64_t pairing_unlock_status(const app::AppState& state, std::int64_t now) {
    const std::int64_t deadline = state.pairing_unlocked_until_ms.load();
    // A deadline far in the past must not overflow into "open".
    std::int64_t remaining = 0;
    // Example: a deadline of 65,500 with now at 5,000 leaves 60,500 ms, answered as 60. A
    // subtraction that overflows answers 0.
    if (__builtin_sub_overflow(deadline, now, &remaining) || remaining <= 0) return 0;
    return static_cast<std::uint64_t>(remaining / 1000);
}

asio::awaitable<std::expected<void, std::string>> revoke_pairing_password(
    std::shared_ptr<app::AppState> state) {
    // Before anything else: a code shown or being made before the revoke, and a phone pairing
    // with a token taken before it, must pair nothing after it.
    state->link->advance_pairing_generation();
    store::lock_store(*state->store)->pairing_password.reset();
    auto saved = co_await store::save_store(state->store);
    if (!saved) co_return std::unexpected(std::move(saved).error());
    // Devices are cleared in a second save, only after the password removal is on disk. If this
    // save fails, the password is already gone while the devices stay paired.
    store::lock_store(*state->store)->paired.clear();
    saved = co_await store::save_store(state->store);
    if (!saved) co_return std::unexpected(std::move(saved).error());
    // Locked only after both saves succeeded. A failed save returns before this point, leaving
    // sessions up.
    state->pairing_unlocked_until_ms.store(app::kPairingLocked);
    state->link->disconnect_all_devices();
    link::push_roster(*state->link);
    co_return std::expected<void, std::string>{};
}

bool is_pairing_command(std::string_view name) {
    return name == kHasPairingPassword || name == kSetPairingPassword || name == kUnlockPairing ||
           name == kPairingUnlockStatus || name == kRevokePairingPassword;
}

asio::awaitable<platform::CommandResult> run_pairing_command(std::shared_ptr<app::AppState> state,
                                                             std::string name, json::Value args) {
    using Result = platform::CommandResult;
    // A plain function value, read here for status and unlock and passed on to
    // set_pairing_password.
    WallClock clock = wall_clock_ms;
    if (name == kHasPairingPassword)
        co_return Result(has_pairing_password(*state->store) ? "true" : "false");
    if (name == kPairingUnlockStatus)
        co_return Result(std::to_string(pairing_unlock_status(*state, clock())));
    if (name == kRevokePairingPassword) {
        auto revoked = co_await revoke_pairing_password(state);
        if (!revoked) co_return std::unexpected(std::move(revoked).error());
        co_return Result("null");
    }
    auto password = take_secret_arg(name, args, "password");
    if (!password) co_return std::unexpected(std::move(password).error());
    // Unlock and set both need a password, so an absent one is an error here, unlike
    // clear_history, which judges absence itself.
    if (!*password) co_return std::unexpected(missing_arg_error(name, "password"));
    if (name == kUnlockPairing)
        co_return Result(unlock_pairing(*state, (*password)->view(), clock()) ? "true" : "false");
    // Any name reaching here is handled as set_pairing_password, which takes over the secret.
    auto set = co_await set_pairing_password(state, std::move(**password), std::move(clock));
    if (!set) co_return std::unexpected(std::move(set).error());
    co_return Result("null");
}

}  // namespace yelt::commands
