#include "store/keychain.hpp"

#include "common/log.hpp"

namespace yelt::store {

Keychain::Keychain(std::shared_ptr<platform::SecretStore> secrets) : secrets_(std::move(secrets)) {}

std::expected<std::optional<std::string>, platform::SecretStoreError> Keychain::get(
    std::string_view account) {
    if (!available()) return std::nullopt;
    auto result = secrets_->read(kKeychainService, account);
    if (!result) mark_unavailable(result.error());
    return result;
}

bool Keychain::set(std::string_view account, std::string_view secret) {
    if (!available()) return false;
    auto result = secrets_->write(kKeychainService, account, secret);
    if (!result) {
        mark_unavailable(result.error());
        return false;
    }
    return true;
}

bool Keychain::remove(std::string_view account) {
    if (!available()) return false;
    auto result = secrets_->remove(kKeychainService, account);
    if (!result) {
        mark_unavailable(result.error());
        return false;
    }
    return true;
}

void Keychain::mark_unavailable(const platform::SecretStoreError& error) {
    // The kind is stored before the flag turns off, so whoever sees the flag off reads it.
    if (!available()) return;
    failure_.store(error.kind);
    if (!available_.exchange(false)) return;
    log::warn(kKeychainTarget, kKeychainUnavailableWarning, {log::text("error", error.message)});
}

std::string_view Keychain::unavailable_reason() const {
    if (available()) return {};
    return store::unavailable_reason(failure_.load());
}

std::string_view unavailable_reason(platform::SecretStoreError::Kind kind) {
    return kind == platform::SecretStoreError::Kind::Absent ? kStoreUnreachable
                                                            : kStoreNotAnswering;
}

}  // namespace yelt::store
