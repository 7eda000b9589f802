#include "platform/linux/webkit_recovery.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "ui/bridge_protocol.hpp"
#include "ui/close_window_command.hpp"

namespace yelt::platform {

namespace {

// A web process that dies again this soon after the last one is restarted after this long, so a
// page that kills it at once cannot keep the machine busy.
constexpr auto kRestartPause = std::chrono::seconds(3);

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "ended by the program";
    }
    return "ended";
}

// The window's only controls are in the page: without its web process it would stay a blank
// frameless window, so the page is loaded again in a new one.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto& core = *static_cast<ShellCore*>(data);
    auto now = std::chrono::steady_clock::now();
    auto& last = core.recovery.last_crash;
    bool again = last != std::chrono::steady_clock::time_point{} && now - last < kRestartPause;
    last = now;
    log::warn(kShellTarget, "the page's web process ended; loading the page again",
              {log::display("reason", termination_reason(reason))});
    core.recovery.error_page_loading = false;
    if (!again) {
        load_page(core);
        return;
    }
    // The job holds the core only weakly: a shell gone by then has nothing to load.
    core.queue->post_after(std::chrono::duration_cast<std::chrono::milliseconds>(kRestartPause),
                           [weak = core.weak_from_this()] {
                               if (auto core = weak.lock()) load_page(*core);
                           });
}

// The page's own error in the window's colours, with the two controls a frameless window needs;
// they speak the bridge's protocol as the page does.
std::string error_page_html(std::string_view title, std::string_view reason,
                            std::string_view page_uri) {
    return fmt::format(
        R"(<!doctype html><html><head><meta charset="utf-8"><title>{0}</title><style>)"
        "html,body{{height:100%;margin:0;background:#150d07;color:#f6ead4;"
        "font:14px/1.55 system-ui,sans-serif}}"
        "main{{display:flex;flex-direction:column;justify-content:center;gap:14px;height:100%;"
        "padding:0 36px;box-sizing:border-box}}"
        "h1{{font-size:20px;margin:0;cursor:move}}p{{margin:0;color:#cbb082;word-break:break-word}}"
        "div{{display:flex;gap:10px}}button{{font:inherit;border:0;border-radius:12px;"
        "padding:8px 18px;cursor:pointer}}#reload{{background:#f0c34a;color:#150d07}}"
        "#close{{background:#402b1a;color:#f6ead4}}"
        R"(</style></head><body><main><h1 id="title">{0} could not show its window</h1>)"
        R"(<p id="reason">{1}</p><div><button id="reload">Reload</button>)"
        R"(<button id="close">Close</button></div></main><script>)"
        "const h = (window.webkit && window.webkit.messageHandlers) || {{}};"
        "document.getElementById('reload').onclick = () => location.replace('{2}');"
        "document.getElementById('close').onclick = () => h.{3} && "
        "h.{3}.postMessage(JSON.stringify({{{5}: '{7}', {6}: {{}}}}));"
        "document.getElementById('title').onmousedown = (e) => e.button === 0 && "
        "h.{4} && h.{4}.postMessage(JSON.stringify({{{8}: '{9}'}}));"
        "</script></body></html>",
        html_escape(title), html_escape(reason), page_uri, ui::kCommandHandler, ui::kWindowHandler,
        ui::kKeyCommand, ui::kKeyArgs, ui::kCloseWindowCommand, ui::kKeyOp, ui::kOpMove);
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
    auto& core = *static_cast<ShellCore*>(data);
    // A load replaced by another one, or one the navigation lock refused, is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    std::string reason = error && error->message ? error->message : "the page failed to load";
    log::warn(kShellTarget, "the page failed to load", {log::display("error", reason)});
    // The error page itself failed: leave it to WebKit's own.
    if (core.recovery.error_page_loading) return FALSE;
    core.recovery.error_page_loading = true;
    std::string html = error_page_html(core.config->title, reason, core.page_uri);
    webkit_web_view_load_alternate_html(view, html.c_str(),
                                        failing_uri ? failing_uri : core.page_uri.c_str(),
                                        core.page_uri.c_str());
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& recovery = static_cast<ShellCore*>(data)->recovery;
    // A finished load does not mean the page's scripts have run (on a busy machine they may run
    // seconds later, and what is sent to the page before is lost): the page counts as ready at its
    // first command.
    if (event == WEBKIT_LOAD_COMMITTED) recovery.page_starting = !recovery.error_page_loading;
    if (event == WEBKIT_LOAD_FINISHED) recovery.error_page_loading = false;
}

}  // namespace

void load_page(ShellCore& core) {
    core.assert_ui_thread();
    if (core.view) webkit_web_view_load_uri(core.view, core.page_uri.c_str());
}

void note_page_command(ShellCore& core) {
    core.assert_ui_thread();
    if (std::exchange(core.recovery.page_starting, false) && core.recovery.page_ready)
        core.recovery.page_ready();
}

void watch_page(ShellCore& core) {
    core.assert_ui_thread();
    g_signal_connect(core.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     &core);
    g_signal_connect(core.view, "load-failed", G_CALLBACK(on_load_failed), &core);
    g_signal_connect(core.view, "load-changed", G_CALLBACK(on_load_changed), &core);
}

void settle_site_data(WebKitWebsiteDataManager* manager, std::chrono::milliseconds limit) {
    if (!manager) return;
    // The flag is shared with the callback, which may come after this wait has given up (from a
    // later iteration of the context, or never); the cancellable tells WebKit to stop.
    auto done = std::make_shared<bool>(false);
    GObjectPtr<GCancellable> cancel(g_cancellable_new());
    webkit_website_data_manager_fetch(
        manager, WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<bool>> flag(static_cast<std::shared_ptr<bool>*>(data));
            GList* found = webkit_website_data_manager_fetch_finish(
                WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
            g_list_free_full(found, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
            **flag = true;
        },
        new std::shared_ptr<bool>(done));
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    if (!*done) g_cancellable_cancel(cancel.get());
}

}  // namespace yelt::platform
