#pragma once
// The credential store on the Secret Service (gnome-keyring and the like) through libsecret.

#include <chrono>
#include <memory>

#include "platform/secret_store.hpp"

namespace yelt::platform_linux {

// Every call gives up after `limit`, which bounds a keyring that waits on an unlock prompt.
[[nodiscard]] std::unique_ptr<platform::SecretStore> make_libsecret_store(
    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace yelt::platform_linux
