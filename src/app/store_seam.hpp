#pragma once
// How start-up opens the settings store and makes the history log.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace yelt::store {
class SettingsStore;
class HistoryLog;
}  // namespace yelt::store

namespace yelt::app {

struct OpenedStore {
    std::shared_ptr<store::SettingsStore> store;
    bool keychain_available = true;  // false: secrets fell back to the encrypted file
};

// Reads or creates the settings file in the data folder; fails with the store's own text.
using StoreOpener =
    std::function<std::expected<OpenedStore, std::string>(const std::filesystem::path& data_dir)>;

[[nodiscard]] StoreOpener default_store_opener();

// The history log of the file at `path` (neither opened nor created here).
[[nodiscard]] std::shared_ptr<store::HistoryLog> make_history_log(
    const std::filesystem::path& path);

}  // namespace yelt::app
