#pragma once
// A Secret Service for tests that need a real one: a session bus of the test's own, and
// gnome-keyring-daemon in the foreground on whichever bus the environment names. Only for test
// programs that link the libsecret store.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/libsecret_store.hpp"
#include "support/child_program.hpp"
#include "support/forked.hpp"

namespace yelt::test_support {

inline constexpr const char* kKeyringPassword = "test-password";

// dbus-daemon as a session bus in the foreground, listening at `socket` when given (else where it
// chooses); its address is the first line it writes.
inline std::unique_ptr<ChildProgram> start_session_bus(
    const std::optional<std::filesystem::path>& socket = std::nullopt) {
    std::vector<std::string> args{"dbus-daemon", "--session", "--nofork", "--print-address=3"};
    if (socket) args.push_back("--address=unix:path=" + socket->string());
    return std::make_unique<ChildProgram>(std::move(args), std::nullopt);
}

// gnome-keyring-daemon in the foreground (so it is ours to stop) with its secrets alone, unlocked
// with kKeyringPassword when `unlock`, else with its login collection locked.
inline std::unique_ptr<ChildProgram> start_gnome_keyring(bool unlock = true) {
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlock) args.emplace_back("--unlock");
    return std::make_unique<ChildProgram>(std::move(args),
                                          std::string(unlock ? kKeyringPassword : ""));
}

// Waits until the Secret Service takes a write (its collection is unlocked), asked from a child
// process so that this one keeps no connection to it; false after `patience`. Ask only once the
// keyring owns the service's name: before that, the bus would start a keyring of its own.
inline bool keyring_takes_writes(std::chrono::steady_clock::duration patience) {
    const int rc = run_forked([patience] {
        auto secrets = platform_linux::make_libsecret_store(std::chrono::seconds(5));
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!secrets->write("com.yelt.desktop", "probe", "x")) {
            if (std::chrono::steady_clock::now() > deadline) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return secrets->remove("com.yelt.desktop", "probe") ? 0 : 2;
    });
    return rc == 0;
}

}  // namespace yelt::test_support
