#pragma once
// A credential store in memory that can be made absent, failing or locked, or slow: held, every
// call waits until it is released. It counts its calls, its writes and its unlock prompts, and
// plays a late answer to an unlock prompt (or an unlock announced by the store).

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.hpp"

namespace yelt::fakes {

class FakeSecretStore final : public platform::SecretStore {
  public:
    enum class Mode { Working, Absent, Failing, Locked };

    void set_mode(Mode mode) {
        std::lock_guard lock(mutex_);
        mode_ = mode;
    }
    void put(std::string account, std::string secret) {
        std::lock_guard lock(mutex_);
        entries_[std::move(account)] = std::move(secret);
    }
    [[nodiscard]] std::optional<std::string> entry(const std::string& account) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(account);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    // From now on every call waits until release().
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    // How many calls wait in hold() now.
    [[nodiscard]] int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    [[nodiscard]] int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // How many writes of `account` the store has taken.
    [[nodiscard]] int writes(const std::string& account) const {
        std::lock_guard lock(mutex_);
        auto it = writes_.find(account);
        return it == writes_.end() ? 0 : it->second;
    }
    // Every call checks `forbidden`, which tells whether the calling thread must not block (a
    // runtime thread); calls_where_forbidden() counts those that came from one.
    void forbid_threads(std::function<bool()> forbidden) {
        std::lock_guard lock(mutex_);
        forbidden_ = std::move(forbidden);
    }
    [[nodiscard]] int calls_where_forbidden() const {
        std::lock_guard lock(mutex_);
        return forbidden_calls_;
    }

    std::expected<std::optional<std::string>, platform::SecretStoreError> read(
        std::string_view service, std::string_view account) override {
        std::unique_lock lock(mutex_);
        wait_while_held(lock);
        if (auto error = fail(service)) return std::unexpected(*error);
        auto it = entries_.find(std::string(account));
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    std::expected<void, platform::SecretStoreError> write(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view secret) override {
        std::unique_lock lock(mutex_);
        wait_while_held(lock);
        if (auto error = fail(service)) return std::unexpected(*error);
        entries_[std::string(account)] = std::string(secret);
        ++writes_[std::string(account)];
        return {};
    }
    std::expected<bool, platform::SecretStoreError> remove(std::string_view service,
                                                           std::string_view account) override {
        std::unique_lock lock(mutex_);
        wait_while_held(lock);
        if (auto error = fail(service)) return std::unexpected(*error);
        return entries_.erase(std::string(account)) > 0;
    }

    std::expected<void, platform::SecretStoreError> check_unlocked() override {
        std::lock_guard lock(mutex_);
        if (auto error = fail("com.yelt.desktop")) return std::unexpected(*error);
        return {};
    }
    // Locked: the prompt counts as offered (answer_late plays the user's answer); working: there
    // is nothing to unlock.
    std::expected<UnlockOffer, platform::SecretStoreError> offer_unlock() override {
        std::lock_guard lock(mutex_);
        if (mode_ == Mode::Locked) {
            ++unlock_offers_;
            return UnlockOffer::PromptOpen;
        }
        if (auto error = fail("com.yelt.desktop")) return std::unexpected(*error);
        return UnlockOffer::AlreadyUnlocked;
    }
    [[nodiscard]] int unlock_offers() const {
        std::lock_guard lock(mutex_);
        return unlock_offers_;
    }
    void on_late_answer(std::function<void(LateAnswer)> listener) override {
        std::lock_guard lock(listener_mutex_);
        listener_ = std::move(listener);
    }
    // The user answers the prompt of a call that ran out of time: the store works again when the
    // collection was unlocked, and is locked otherwise; the listener is told.
    void answer_late(LateAnswer answer) {
        set_mode(answer == LateAnswer::Unlocked ? Mode::Working : Mode::Locked);
        std::lock_guard lock(listener_mutex_);
        if (listener_) listener_(answer);
    }

  private:
    void wait_while_held(std::unique_lock<std::mutex>& lock) {
        ++waiting_;
        released_.wait(lock, [this] { return !held_; });
        --waiting_;
    }

    std::optional<platform::SecretStoreError> fail(std::string_view service) {
        ++calls_;
        if (forbidden_ && forbidden_()) ++forbidden_calls_;
        if (service != "com.yelt.desktop") return platform::SecretStoreError{{}, "wrong service"};
        switch (mode_) {
            case Mode::Working:
                return std::nullopt;
            case Mode::Absent:
                return platform::SecretStoreError{platform::SecretStoreError::Kind::Absent,
                                                  "no session bus"};
            case Mode::Failing:
                return platform::SecretStoreError{platform::SecretStoreError::Kind::Failed,
                                                  "did not answer in time"};
            case Mode::Locked:
                return platform::SecretStoreError{platform::SecretStoreError::Kind::Locked,
                                                  "collection is locked"};
        }
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    int waiting_ = 0;
    Mode mode_ = Mode::Working;
    std::map<std::string, std::string> entries_;
    std::map<std::string, int> writes_;
    int calls_ = 0;
    int unlock_offers_ = 0;
    std::function<bool()> forbidden_;
    int forbidden_calls_ = 0;
    std::mutex listener_mutex_;
    std::function<void(LateAnswer)> listener_;
};

}  // namespace yelt::fakes
