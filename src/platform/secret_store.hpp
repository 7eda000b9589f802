#pragma once
// The operating system's credential store: one secret text per service and account, kept out of
// the program's own files.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace yelt::platform {

struct SecretStoreError {
    enum class Kind : std::uint8_t {
        // There is no credential store in this session (no session bus, nobody provides the
        // service): as good as an empty store.
        Absent,
        // A store is there but failed or did not answer in time: what it holds is unknown, so
        // nothing may be concluded from the failure.
        Failed,
        // A store is there and answers, but its collection is locked (the user declined to unlock
        // it): what it holds is unknown until someone unlocks it.
        Locked,
    };
    Kind kind = Kind::Failed;
    std::string message;
};

// Thread-safe. Every call blocks the calling thread, at most for the implementation's time limit
// (however the store behaves behind it): run it on the blocking pool, never on the runtime's
// threads.
class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // The stored text, or nullopt when there is no such entry.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, SecretStoreError> read(
        std::string_view service, std::string_view account) = 0;
    // Creates or replaces the entry.
    [[nodiscard]] virtual std::expected<void, SecretStoreError> write(std::string_view service,
                                                                      std::string_view account,
                                                                      std::string_view secret) = 0;
    // Whether an entry was removed; a missing entry is no error.
    [[nodiscard]] virtual std::expected<bool, SecretStoreError> remove(
        std::string_view service, std::string_view account) = 0;

    // Whether the store would answer now without asking the user anything: it is there and its
    // collection is unlocked. Never prompts, so it asks even while a prompt of the store's is open.
    [[nodiscard]] virtual std::expected<void, SecretStoreError> check_unlocked() = 0;

    // Offers the user the store's unlock prompt for its locked collection and returns without
    // waiting for the answer, which goes to the late-answer listener whenever it comes.
    // AlreadyUnlocked: there is nothing to unlock (the store answers now). Never waits for the
    // user.
    enum class UnlockOffer : std::uint8_t { PromptOpen, AlreadyUnlocked };
    [[nodiscard]] virtual std::expected<UnlockOffer, SecretStoreError> offer_unlock() = 0;

    // What a call that ran out of time while the store asked the user (an unlock prompt) found
    // when the user answered after all, or, once the store has found its collection locked, that
    // the store announced it unlocked (another program unlocked it).
    enum class LateAnswer : std::uint8_t { Unlocked, StillLocked };
    // `listener` is told, on a thread of the store's, each time such a call completes or such an
    // unlock is announced; from then on the store takes calls again. It must return at once and
    // must not call back into the store. An empty listener removes the old one, which is neither
    // running nor called once this returns.
    virtual void on_late_answer(std::function<void(LateAnswer)> listener) = 0;
};

}  // namespace yelt::platform
