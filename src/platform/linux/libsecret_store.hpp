#pragma once
// The credential store on the Secret Service (gnome-keyring and the like) through libsecret.

#include <chrono>
#include <memory>

#include "platform/secret_store.hpp"

namespace yelt::platform_linux {

// Every call returns by `limit`, whatever the Secret Service does: a keyring that waits on an
// unlock prompt, or does not answer at all, gives "the Secret Service did not answer in time". The
// prompt stays open for the user; until the user answers it, the store answers every later call at
// once with the same failure, so that at most one prompt is open at a time. Once the user answers,
// however late, the store takes calls again and tells its late-answer listener. Once it has found
// its collection locked, it also listens for the Secret Service's announcement that the collection
// changed: an unlock from another program is told to the listener as an unlock, and a prompt of
// its own still open then no longer holds its calls back.
[[nodiscard]] std::unique_ptr<platform::SecretStore> make_libsecret_store(
    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace yelt::platform_linux
