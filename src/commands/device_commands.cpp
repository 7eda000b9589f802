/*
 * Carries out the four device commands against the application state, where the paired list lives
 * in the settings store and the live sessions live in the link state. run_device_command reads the
 * key and any other argument, then routes the call. Renaming and retyping both go through
 * change_paired_device: edit under the store lock, release it, save, then push the roster.
 * Unpairing uses the store's own removal and then drops the key's sessions. A failed argument read
 * or save ends the call with its error text before any later step runs.
 */
#include "commands/device_commands.hpp"

#include <utility>

#include "commands/command_args.hpp"
#include "commands/command_names.hpp"
#include "common/text.hpp"
#include "link/roster.hpp"
#include "store/pairing.hpp"
#include "store/settings_store.hpp"

namespace yelt::commands {

namespace {

// Applies `change` to the first paired device with the key, saves whether or not one matched,
// and pushes the roster after a successful save.
template <typename Change>
asio::awaitable<std::expected<void, std::string>> change_paired_device(
    std::shared_ptr<app::AppState> state, std::string pubkey_b64, Change change) {
    {
        // The lock lives only inside this block, so it is released before the save is awaited and
        // is not held while the coroutine is suspended.
        auto data = store::lock_store(*state->store);
        for (auto& device : data->paired) {
            if (device.pubkey_b64 != pubkey_b64) continue;
            change(device);
            // Only the first match changes. A later entry with the same key keeps its old value.
            break;
        }
    }
    // The save runs even when no device matched, so an unknown key still costs a write and reports
    // success.
    auto saved = co_await store::save_store(state->store);
    if (!saved) co_return std::unexpected(std::move(saved).error());
    // Reached only after a successful save, so the roster never announces a change that failed to
    // reach the store's file.
    link::push_roster(*state->link);
    co_return std::expected<void, std::string>{};
}

struct Rename {
    std::string name;
    void operator()(store::PairedDevice& device) const { device.name = name; }
};

// Holds a view rather than a string because stored_device_type only ever returns one of the three
// inline constants, which live for the whole program.
struct Retype {
    std::string_view device_type;
    void operator()(store::PairedDevice& device) const {
        device.device_type = std::string(device_type);
    }
};

}  // namespace

// The comparison is exact: "Phone" and " phone" both become "other".
std::string_view stored_device_type(std::string_view requested) {
    if (requested == kDeviceTypePhone) return kDeviceTypePhone;
    if (requested == kDeviceTypeTablet) return kDeviceTypeTablet;
    return kDeviceTypeOther;
}

std::string list_devices(const link::LinkState& link) {
    return link::device_roster_to_json(link.list_link_devices());
}

asio::awaitable<std::expected<void, std::string>> rename_device(
    std::shared_ptr<app::AppState> state, std::string pubkey_b64, std::string name) {
    // Trimmed before storing: "  Pixel " is saved as "Pixel", and an all-space name is saved as an
    // empty one.
    Rename rename{std::string(text::trim(name))};
    co_return co_await change_paired_device(std::move(state), std::move(pubkey_b64),
                                            std::move(rename));
}

asio::awaitable<std::expected<void, std::string>> set_device_type(
    std::shared_ptr<app::AppState> state, std::string pubkey_b64, std::string device_type) {
    Retype retype{stored_device_type(device_type)};
    co_return co_await change_paired_device(std::move(state), std::move(pubkey_b64), retype);
}

asio::awaitable<std::expected<bool, std::string>> unpair_device(
    std::shared_ptr<app::AppState> state, std::string pubkey_b64) {
    auto removed = co_await store::remove_paired_device(state->store, pubkey_b64);
    if (!removed) co_return std::unexpected(std::move(removed).error());
    // Runs once the removal succeeded, whether or not a device was removed. A failed removal has
    // already returned, leaving sessions up.
    state->link->disconnect_device(pubkey_b64);
    co_return *removed;
}

bool is_device_command(std::string_view name) {
    return name == kListDevices || name == kRenameDevice || name == kSetDeviceType ||
           name == kUnpairDevice;
}

asio::awaitable<platform::CommandResult> run_device_command(std::shared_ptr<app::AppState> state,
                                                            std::string name, json::Value args) {
    using Result = platform::CommandResult;
    // list_devices needs no arguments, so it is answered before the key is required. Every other
    // command fails here without pubkeyB64.
    if (name == kListDevices) co_return list_devices(*state->link);
    auto pubkey = required_arg<std::string>(name, args, "pubkeyB64");
    if (!pubkey) co_return std::unexpected(std::move(pubkey).error());
    if (name == kUnpairDevice) {
        auto removed = co_await unpair_device(state, std::move(*pubkey));
        if (!removed) co_return std::unexpected(std::move(removed).error());
        co_return Result(*removed ? "true" : "false");
    }
    // Starts as success, and each branch below overwrites it.
    std::expected<void, std::string> changed;
    if (name == kRenameDevice) {
        auto new_name = required_arg<std::string>(name, args, "name");
        if (!new_name) co_return std::unexpected(std::move(new_name).error());
        changed = co_await rename_device(state, std::move(*pubkey), std::move(*new_name));
    } else {
        auto device_type = required_arg<std::string>(name, args, "deviceType");
        if (!device_type) co_return std::unexpected(std::move(device_type).error());
        changed = co_await set_device_type(state, std::move(*pubkey), std::move(*device_type));
    }
    if (!changed) co_return std::unexpected(std::move(changed).error());
    co_return Result("null");
}

}  // namespace yelt::commands
