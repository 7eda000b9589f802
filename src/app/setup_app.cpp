#include "app/setup_app.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/data_folder.hpp"
#include "app/linux_desktop.hpp"
#include "app/state/app_state.hpp"
#include "brain/phone_router.hpp"
#include "brain/running_task.hpp"
#include "commands/glass_backdrop.hpp"
#include "common/log.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "common/spawn.hpp"
#include "common/unbounded_channel.hpp"
#include "link/link_state.hpp"
#include "link/relay_supervisor.hpp"
#include "link/roster.hpp"
#include "platform/linux/glib_log_bridge.hpp"
#include "scheduler/scheduler_loop.hpp"
#include "store/history_log.hpp"
#include "store/secrets.hpp"
#include "store/settings_store.hpp"

namespace yelt::app {

namespace {

LogicalSize remembered_window_size(platform::WindowHost* window) {
    if (!window) return {};
    double scale = window->scale_factor().value_or(1.0);
    if (scale <= 0) scale = 1.0;
    auto inner = window->inner_size();
    if (!inner) return {};
    return {inner->width / scale, inner->height / scale};
}

void apply_startup_backdrop(platform::WindowHost* window) {
    if (!window) return;
    // Logging has not started yet: neither line reaches a file.
    auto material = commands::apply_glass_backdrop(*window, commands::kStartupGlassAlpha);
    if (material) {
        log::info(log::kAppTarget, "glass backdrop applied", {log::display("material", *material)});
    } else {
        log::error(log::kAppTarget, "glass backdrop FAILED — window will be opaque",
                   {log::display("error", material.error())});
    }
}

// The credential store was unlocked after all: the device key it kept from this start is read now
// (or made now, where it holds none, as a start with the store unlocked would), and the page hears
// of it as of any change to the devices (its pairing card shows the code again). The link reads the
// key for each handshake and each relay bridge, so phones connect and pair from here on.
asio::awaitable<void> read_device_key_after_unlock(std::weak_ptr<store::SettingsStore> weak_store,
                                                   std::weak_ptr<link::LinkState> weak_link) {
    auto store = weak_store.lock();
    auto link = weak_link.lock();
    if (!store || !link) co_return;
    auto read = [store] { return store::device_public_key_b64(*store).has_value(); };
    if (co_await async::run_blocking(std::move(read))) log::info(log::kAppTarget, kDeviceKeyRead);
    link::push_roster(*link);
}

// The listener posts to the runtime from the credential store's thread, so the end of the run
// removes it before the runtime goes.
void read_device_key_on_unlock(const async::Executor& executor,
                               const std::shared_ptr<store::SettingsStore>& store,
                               const std::shared_ptr<link::LinkState>& link, SetupGate& gate) {
    // Weak: the store would otherwise hold itself through its own keychain.
    std::weak_ptr<store::SettingsStore> weak_store = store;
    std::weak_ptr<link::LinkState> weak_link = link;
    store->keychain().on_available_again([executor, weak_store, weak_link] {
        async::spawn(executor, "device key after unlock",
                     read_device_key_after_unlock(weak_store, weak_link));
    });
    gate.detach_at_end([store] { store->keychain().on_available_again({}); });
}

}  // namespace

std::expected<void, std::string> setup_app(const SetupDeps& deps) {
    // 1. Data folder.
    auto data_dir = resolve_data_folder();
    if (!data_dir) return std::unexpected(std::move(data_dir).error());
    if (auto made = create_private_folder(*data_dir); !made) return made;

    // 2. Window size memo for bubble mode.
    LogicalSize restore_size = remembered_window_size(deps.window.get());

    // 3. Glass backdrop; never stops start-up.
    apply_startup_backdrop(deps.window.get());

    // 4. Logs folder.
    auto logs_dir = *data_dir / kLogsFolderName;
    if (auto made = create_private_folder(logs_dir); !made) return made;

    // 5. Logging. Without a log the program must not run unobserved.
    auto guard = log::start_logging(logs_dir);
    if (!guard) {
        std::fprintf(stderr, "%s\n", guard.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    platform::install_glib_log_bridge();
    // Kept where the end of the run reaches it, should the window close while set-up waits.
    deps.gate->keep_log_guard(std::move(*guard));

    // 6. The start line.
    log::info(log::kAppTarget, kStartingMessage, {log::display("dir", data_dir->string())});

    // 7. Settings store.
    auto settings = store::load_store(*data_dir, deps.secrets, deps.host);
    if (!settings) {
        deps.gate->release_log_guard();
        return std::unexpected(std::move(settings).error());
    }

    // 8. The keychain warning: load_store logs it once the store is shared, when the credential
    //    store proved unavailable.

    // 9. Single-task slot.
    auto current_task = std::make_shared<brain::TaskSlot>();

    // 10. History log (the file is created by the first entry).
    auto history = std::make_shared<store::HistoryLog>(*data_dir / store::kHistoryFileName);

    // 11. Router channel.
    auto [router_sender, router_receiver] = async::make_unbounded<link::RouterMessage>();

    // 12. Link state.
    link::DeviceIdSource own_device_id = [settings = *settings] {
        return store::store_device_id(*settings);
    };
    auto link_state = std::make_shared<link::LinkState>(
        deps.ui, *settings, std::move(router_sender), std::move(own_device_id));

    // 13. Long-lived tasks, in this order, never awaited; each owns its own references. They are
    //     spawned here as their subsystems join the program:
    //     a. the link server, with link_state;
    //     b. the phone-message router, with deps.ui, the store, link_state, current_task, history
    //        and router_receiver (and this PC's folders for received files);
    //     c. the scheduler, with deps.ui, the store, link_state, current_task and history;
    //     d. the relay supervisor, with the store and link_state.
    // The router's and the scheduler's runs drive the same desktop as the page's tasks.
    auto desktop = make_linux_task_desktop();
    // Nothing starts once the window has closed: the run is ending, and the runtime with it.
    deps.gate->start_unless_closed([&](std::optional<log::LogGuard> log_guard) {
        link::spawn_link_server(deps.executor, link_state, deps.link_server);
        brain::TaskContext router_context{deps.ui,      *settings, link_state,
                                          current_task, history,   desktop};
        async::spawn(
            deps.executor, "phone router",
            brain::route_device_message(std::move(router_context), std::move(router_receiver)));
        brain::TaskContext scheduler_handles{deps.ui,      *settings, link_state,
                                             current_task, history,   desktop};
        async::spawn(deps.executor, "scheduler",
                     scheduler::run_scheduler(std::move(scheduler_handles)));
        link::spawn_relay_supervisor(deps.executor, *settings, link_state);
        // An unlock that came while set-up ran is acted on here.
        read_device_key_on_unlock(deps.executor, *settings, link_state, *deps.gate);

        // 14. The application state, last: from here on commands reach the shared objects.
        deps.states->manage(std::make_shared<AppState>(
            std::move(log_guard), std::move(*settings), std::move(history), std::move(link_state),
            std::move(current_task), restore_size, std::move(desktop)));
    });
    return {};
}

}  // namespace yelt::app
