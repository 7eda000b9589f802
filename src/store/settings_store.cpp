/*
 * Loads the settings record from one JSON file at start, builds the shared SettingsStore around
 * it, settles its secrets and saves once before start-up goes on. Every save copies the record
 * under the data lock and releases that lock. It then writes the copy through an atomic replace
 * while save_mutex_ is held, so file work never runs under the data lock. The deferred device-key
 * choice is a flag plus a mutex: defer_key_choice raises it, and settle_pending_key runs one
 * settler at a time until one returns true. provider_snapshot combines the file's API key field
 * with the credential store's entry.
 */
#include "store/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "store/sealed_secret.hpp"
#include "store/secrets.hpp"

namespace yelt::store {
namespace {

std::string os_error(int code) {
    return std::error_code(code, std::system_category()).message();
}

std::expected<void, std::string> create_parent(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    // A bare file name has no parent folder to create.
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("cannot create config dir: {}", ec.message()));
    return {};
}

// The file is replaced by a rename, which a read-only file would not stop: refuse it the way an
// in-place write would, whoever runs the program.
std::expected<void, int> check_writable(const std::filesystem::path& path) {
    struct stat st {};
    // Any lstat failure, not only a missing file, lets the write go ahead.
    if (::lstat(path.c_str(), &st) != 0) return {};  // not there yet
    // The mode bits are checked first because access() can grant write access to a privileged user
    // whatever the bits say.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return std::unexpected(EACCES);
    if (::access(path.c_str(), W_OK) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, std::string> write_replacing(const std::filesystem::path& path,
                                                 std::string_view content) {
    auto fail = [](int code) {
        return std::unexpected(fmt::format("cannot write config: {}", os_error(code)));
    };
    if (auto writable = check_writable(path); !writable) return fail(writable.error());

    if (auto replaced = files::replace_file_atomically(path, content); !replaced)
        return fail(replaced.error().code);
    return {};
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno);
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read is retried; any other error ends the read with its errno.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

// A new identity is a random version-4 id and the host-based default name.
StoreData fresh_record(const platform::HostIdentity& host) {
    StoreData data;
    data.device_id = uuid::new_uuid_v4();
    data.device_name = default_device_name(host);
    return data;
}

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path path, StoreData data,
                             std::shared_ptr<platform::SecretStore> secrets,
                             platform::HostIdentity host)
    : path_(std::move(path)),
      data_(std::move(data)),
      keychain_(std::move(secrets)),
      host_(std::move(host)) {}

void SettingsStore::defer_key_choice(bool first_run) {
    std::lock_guard settling(key_choice_mutex_);
    // first_run is stored before the flag is raised, so a settler that sees the flag reads this
    // start's value.
    key_choice_first_run_ = first_run;
    key_choice_pending_.store(true);
}

void SettingsStore::settle_pending_key(const std::function<bool(bool first_run)>& settle) {
    // This is a fast path without the lock once nothing is pending. The flag is checked again
    // under the lock because another settler may have finished meanwhile. It drops only when
    // settle returns true, so a false result leaves the next reader to try again.
    if (!key_choice_pending_.load()) return;
    std::lock_guard settling(key_choice_mutex_);
    if (key_choice_pending_.load() && settle(key_choice_first_run_))
        key_choice_pending_.store(false);
}

std::expected<void, std::string> save_store_blocking(SettingsStore& store) {
    std::lock_guard saving(store.save_mutex_);
    StoreData snapshot;
    {
        // The copy is taken under the data lock, and the lock is released before any file work.
        auto data = lock_store(store);
        snapshot = *data;
    }
    if (auto made = create_parent(store.path_); !made) return made;
    std::string content;
    content.reserve(128);
    content = store_data_to_json(snapshot);
    return write_replacing(store.path_, content);
}

asio::awaitable<std::expected<void, std::string>> save_store(std::shared_ptr<SettingsStore> store) {
    // The lambda holds its own shared_ptr, which keeps the store alive while the job runs on the
    // pool.
    auto job = [store] { return save_store_blocking(*store); };
    co_return co_await async::run_blocking(std::move(job));
}

std::string default_device_name(const platform::HostIdentity& host) {
    auto usable = [](const std::optional<std::string>& v) { return v && text::is_valid_utf8(*v); };
    const std::optional<std::string>* name = nullptr;
    // Each candidate is skipped when it is missing or not UTF-8. For example, with no computer
    // name and a host name variable of "lab", the result is "Yelt Desktop (lab)".
    if (usable(host.computer_name)) {
        name = &host.computer_name;
    } else if (usable(host.host_name_variable)) {
        name = &host.host_name_variable;
    } else if (usable(host.host_name)) {
        name = &host.host_name;
    }
    if (!name) return "Yelt Desktop";
    return fmt::format("Yelt Desktop ({})", **name);
}

std::expected<std::shared_ptr<SettingsStore>, std::string> load_store(
    const std::filesystem::path& data_dir, std::shared_ptr<platform::SecretStore> secrets,
    platform::HostIdentity host) {
    std::filesystem::path path = data_dir / kStoreFileName;
    StoreData data;
    bool first_run = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto content = read_whole_file(path);
        if (!content)
            return std::unexpected(
                fmt::format("cannot read config {}: {}", path.string(), os_error(content.error())));
        // Invalid UTF-8 is rejected before the JSON parser sees it.
        if (!text::is_valid_utf8(*content))
            return std::unexpected(fmt::format("cannot read config {}: {}", path.string(),
                                               "stream did not contain valid UTF-8"));
        auto parsed = store_data_from_json(*content);
        if (!parsed)
            return std::unexpected(
                fmt::format("corrupt config {}: {}", path.string(), parsed.error()));
        data = std::move(*parsed);
    } else if (errno == ENOENT) {
        data = fresh_record(host);
        first_run = true;
    } else {
        // Only a missing file may give a new identity: anything else would unpair every phone.
        return std::unexpected(
            fmt::format("cannot read config {}: {}", path.string(), os_error(errno)));
    }

    auto store = std::make_shared<SettingsStore>(std::move(path), std::move(data),
                                                 std::move(secrets), std::move(host));
    // A first run's credential store holds no key of this program, reachable or not.
    if (first_run) store->note_api_key_in_keychain(false);
    // The secrets are settled before the first save, so that save already carries any key that was
    // moved, made or sealed; a failed save stops start-up.
    secure_secrets_at_start(*store, first_run);
    if (auto saved = save_store_blocking(*store); !saved)
        return std::unexpected(std::move(saved).error());
    if (!store->keychain().available()) log::warn(log::kAppTarget, kFallbackInUseWarning);
    return store;
}

// These readers return copies, so the caller holds no lock afterwards.
std::string store_device_id(SettingsStore& store) {
    auto data = lock_store(store);
    return data->device_id;
}

std::vector<PairedDevice> list_paired(SettingsStore& store) {
    auto data = lock_store(store);
    return data->paired;
}

std::vector<ScheduledTask> list_scheduled(SettingsStore& store) {
    auto data = lock_store(store);
    return data->scheduled;
}

ProviderSnapshot provider_snapshot(SettingsStore& store) {
    ProviderSnapshot snapshot;
    bool removal_pending = false;
    {
        // The field is copied under the lock and read only after the lock is released, because
        // read_provider_api_key may block on the credential store.
        auto data = lock_store(store);
        snapshot.settings = data->provider;
        removal_pending = data->api_key_removal_pending.value_or(false);
    }
    auto key = read_provider_api_key(store, snapshot.settings.openai_api_key, removal_pending);
    // The copied field is wiped, so only api_key holds the secret.
    wipe(snapshot.settings.openai_api_key);
    if (key) {
        snapshot.api_key = crypto::SecretText::take(*key);
    } else if (!removal_pending && store.api_key_may_be_in_keychain()) {
        snapshot.key_unreadable = store.keychain().unavailable_reason();
    }
    return snapshot;
}

}  // namespace yelt::store
