/*
 * Awaits update::run_update_check with the caller's store and options, and turns its outcome into
 * the page's command result.
 */
#include "commands/update_commands.hpp"

#include <utility>

namespace yelt::commands {

asio::awaitable<platform::CommandResult> check_for_update(
    std::shared_ptr<store::SettingsStore> store, bool force, update::UpdateCheckOptions options) {
    auto info = co_await update::run_update_check(std::move(store), force, std::move(options));
    if (!info) {
        if (force) co_return std::unexpected(std::move(info).error());
        co_return update::update_info_to_json(update::UpdateInfo{});
    }
    co_return update::update_info_to_json(*info);
}

}  // namespace yelt::commands
