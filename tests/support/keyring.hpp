#pragma once
// A Secret Service for tests that need a real one: a session bus of the test's own, and
// gnome-keyring-daemon in the foreground on whichever bus the environment names. Only for test
// programs that link the libsecret store.

#include <gio/gio.h>

#include <chrono>
#include <cstring>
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

// Whether anyone owns the Secret Service's name now; asking the bus starts nothing.
inline bool secret_service_owned(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned != FALSE;
}

// Waits until the keyring owns the Secret Service's name, then until it takes a write (its
// collection is unlocked), asked from a child process so that this one keeps no connection to it;
// false after `patience`. The name comes first: a question asked before the keyring owns it would
// make the bus start a second, locked keyring of its own.
inline bool keyring_takes_writes(std::chrono::steady_clock::duration patience) {
    const int rc = run_forked([patience] {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return 3;
        while (!secret_service_owned(bus)) {
            if (std::chrono::steady_clock::now() > deadline) return 4;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto secrets = platform_linux::make_libsecret_store(std::chrono::seconds(5));
        while (!secrets->write("com.yelt.desktop", "probe", "x")) {
            if (std::chrono::steady_clock::now() > deadline) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return secrets->remove("com.yelt.desktop", "probe") ? 0 : 2;
    });
    return rc == 0;
}

// Waits until the Secret Service's name is `owned` (or released), asking from child processes, so
// that this one keeps no connection to the bus; false after `patience`.
inline bool wait_for_keyring_name(bool owned, std::chrono::steady_clock::duration patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int rc = run_forked([] {
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            return bus && secret_service_owned(bus) ? 0 : 1;
        });
        if ((rc == 0) == owned) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Locks the keyring's login collection as a screen lock does, through the Secret Service's Lock
// call from a child process. False when the keyring refused.
inline bool lock_login_from_outside() {
    const int rc = run_forked([] {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return 1;
        const char* login[] = {"/org/freedesktop/secrets/collection/login"};
        GVariant* locked = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "Lock",
            g_variant_new("(@ao)", g_variant_new_objv(login, 1)), G_VARIANT_TYPE("(aoo)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        return locked ? 0 : 2;
    });
    return rc == 0;
}

// Unlocks the keyring's login collection with kKeyringPassword from outside any program that
// uses it, as the session's login does: through gnome-keyring's own interface for that, in a
// child process, without a prompt. False when the keyring refused. Only for a process that holds
// no connection to the session bus: the child would share its socket and take its messages.
inline bool unlock_login_from_outside() {
    const int rc = run_forked([] {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return 1;
        // A session whose secrets travel in clear, as the password must: this connection's own.
        GVariant* opened = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "OpenSession",
            g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!opened) return 2;
        GVariant* output = nullptr;
        const char* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        const char* password = kKeyringPassword;
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1),
            "text/plain");
        GVariant* unlocked = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        return unlocked ? 0 : 3;
    });
    return rc == 0;
}

// The keyring's entry for the program's `account`, read from a child process (so that this one
// keeps no connection to the keyring); empty when there is none or it cannot be read.
inline std::string keyring_entry(const std::string& account, const std::filesystem::path& scratch) {
    std::filesystem::remove(scratch);
    (void)run_forked([&] {
        auto secrets = platform_linux::make_libsecret_store(std::chrono::seconds(5));
        auto entry = secrets->read("com.yelt.desktop", account);
        if (!entry || !*entry) return 1;
        std::FILE* out = std::fopen(scratch.c_str(), "w");
        if (!out) return 2;
        std::fputs((*entry)->c_str(), out);
        std::fclose(out);
        return 0;
    });
    std::string text;
    if (std::FILE* in = std::fopen(scratch.c_str(), "r")) {
        char buffer[256];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            text.append(buffer, n);
        std::fclose(in);
    }
    std::filesystem::remove(scratch);
    return text;
}

}  // namespace yelt::test_support
