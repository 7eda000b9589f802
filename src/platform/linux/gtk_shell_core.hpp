#pragma once
// What the rooms of the GTK shell share: the window, its web view and the state each room keeps,
// behind the UI thread's job queue. Only the shell's own sources include it.
//
// Threads: everything but `queue`, `alive`, `scale_factor` and the constant part is touched on the
// UI thread only (the methods that do assert it). Other threads reach the window through `queue`.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/command_call.hpp"
#include "platform/linux/glib_main_queue.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "platform/opener.hpp"
#include "ui/app_context.hpp"

namespace yelt::platform {

inline constexpr std::string_view kShellTarget = "yelt_desktop::shell";
inline constexpr std::string_view kWindowGone = "the window is gone";
// How long a thread waits for the UI thread to carry out a window operation before it gives up.
inline constexpr auto kUiCallLimit = std::chrono::seconds(5);
inline constexpr std::string_view kUiCallTimedOut =
    "timed out after 5 s waiting for the window's thread";

struct ShellCore : std::enable_shared_from_this<ShellCore> {
    // Set at creation, then constant.
    const ui::AppContext* context = nullptr;
    const ui::WindowConfig* config = nullptr;
    std::string page_uri;
    std::shared_ptr<GlibMainQueue> queue;

    std::atomic<bool> alive{true};     // false once the window is destroyed
    std::atomic<int> scale_factor{1};  // the window's, kept up to date by the UI thread

    // UI thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitWebsiteDataManager> data_manager;
    bool running = false;  // inside gtk_main()

    struct Geometry {
        std::optional<std::pair<int, int>> pending_min;  // a minimum that waits for the window
        bool shaped = false;                             // cut to the bubble's rounded outline
    } geometry;

    struct Glass {
        bool has_rgba_visual = false;
        bool shared_memory_renderer = false;     // no translucency with it
        std::optional<std::uint8_t> tint_alpha;  // none: no glass tint painted
        gulong composited_handler = 0;
    } glass;

    struct Bridge {
        // Prefixed to every bridge message by the script that only the page's own main frame
        // gets; messages without it come from anywhere else and are dropped.
        std::string key;
        InvokeHandler invoke_handler;
        std::shared_ptr<Opener> link_opener;
        // Until the set-up hook has finished, the page's calls wait here in arrival order: the
        // state they need does not exist yet. Answered once it has, dropped with the window.
        bool open = false;
        std::vector<CommandCall> held;
        // The calls that need nothing set-up makes (the window's own): never held.
        std::function<bool(std::string_view)> setup_free;
    } bridge;

    // Called once when the window goes.
    std::function<void()> on_close;

    struct Recovery {
        bool error_page_loading = false;
        std::chrono::steady_clock::time_point last_crash{};
        // Between a load of the page itself and its first command: its scripts may not run yet.
        bool page_starting = false;
        // Called at the page's first command after each load, once its scripts listen.
        std::function<void()> page_ready;
    } recovery;

    void assert_ui_thread() const { queue->assert_owner_thread(); }
    [[nodiscard]] GtkWindow* gtk_window() const { return GTK_WINDOW(window); }
};

// Runs `fn(core)` on the UI thread while the window exists and hands back its value; the failure
// as a text: the window is gone, or the UI thread was busy past the limit.
template <typename F>
[[nodiscard]] auto call_on_window(const std::shared_ptr<ShellCore>& core, F fn)
    -> std::expected<std::invoke_result_t<F&, ShellCore&>, std::string> {
    using R = std::invoke_result_t<F&, ShellCore&>;
    using Out = std::expected<R, std::string>;
    if (!core || !core->alive) return std::unexpected(std::string(kWindowGone));
    auto done = core->queue->call(
        [core, fn = std::move(fn)]() mutable -> Out {
            if (!core->window) return std::unexpected(std::string(kWindowGone));
            if constexpr (std::is_void_v<R>) {
                fn(*core);
                return {};
            } else {
                return fn(*core);
            }
        },
        kUiCallLimit);
    if (!done)
        return std::unexpected(
            std::string(done.error() == CallFailure::TimedOut ? kUiCallTimedOut : kWindowGone));
    return std::move(*done);
}

}  // namespace yelt::platform
