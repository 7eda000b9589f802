#pragma once
// The desktop shell on Linux: one GTK window holding a WebKitGTK web view that shows the
// compiled-in page from the program's own URI scheme, the page's command bridge and event delivery,
// and the window operations of the commands. GTK and WebKit run on the thread that created the
// shell.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/command_call.hpp"
#include "platform/opener.hpp"
#include "platform/ui_dispatcher.hpp"
#include "platform/window_host.hpp"
#include "ui/app_context.hpp"

namespace yelt::platform {

// The URI scheme the page is served from, and the page's address.
inline constexpr std::string_view kAppScheme = "yelt";
inline constexpr std::string_view kAppOrigin = "yelt://localhost";

struct ShellPaths {
    std::filesystem::path webview_data;  // local storage and the rest of the web view's data
    std::filesystem::path cache;         // the web view's caches
};

struct ShellCore;
class SetupRun;

// The reply of the shell to a call of a name that no handler took.
[[nodiscard]] std::string unknown_command_error(std::string_view name);

class GtkShell {
  public:
    // Initialises GTK on the calling thread, which becomes the UI thread, and creates the window
    // "main" with its web view from the configuration (not shown yet). Fails when there is no
    // display to open.
    [[nodiscard]] static std::expected<std::unique_ptr<GtkShell>, std::string> create(
        const ui::AppContext& context, ShellPaths paths);
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;
    ~GtkShell();

    [[nodiscard]] std::shared_ptr<WindowHost> window_host() const;
    [[nodiscard]] std::shared_ptr<UiDispatcher> ui_dispatcher() const;

    // Every command call of the page goes to it; set before run().
    void set_invoke_handler(InvokeHandler handler);
    // Opens the http(s) addresses the page asks to show in a new window; without one they are
    // dropped like every other new-window request. Set before run().
    void set_link_opener(std::shared_ptr<Opener> opener);
    // Called on the UI thread each time the page itself (not the error page) has loaded and its
    // scripts run, at its first command; a page loaded again after a crash may need state the old
    // one had. Set before run().
    void set_page_ready_handler(std::function<void()> handler);
    // The calls that go to the invoke handler at once, even while set-up runs (those that need
    // nothing but the window); the others wait for set-up. Set before run().
    void set_setup_free_commands(std::function<bool(std::string_view name)> is_free);
    // Called once on the UI thread when the window goes (closed by the user, by a command or by
    // quit()), before the event loop ends. Set before run().
    void set_close_handler(std::function<void()> handler);

    // Shows the window, loads the page and runs the event loop until the window is closed or
    // quit() is called. `setup` runs once meanwhile, on a thread of its own, so that the page
    // paints at once; the page's command calls (but the set-up-free ones) wait until it has
    // finished and are then handed to the invoke handler in order. A failure of `setup` ends the
    // loop and is returned. When the window goes while `setup` runs, run() waits for it at most
    // kSetupGrace and then returns success, leaving it to go on alone (setup_abandoned() tells):
    // a set-up stuck in a credential store never keeps a closed program alive. The shell keeps the
    // copy of `setup` it runs, and its destructor waits for a set-up left running.
    [[nodiscard]] std::expected<void, std::string> run(
        const std::function<std::expected<void, std::string>()>& setup);
    // Whether run() returned while set-up still ran; its thread may still use what it holds.
    [[nodiscard]] bool setup_abandoned() const;

    // Ends the event loop; thread-safe.
    void quit();

    // Calls an async JavaScript function body in the page (its result awaited when it is a
    // promise) and hands the result as JSON text, or the page's error, to `done` on the UI thread
    // ("the window is gone" once the window is). Thread-safe.
    using ScriptDone = std::function<void(std::expected<std::string, std::string>)>;
    void call_page_function(std::string body, ScriptDone done);

    // How long the end of the run waits for a set-up that is still running when the window goes.
    static constexpr std::chrono::milliseconds kSetupGrace{1000};

  private:
    explicit GtkShell(std::shared_ptr<ShellCore> core);
    std::shared_ptr<ShellCore> core_;
    std::unique_ptr<SetupRun> setup_;
    bool setup_abandoned_ = false;
};

}  // namespace yelt::platform
