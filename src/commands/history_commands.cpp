/*
 * Serves the history panel. Listing reads the history log and clearing deletes its file; both hand
 * the file work to run_blocking, so the runtime's threads do not wait on disk I/O. Clearing is
 * gated by the pairing password in the settings store whenever one is set. run_history_command
 * routes the three names and reads the limit and password arguments.
 */
#include "commands/history_commands.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "commands/command_args.hpp"
#include "commands/command_names.hpp"
#include "commands/pairing_commands.hpp"
#include "commands/secret_args.hpp"
#include "common/json_writer.hpp"
#include "common/run_blocking.hpp"
#include "store/history_log.hpp"
#include "store/pairing.hpp"

namespace yelt::commands {

std::size_t history_limit(std::optional<std::uint64_t> limit) {
    if (!limit) return kDefaultHistoryLimit;
    // Example: 5000 becomes 1000, and absent becomes 200. The min is taken in 64 bits before the
    // cast, so a huge limit cannot wrap on a 32-bit size_t.
    return static_cast<std::size_t>(std::min<std::uint64_t>(*limit, kMaxHistoryLimit));
}

asio::awaitable<std::string> list_history_json(std::shared_ptr<store::HistoryLog> history,
                                               std::optional<std::uint64_t> limit) {
    const std::size_t count = history_limit(limit);
    // The listing reads the file under the log's lock: keep it off the runtime's threads.
    auto read = [history, count] { return store::list_history(*history, count); };
    // The lambda captures the shared pointer, so the log stays alive while the blocking read runs
    // on another thread.
    auto entries = co_await async::run_blocking(std::move(read));
    json::Writer writer;
    writer.begin_array();
    for (const auto& entry : entries)
        store::history_entry_schema().write(writer, entry);
    writer.end_array();
    co_return writer.take();
}

asio::awaitable<std::expected<void, std::string>> clear_history(
    std::shared_ptr<app::AppState> state, std::optional<crypto::SecretText> password) {
    if (has_pairing_password(*state->store)) {
        // An empty password counts as absent and is refused with the same message, without being
        // checked.
        if (!password || password->empty())
            co_return std::unexpected(std::string(kClearNeedsPassword));
        const bool right = store::verify_pairing_password(*state->store, password->view());
        // The secret is dropped as soon as it has been checked, before the file deletion starts.
        password.reset();
        if (!right) co_return std::unexpected(std::string(kClearWrongPassword));
    }
    auto history = state->history;
    // The deletion's own result, success or error text, becomes the command's answer.
    auto clear = [history] { return store::clear_history_file(*history); };
    co_return co_await async::run_blocking(std::move(clear));
}

bool is_history_command(std::string_view name) {
    return name == kListHistory || name == kHistoryClearNeedsPassword || name == kClearHistory;
}

asio::awaitable<platform::CommandResult> run_history_command(std::shared_ptr<app::AppState> state,
                                                             std::string name, json::Value args) {
    using Result = platform::CommandResult;
    // Answered without reading any argument.
    if (name == kHistoryClearNeedsPassword)
        co_return Result(has_pairing_password(*state->store) ? "true" : "false");
    if (name == kListHistory) {
        auto limit = optional_arg<std::uint64_t>(name, args, "limit");
        if (!limit) co_return std::unexpected(std::move(limit).error());
        co_return co_await list_history_json(state->history, *limit);
    }
    // Any name reaching here is handled as clear_history. The password may be absent, and
    // clear_history decides whether that matters.
    auto password = take_secret_arg(name, args, "password");
    if (!password) co_return std::unexpected(std::move(password).error());
    auto cleared = co_await clear_history(state, std::move(*password));
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
    co_return Result("null");
}

}  // namespace yelt::commands
