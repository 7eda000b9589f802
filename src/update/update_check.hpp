#pragma once
// The update check: at most one unforced look at the network a day, measured from the start time
// kept in the settings; the manifest fetched over HTTPS, verified, and kept in the data folder so a
// throttled check can answer from it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/awaitable.hpp"
#include "update/manifest.hpp"
#include "update/update_info.hpp"

namespace yelt::store {
class SettingsStore;
}

namespace yelt::update {

inline constexpr std::int64_t kCheckIntervalMs = 86'400'000;
inline constexpr std::chrono::seconds kCheckTimeout{12};
inline constexpr long kMaxRedirects = 10;
// The last manifest that passed verification, as received, beside the settings file.
inline constexpr std::string_view kKeptManifestFile = "update-manifest.json";
inline constexpr std::string_view kCheckTarget = "yelt_desktop::commands";
inline constexpr std::string_view kUpdateAvailable = "update available";
inline constexpr std::string_view kCheckIncomplete = "update check did not complete";

struct UpdateCheckOptions {
    // Scheme and authority of the update server; the manifest's path is added.
    std::string base_url;
    ManifestTrust trust;
    // The version of this program, compared with the release's.
    std::string running_version;
    // Unix milliseconds; null: the wall clock.
    std::function<std::int64_t()> now;
    std::chrono::milliseconds total_timeout = kCheckTimeout;
};

// The update server, key, domain and version this program was built with.
[[nodiscard]] UpdateCheckOptions built_in_check_options();

// A throttled check answers with the kept manifest, verified again, or the empty UpdateInfo when
// there is none that passes. A check that runs records its start time first (a failed save is
// ignored); it answers the manifest's UpdateInfo. Its failure is logged; a forced check answers
// the failure text, an unforced one answers as a throttled check does.
[[nodiscard]] asio::awaitable<std::expected<UpdateInfo, std::string>> run_update_check(
    std::shared_ptr<store::SettingsStore> store, bool force, UpdateCheckOptions options);

}  // namespace yelt::update
