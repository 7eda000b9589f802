#pragma once
// The window as app_main composes it (the shell, set-up and every command), run inside the test
// so that the test can drive it from the page.

#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/app_main.hpp"
#include "app/setup_app.hpp"
#include "app/test_program.hpp"
#include "common/runtime.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "ui/app_context.hpp"
#include "ui/compiled_page.hpp"

namespace yelt::app::test {

// Calls an async function body in the page; its JSON result, or the error.
inline std::expected<std::string, std::string> page_value(platform::GtkShell& shell,
                                                          std::string body) {
    auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto future = promise->get_future();
    shell.call_page_function(std::move(body),
                             [promise](auto result) { promise->set_value(std::move(result)); });
    if (future.wait_for(kDeadline) != std::future_status::ready)
        return std::unexpected(std::string("no answer"));
    return future.get();
}

// Calls a command from the page, as the page's bridge does; the reply text.
inline std::expected<std::string, std::string> call_from_page(platform::GtkShell& shell,
                                                              const std::string& command,
                                                              const std::string& args_json) {
    return page_value(shell,
                      "return await window.webkit.messageHandlers.yelt_command.postMessage("
                      "JSON.stringify({command: '" +
                          command + "', args: " + args_json + "}));");
}

// Whether the page itself (not the blank document before it) has loaded in the window.
inline bool page_loaded(platform::GtkShell& shell) {
    auto loaded = page_value(
        shell, "return location.protocol === 'yelt:' && document.readyState === 'complete';");
    return loaded && *loaded == "true";
}

// Waits until the page itself has loaded in the window; false when it has not within the limit.
inline bool wait_for_page(platform::GtkShell& shell) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (page_loaded(shell)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls a script of the page (a function body) until it returns true; false at the deadline.
inline bool page_until(platform::GtkShell& shell, const std::string& body) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (page_value(shell, body) == "true") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The middle of the page's element with id `id`, in screen coordinates, for a window at `g`.
struct ScreenPoint {
    int x = 0;
    int y = 0;
};
inline ScreenPoint middle_of(platform::GtkShell& shell, const Geometry& g, const std::string& id) {
    auto at = page_value(shell, "const r = document.getElementById('" + id +
                                    "').getBoundingClientRect(); return [Math.round(r.x + "
                                    "r.width / 2), Math.round(r.y + r.height / 2)];");
    ScreenPoint p;
    if (at) std::sscanf(at->c_str(), "[%d,%d]", &p.x, &p.y);
    return {g.x + p.x, g.y + p.y};
}

// A click of the pointer there, as a user's.
inline bool click_at(ScreenPoint p) {
    int status = -1;
    (void)shell_output("xdotool mousemove --sync " + std::to_string(p.x) + " " +
                           std::to_string(p.y) + " click 1 2>&1",
                       &status);
    return status == 0;
}

struct ComposedRun {
    platform::ShellPaths paths;  // none: the web view keeps nothing
    // `drive` starts with the window rather than once set-up has finished, so that its calls
    // from the page, or its end, come while set-up still runs.
    bool drive_from_start = false;
};

// Runs the composed program: set-up, and `drive` on a thread of its own while the event loop
// runs, then the loop ends and the run ends as app_main ends it. Everything is dropped before it
// returns, the log writer included, so the log files are complete. Returns set-up's result.
inline std::expected<void, std::string> run_composed(
    const std::function<void(platform::GtkShell&)>& drive, ComposedRun options = {}) {
    static const ui::AppContext context = *ui::app_context(ui::compiled_asset_table());
    auto shell = platform::GtkShell::create(context, std::move(options.paths));
    if (!shell) return std::unexpected("no shell: " + shell.error());
    auto runtime = std::make_unique<async::Runtime>(2);
    auto deps = std::make_unique<SetupDeps>(wire_app(**shell, *runtime));
    deps->link_server.address = "127.0.0.1";  // tests stay on loopback
    deps->link_server.first_port = 0;
    std::thread driver;
    auto start_driver = [&] {
        driver = std::thread([&] {
            drive(**shell);
            (*shell)->quit();
        });
    };
    if (options.drive_from_start) start_driver();
    auto ran = (*shell)->run([&] {
        auto ready = setup_app(*deps);
        if (ready && !options.drive_from_start) start_driver();
        return ready;
    });
    if (driver.joinable()) driver.join();
    end_run(std::move(runtime), *deps);
    shell->reset();
    deps.reset();
    return ran;
}

}  // namespace yelt::app::test
