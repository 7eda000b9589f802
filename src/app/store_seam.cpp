#include "app/store_seam.hpp"

namespace yelt::app {

// TODO(store): call store::load_store(data_dir) and report its keychain-availability flag, and
// build store::HistoryLog here (and give LinkState the own-device-id source), once the settings
// store is part of the program. Until then the program starts without a settings file and no
// command reaches a store.
StoreOpener default_store_opener() {
    return [](const std::filesystem::path&) -> std::expected<OpenedStore, std::string> {
        return OpenedStore{};
    };
}

std::shared_ptr<store::HistoryLog> make_history_log(const std::filesystem::path&) {
    return nullptr;
}

}  // namespace yelt::app
