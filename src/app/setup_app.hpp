#pragma once
// The one-time set-up that runs once the window exists, on a thread of its own while the window
// loads and paints the page (the credential store may take seconds): data and logs folders,
// logging, the settings store, the shared objects of the process, the long-lived tasks, and last
// the application state that commands reach. It touches the window only through WindowHost.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/setup_gate.hpp"
#include "common/awaitable.hpp"
#include "link/link_server.hpp"
#include "link/link_state.hpp"
#include "platform/host_identity.hpp"
#include "platform/secret_store.hpp"
#include "platform/state_registry.hpp"
#include "platform/ui_dispatcher.hpp"
#include "platform/window_host.hpp"

namespace yelt::app {

inline constexpr std::string_view kStartingMessage =
    "Yelt Desktop starting (privacy mode: no telemetry)";
inline constexpr std::string_view kLogsFolderName = "logs";
inline constexpr std::string_view kDeviceKeyRead =
    "device static secret read from the unlocked keychain; paired phones can connect";

struct SetupDeps {
    std::shared_ptr<platform::WindowHost> window;  // null: the window "main" does not exist
    std::shared_ptr<platform::UiDispatcher> ui;
    std::shared_ptr<platform::StateRegistry> states;
    async::Executor executor;  // runs the long-lived tasks
    std::shared_ptr<platform::SecretStore> secrets;
    platform::HostIdentity host;
    link::LinkServerOptions link_server;  // where the phones' listener binds
    // Closed when the window goes; holds the log writer until the application state takes it.
    std::shared_ptr<SetupGate> gate = std::make_shared<SetupGate>();
};

// Returns the text of the first step that failed. A logging start that fails ends the process.
// When the window closed before the long-lived tasks were started, they are not (the gate logs
// it), and the application state is not registered: set-up ends with success.
[[nodiscard]] std::expected<void, std::string> setup_app(const SetupDeps& deps);

}  // namespace yelt::app
