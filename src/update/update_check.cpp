#include "update/update_check.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "providers/http_client.hpp"
#include "store/settings_store.hpp"
#include "ui/app_context.hpp"
#include "update/update_settings.hpp"

namespace yelt::update {
namespace {

using CheckResult = std::expected<UpdateInfo, std::string>;

std::int64_t current_ms(const UpdateCheckOptions& options) {
    return options.now ? options.now() : static_cast<std::int64_t>(now_ms());
}

// Whether an unforced check must wait: less than a day since the recorded start, or a recorded
// start ahead of the clock.
bool throttled(std::int64_t now, std::int64_t last) {
    // 128 bits: the difference of any two stored values is exact.
    __extension__ typedef __int128 Wide;
    const Wide elapsed = static_cast<Wide>(now) - static_cast<Wide>(last);
    return elapsed < kCheckIntervalMs;
}

std::filesystem::path kept_manifest_path(const store::SettingsStore& store) {
    return store.path().parent_path() / kKeptManifestFile;
}

// The kept manifest, or none when it is missing, unreadable or too large to be a manifest.
std::optional<std::string> read_kept(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    text.resize(kMaxManifestBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxManifestBytes) return std::nullopt;
    return text;
}

// Replaces the kept manifest as a whole, so a reader never sees half of one. One write at a time,
// through the one fixed temporary name: a file left there by a write that was killed before its
// rename is replaced by the next write, never left for good.
std::expected<void, std::string> write_kept(const std::filesystem::path& path,
                                            std::string_view text) {
    static std::mutex one_writer;
    std::scoped_lock lock(one_writer);
    auto replaced = files::replace_file_atomically(path, text);
    if (!replaced) {
        const std::string failed = replaced.error().step == files::ReplaceError::Step::Rename
                                       ? path.string()
                                       : files::temporary_path(path).string();
        return std::unexpected("cannot write " + failed + ": " +
                               std::strerror(replaced.error().code));
    }
    return {};
}

// The answer of a throttled check, and of an unforced one that failed.
asio::awaitable<CheckResult> answer_from_kept(std::filesystem::path path,
                                              UpdateCheckOptions options) {
    auto read = [path] { return read_kept(path); };
    std::optional<std::string> kept = co_await async::run_blocking(std::move(read));
    if (!kept) co_return UpdateInfo{};
    // Its off-domain warning was logged when it arrived.
    auto info =
        verify_manifest(*kept, options.running_version, options.trust, OffDomainWarning::Quiet);
    if (!info) {
        log::debug(kUpdateTarget, "kept manifest refused", {log::text("error", info.error())});
        co_return UpdateInfo{};
    }
    co_return std::move(*info);
}

std::string failed(std::string_view detail) {
    return fmt::format("update check failed: {}", detail);
}

// The manifest's body text, or the text of why it could not be had.
asio::awaitable<std::expected<std::string, std::string>> fetch_manifest(
    UpdateCheckOptions options) {
    auto client = providers::HttpClient::create(
        providers::HttpClient::Options{.total_timeout = options.total_timeout});
    if (!client) co_return std::unexpected(fmt::format("http client: {}", client.error()));
    providers::HttpRequest request;
    request.method = "GET";
    request.url = manifest_url(options.base_url);
    // One byte past the limit is enough to know a body is too large.
    request.max_body_bytes = kMaxManifestBytes + 1;
    request.max_redirects = kMaxRedirects;
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(failed(response.error().description));
    if (response->status >= 400 && response->status <= 599)
        co_return std::unexpected(failed(fmt::format("HTTP status {}", response->status)));
    if (response->body_error) {
        if (response->body_error->too_large)
            co_return std::unexpected(std::string(kManifestTooLarge));
        co_return std::unexpected(failed(response->body_error->description));
    }
    co_return text::to_valid_utf8(response->body);
}

}  // namespace

UpdateCheckOptions built_in_check_options() {
    return UpdateCheckOptions{
        .base_url = update_base_url(),
        .trust = built_in_trust(),
        .running_version = std::string(ui::app_config().version),
    };
}

asio::awaitable<CheckResult> run_update_check(std::shared_ptr<store::SettingsStore> store,
                                              bool force, UpdateCheckOptions options) {
    const auto kept_path = kept_manifest_path(*store);
    if (!force) {
        std::int64_t last = 0;
        {
            auto data = store::lock_store(*store);
            last = data->update_last_check_ms;
        }
        if (throttled(current_ms(options), last))
            co_return co_await answer_from_kept(kept_path, std::move(options));
    }

    // Recorded before the fetch, so a check that fails still counts as the last one.
    const std::int64_t started = current_ms(options);
    {
        auto data = store::lock_store(*store);
        data->update_last_check_ms = started;
    }
    auto saved = co_await store::save_store(store);
    (void)saved;

    auto body = co_await fetch_manifest(options);
    CheckResult info = body ? verify_manifest(*body, options.running_version, options.trust)
                            : CheckResult(std::unexpected(std::move(body).error()));
    if (!info) {
        log::info(kCheckTarget, kCheckIncomplete, {log::text("error", info.error())});
        // Only a forced check answers its failure; an unforced one must not hide an update the
        // page showed earlier behind "up to date".
        if (force) co_return info;
        co_return co_await answer_from_kept(kept_path, std::move(options));
    }
    auto keep = [kept_path, text = std::move(*body)] { return write_kept(kept_path, text); };
    auto kept = co_await async::run_blocking(std::move(keep));
    if (!kept)
        log::debug(kUpdateTarget, "cannot keep the manifest", {log::text("error", kept.error())});
    if (info->update_available)
        log::info(kCheckTarget, kUpdateAvailable, {log::text("version", info->version)});
    co_return info;
}

}  // namespace yelt::update
