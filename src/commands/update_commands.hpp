#pragma once
// "check_for_update": the update check as the page sees it, the UpdateInfo as compact JSON.

#include <memory>

#include "common/awaitable.hpp"
#include "platform/command_call.hpp"
#include "update/update_check.hpp"

namespace yelt::store {
class SettingsStore;
}

namespace yelt::commands {

// A throttled or unforced check that fails answers the empty UpdateInfo. A forced check that fails
// answers its failure text, so the page never reports "up to date" after an explicit check that
// learnt nothing.
[[nodiscard]] asio::awaitable<platform::CommandResult> check_for_update(
    std::shared_ptr<store::SettingsStore> store, bool force, update::UpdateCheckOptions options);

}  // namespace yelt::commands
