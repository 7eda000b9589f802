#include "store/keychain.hpp"

#include <utility>

#include "common/log.hpp"

namespace yelt::store {

Keychain::Keychain(std::shared_ptr<platform::SecretStore> secrets) : secrets_(std::move(secrets)) {
    if (secrets_) {
        secrets_->on_late_answer(
            [this](platform::SecretStore::LateAnswer answer) { late_answer(answer); });
    }
}

Keychain::~Keychain() {
    if (secrets_) secrets_->on_late_answer({});
}

std::expected<std::optional<std::string>, platform::SecretStoreError> Keychain::get(
    std::string_view account) {
    if (!available() && !unlocked_since()) {
        const auto kind = failure_.load();
        return std::unexpected(
            platform::SecretStoreError{kind, std::string(store::unavailable_reason(kind))});
    }
    auto result = secrets_->read(kKeychainService, account);
    if (!result) mark_unavailable(result.error());
    return result;
}

bool Keychain::set(std::string_view account, std::string_view secret) {
    if (!available() && !unlocked_since()) return false;
    auto result = secrets_->write(kKeychainService, account, secret);
    if (!result) {
        mark_unavailable(result.error());
        return false;
    }
    return true;
}

bool Keychain::remove(std::string_view account) {
    if (!available() && !unlocked_since()) return false;
    auto result = secrets_->remove(kKeychainService, account);
    if (!result) {
        mark_unavailable(result.error());
        return false;
    }
    return true;
}

bool Keychain::offer_unlock() {
    if (available()) return true;
    if (failure_.load() != platform::SecretStoreError::Kind::Locked) return false;
    auto offered = secrets_->offer_unlock();
    if (!offered || *offered == platform::SecretStore::UnlockOffer::PromptOpen) return false;
    std::lock_guard lock(state_mutex_);
    apply(platform::SecretStore::LateAnswer::Unlocked);
    return true;
}

void Keychain::mark_unavailable(const platform::SecretStoreError& error) {
    std::lock_guard lock(state_mutex_);
    // The kind is stored before the flag turns off, so whoever sees the flag off reads it.
    if (!available()) return;
    failure_.store(error.kind);
    available_.store(false);
    log::warn(kKeychainTarget, kKeychainUnavailableWarning, {log::text("error", error.message)});
    // The user may have answered the prompt of the call that failed just before its failure got
    // here.
    if (auto late = std::exchange(early_answer_, std::nullopt)) apply(*late);
}

void Keychain::on_available_again(std::function<void()> listener) {
    std::lock_guard lock(state_mutex_);
    listener_ = std::move(listener);
    // What depends on the store (the device key, the page) was set up while it was off: an unlock
    // that came before its listener is told now, or nobody would ever hear of it.
    if (listener_ && std::exchange(unheard_, false)) listener_();
}

bool Keychain::unlocked_since() {
    // Only a locked store is asked: one that is absent or does not answer stays off for the run.
    if (failure_.load() != platform::SecretStoreError::Kind::Locked) return false;
    if (!secrets_->check_unlocked()) return false;
    std::lock_guard lock(state_mutex_);
    apply(platform::SecretStore::LateAnswer::Unlocked);
    return true;
}

void Keychain::late_answer(platform::SecretStore::LateAnswer answer) {
    std::lock_guard lock(state_mutex_);
    if (available()) {
        early_answer_ = answer;
        return;
    }
    apply(answer);
}

void Keychain::apply(platform::SecretStore::LateAnswer answer) {
    if (answer == platform::SecretStore::LateAnswer::StillLocked) {
        failure_.store(platform::SecretStoreError::Kind::Locked);
        log::info(kKeychainTarget, kKeychainPromptDeclined);
        return;
    }
    if (available_.exchange(true)) return;
    log::info(kKeychainTarget, kKeychainUnlockedAgain);
    if (listener_) {
        listener_();
    } else {
        unheard_ = true;
    }
}

std::string_view Keychain::unavailable_reason() const {
    if (available()) return {};
    return store::unavailable_reason(failure_.load());
}

std::string_view unavailable_reason(platform::SecretStoreError::Kind kind) {
    switch (kind) {
        case platform::SecretStoreError::Kind::Absent:
            return kStoreUnreachable;
        case platform::SecretStoreError::Kind::Locked:
            return kKeyringLocked;
        case platform::SecretStoreError::Kind::Failed:
            break;
    }
    return kStoreNotAnswering;
}

}  // namespace yelt::store
