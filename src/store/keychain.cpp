#include "store/keychain.hpp"

#include "common/log.hpp"

namespace yelt::store {

Keychain::Keychain(std::shared_ptr<platform::SecretStore> secrets) : secrets_(std::move(secrets)) {}

std::expected<std::optional<std::string>, platform::SecretStoreError> Keychain::get(
    std::string_view account) {
    if (!available()) return std::nullopt;
    auto result = secrets_->read(kKeychainService, account);
    if (!result) mark_unavailable(result.error().message);
    return result;
}

bool Keychain::set(std::string_view account, std::string_view secret) {
    if (!available()) return false;
    auto result = secrets_->write(kKeychainService, account, secret);
    if (!result) {
        mark_unavailable(result.error().message);
        return false;
    }
    return true;
}

bool Keychain::remove(std::string_view account) {
    if (!available()) return false;
    auto result = secrets_->remove(kKeychainService, account);
    if (!result) {
        mark_unavailable(result.error().message);
        return false;
    }
    return true;
}

void Keychain::mark_unavailable(std::string_view error) {
    if (!available_.exchange(false)) return;
    log::warn(kKeychainTarget, kKeychainUnavailableWarning, {log::text("error", error)});
}

}  // namespace yelt::store
