#include "platform/linux/gtk_shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "ui/bridge_protocol.hpp"

namespace yelt::platform {

namespace {

constexpr std::string_view kShellTarget = "yelt_desktop::shell";

// How long a thread waits for the UI thread to carry out a window operation before it gives up.
constexpr auto kUiCallLimit = std::chrono::seconds(5);

constexpr std::string_view kWindowGone = "the window is gone";

// The glass tint's colour.
constexpr double kTintRed = 21.0 / 255.0;
constexpr double kTintGreen = 13.0 / 255.0;
constexpr double kTintBlue = 7.0 / 255.0;

bool is_http_url(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

// Whether WebKit's shared-memory renderer is in use. That renderer never clears the
// transparent areas of a view between frames (removed content stays and new text is drawn over
// old), so with it the page is shown on an opaque base.
bool shared_memory_renderer_chosen() {
    const char* value = getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    return value && *value && std::string_view(value) != "0";
}

// A fresh random key in hex, or an empty text when the system has no randomness to give.
std::string random_key() {
    std::array<unsigned char, 16> bytes{};
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
    std::string key;
    for (unsigned char b : bytes)
        key += fmt::format("{:02x}", b);
    return key;
}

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

}  // namespace

struct GtkShell::Core : std::enable_shared_from_this<GtkShell::Core> {
    const ui::AppContext* context = nullptr;
    const ui::WindowConfig* config = nullptr;
    std::thread::id ui_thread;

    // UI thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool has_rgba_visual = false;
    bool shared_memory_renderer = false;  // no translucency with it
    bool running = false;
    std::string page_uri;
    // Prefixed to every bridge message by the script that only the page's own main frame gets;
    // messages without it come from anywhere else and are dropped.
    std::string bridge_key;
    bool error_page_loading = false;
    gulong composited_handler = 0;
    std::chrono::steady_clock::time_point last_crash{};
    std::optional<std::uint8_t> tint_alpha;  // none: no glass tint painted
    std::optional<std::pair<int, int>> pending_min;  // a size whose minimum waits for the window
    InvokeHandler invoke_handler;
    std::shared_ptr<Opener> link_opener;
    WebKitWebsiteDataManager* data_manager = nullptr;  // our own reference

    std::atomic<bool> alive{true};  // false once the window is destroyed

    // Work for the UI thread, carried out in the order it was posted.
    std::mutex queue_mutex;
    std::deque<std::move_only_function<void()>> queue;
    bool drain_scheduled = false;

    [[nodiscard]] bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

    void post(std::move_only_function<void()> job) {
        std::scoped_lock lock(queue_mutex);
        queue.push_back(std::move(job));
        if (drain_scheduled) return;
        drain_scheduled = true;
        // An idle source even on the UI thread itself, so that a job posted by a job runs after
        // the jobs already queued.
        auto* self = new std::shared_ptr<Core>(shared_from_this());
        g_idle_add_full(G_PRIORITY_DEFAULT, &Core::drain, self,
                        [](gpointer data) { delete static_cast<std::shared_ptr<Core>*>(data); });
    }

    static gboolean drain(gpointer data) {
        auto& core = *static_cast<std::shared_ptr<Core>*>(data);
        std::deque<std::move_only_function<void()>> jobs;
        {
            std::scoped_lock lock(core->queue_mutex);
            jobs.swap(core->queue);
            core->drain_scheduled = false;
        }
        for (auto& job : jobs)
            job();
        return G_SOURCE_REMOVE;
    }

    // Runs `fn` on the UI thread and returns its value; `gone` when the UI thread does not get to
    // it (the window is destroyed or the loop has ended).
    template <typename F, typename R = std::invoke_result_t<F&>>
    R call(F fn, R gone) {
        if (on_ui_thread()) return alive ? fn() : gone;
        if (!alive) return gone;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        post([promise, fn = std::move(fn), gone, self = shared_from_this()]() mutable {
            promise->set_value(self->alive ? fn() : gone);
        });
        if (future.wait_for(kUiCallLimit) != std::future_status::ready) return gone;
        try {
            return future.get();
        } catch (const std::future_error&) {
            return gone;
        }
    }

    [[nodiscard]] GtkWindow* gtk_window() const { return GTK_WINDOW(window); }

    // The configured size limits, with the minimum lowered to `min_w` x `min_h` when those are
    // smaller (the bubble is smaller than the window's usual minimum).
    void apply_size_hints(double min_w, double min_h) const {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(std::min(config->min_width, min_w));
        hints.min_height = static_cast<int>(std::min(config->min_height, min_h));
        hints.max_width = config->max_width ? static_cast<int>(*config->max_width) : G_MAXSHORT;
        hints.max_height = config->max_height ? static_cast<int>(*config->max_height) : G_MAXSHORT;
        gtk_window_set_geometry_hints(
            gtk_window(), nullptr, &hints,
            static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }

    // Asks for a new size. A minimum above the window's present size waits until the window has
    // grown: raised at once, it makes the window manager enlarge the window to that minimum while
    // our own request is on its way, and GTK then takes the minimum for the size the window
    // manager chose and asks for it again, so the window ends at its minimum.
    void resize(int width, int height) {
        int now_w = 0;
        int now_h = 0;
        gtk_window_get_size(gtk_window(), &now_w, &now_h);
        apply_size_hints(std::min(width, now_w), std::min(height, now_h));
        pending_min = (width > now_w || height > now_h)
                          ? std::optional<std::pair<int, int>>(std::pair{width, height})
                          : std::nullopt;
        gtk_window_resize(gtk_window(), width, height);
    }

    // Raises a minimum that `resize` held back once the window is at least that large.
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* core = static_cast<Core*>(data);
        if (!core->pending_min) return FALSE;
        auto [w, h] = *core->pending_min;
        auto min_w = static_cast<int>(std::min(core->config->min_width, static_cast<double>(w)));
        auto min_h = static_cast<int>(std::min(core->config->min_height, static_cast<double>(h)));
        if (event->width >= min_w && event->height >= min_h) {
            core->pending_min.reset();
            core->apply_size_hints(w, h);
        }
        return FALSE;
    }

    // The work area of the monitor that holds the window (the primary one before it is shown).
    bool monitor_workarea(GdkRectangle& area) const {
        GdkDisplay* display = gtk_widget_get_display(window);
        GdkWindow* gdk_window = gtk_widget_get_window(window);
        GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                         : gdk_display_get_primary_monitor(display);
        if (!monitor) return false;
        gdk_monitor_get_workarea(monitor, &area);
        return true;
    }

    // Why the window cannot be translucent now, or nothing when it can.
    [[nodiscard]] std::optional<std::string_view> opaque_reason() const {
        if (!has_rgba_visual) return "the screen offers no visual with an alpha channel";
        if (shared_memory_renderer)
            return "WebKit's shared-memory renderer (WEBKIT_DISABLE_DMABUF_RENDERER) cannot draw "
                   "a translucent page";
        if (!gdk_screen_is_composited(gtk_widget_get_screen(window)))
            return "no compositing window manager is running, so the window cannot be "
                   "translucent";
        return std::nullopt;
    }

    // A translucent window gets a transparent view over the tint; an opaque one has the view paint
    // the page's dark base itself, so that every frame covers the whole window and nothing of an
    // earlier one can stay.
    void apply_view_background() const {
        if (!view) return;
        GdkRGBA base{kTintRed, kTintGreen, kTintBlue, 1.0};
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, opaque_reason() ? &base : &clear);
        if (window) gtk_widget_queue_draw(window);
    }

    std::expected<void, std::string> set_glass_tint(std::uint8_t alpha) {
        if (auto reason = opaque_reason()) return std::unexpected(std::string(*reason));
        tint_alpha = alpha;
        gtk_widget_queue_draw(window);
        return {};
    }

    // Runs `job` on the UI thread after `delay`, unless the window is gone by then.
    void post_after(std::chrono::milliseconds delay, std::move_only_function<void(Core&)> job) {
        struct Delayed {
            std::shared_ptr<Core> core;
            std::move_only_function<void(Core&)> job;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
            [](gpointer data) {
                auto* delayed = static_cast<Delayed*>(data);
                if (delayed->core->alive) delayed->job(*delayed->core);
                return G_SOURCE_REMOVE;
            },
            new Delayed{shared_from_this(), std::move(job)},
            [](gpointer data) { delete static_cast<Delayed*>(data); });
    }

    // Strips the bridge key from a message of the page's main frame; none for a message that
    // lacks it or arrives while the view shows anything but the page's own origin.
    [[nodiscard]] std::optional<std::string_view> from_page(std::string_view text) const {
        if (bridge_key.empty() || !text.starts_with(bridge_key)) return std::nullopt;
        text.remove_prefix(bridge_key.size());
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        std::string_view shown = uri ? uri : "";
        if (!shown.starts_with(kAppOrigin) || !shown.substr(kAppOrigin.size()).starts_with("/"))
            return std::nullopt;
        return text;
    }

    void evaluate(const std::string& script) const {
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
};

namespace {

using Core = GtkShell::Core;

// ---- window host ----

class GtkWindowHost final : public WindowHost {
  public:
    explicit GtkWindowHost(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    std::optional<double> scale_factor() override {
        return core_->call(
            [core = core_]() -> std::optional<double> {
                return static_cast<double>(gtk_widget_get_scale_factor(core->window));
            },
            std::optional<double>{});
    }

    std::optional<PhysicalSize> inner_size() override {
        return core_->call(
            [core = core_]() -> std::optional<PhysicalSize> {
                int w = 0;
                int h = 0;
                gtk_window_get_size(core->gtk_window(), &w, &h);
                double scale = gtk_widget_get_scale_factor(core->window);
                return PhysicalSize{w * scale, h * scale};
            },
            std::optional<PhysicalSize>{});
    }

    std::optional<MonitorInfo> current_monitor() override {
        return core_->call(
            [core = core_]() -> std::optional<MonitorInfo> {
                GdkDisplay* display = gtk_widget_get_display(core->window);
                GdkWindow* gdk_window = gtk_widget_get_window(core->window);
                GdkMonitor* monitor = gdk_window
                                          ? gdk_display_get_monitor_at_window(display, gdk_window)
                                          : gdk_display_get_primary_monitor(display);
                if (!monitor) return std::nullopt;
                GdkRectangle area{};
                gdk_monitor_get_geometry(monitor, &area);
                double scale = gdk_monitor_get_scale_factor(monitor);
                return MonitorInfo{area.x * scale, area.y * scale, area.width * scale,
                                   area.height * scale, scale};
            },
            std::optional<MonitorInfo>{});
    }

    std::expected<void, std::string> set_inner_size(double width, double height) override {
        return run([width, height](Core& core) {
            core.resize(std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height)));
        });
    }

    std::expected<void, std::string> set_position(double x, double y) override {
        return run([x, y](Core& core) {
            gtk_window_move(core.gtk_window(), static_cast<int>(x), static_cast<int>(y));
        });
    }

    std::expected<void, std::string> set_always_on_top(bool on) override {
        return run([on](Core& core) { gtk_window_set_keep_above(core.gtk_window(), on); });
    }

    std::expected<void, std::string> resize_centered(double width, double height) override {
        return run([width, height](Core& core) {
            int w = std::max(1, static_cast<int>(width));
            int h = std::max(1, static_cast<int>(height));
            core.resize(w, h);
            GdkRectangle area{};
            if (!core.monitor_workarea(area)) return;
            // Centred for the size asked for: on X11 the resize is only a request to the window
            // manager yet, and the window's own size is still the old one. A window larger than the
            // work area keeps its top-left corner on it.
            gtk_window_move(core.gtk_window(), area.x + std::max(0, (area.width - w) / 2),
                            area.y + std::max(0, (area.height - h) / 2));
        });
    }

    std::expected<void, std::string> focus() override {
        return run([](Core& core) { gtk_window_present(core.gtk_window()); });
    }

    std::expected<void, std::string> close() override {
        return run([](Core& core) { gtk_window_close(core.gtk_window()); });
    }

    std::expected<void, std::string> set_glass_tint(std::uint8_t alpha) override {
        return core_->call(
            [core = core_, alpha] { return core->set_glass_tint(alpha); },
            std::expected<void, std::string>(std::unexpect, std::string(kWindowGone)));
    }

  private:
    template <typename F>
    std::expected<void, std::string> run(F fn) {
        return core_->call(
            [core = core_, fn = std::move(fn)]() -> std::expected<void, std::string> {
                fn(*core);
                return {};
            },
            std::expected<void, std::string>(std::unexpect, std::string(kWindowGone)));
    }

    std::shared_ptr<Core> core_;
};

// ---- page events ----

class GtkUiDispatcher final : public UiDispatcher {
  public:
    explicit GtkUiDispatcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    std::expected<void, std::string> emit_page_event(std::string_view event,
                                                     std::string payload_json) override {
        if (!core_->alive) return std::unexpected(std::string(kWindowGone));
        // Only plain values cross to the UI thread.
        std::string script = ui::event_delivery_script(event, payload_json);
        core_->post([core = core_, script = std::move(script)] {
            if (core->alive) core->evaluate(script);
        });
        return {};
    }

  private:
    std::shared_ptr<Core> core_;
};

// ---- the page's own scheme ----

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* assets = static_cast<const ui::AssetTable*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = assets->serve(path && *path ? path : "/");
    if (!served) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto size = static_cast<gssize>(served->bytes.size());
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), size));
    std::string mime(served->mime);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    if (!served->csp.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- navigation ----

bool is_app_uri(std::string_view uri) {
    return uri.starts_with(kAppScheme) && uri.substr(kAppScheme.size()).starts_with(":");
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    auto* core = static_cast<GtkShell::Core*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_text = webkit_uri_request_get_uri(request);
    std::string_view uri = uri_text ? uri_text : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second window ever opens; web addresses go to the user's browser.
        if (is_http_url(uri) && core->link_opener) {
            auto opened = core->link_opener->open(uri);
            if (!opened)
                log::warn(kShellTarget, "cannot open the address in the browser",
                          {log::display("error", opened.error())});
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// ---- the command bridge ----

// Holds what the reply needs, released on the UI thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
};

void finish_reply(PendingReply pending, const std::string& text) {
    JSCValue* value = jsc_value_new_string(pending.js, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.js);
}

struct BridgeMessage {
    std::string command;
    json::Value args;
    std::optional<platform::RepeatedArgKey> repeated_key;
};

std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    const json::Value* command = parsed->find(ui::kKeyCommand);
    const json::Value* args = parsed->find(ui::kKeyArgs);
    if (!command || !command->as_string()) return std::unexpected(std::string("no command name"));
    if (!args || !args->is_object())
        return std::unexpected(std::string("the arguments are not an object"));
    // The parsed arguments keep the last of a repeated key; the command refuses such an argument.
    std::optional<json::RepeatedKey> repeated = json::find_repeated_key(text);
    if (repeated && (repeated->path.empty() || repeated->path.front() != ui::kKeyArgs))
        repeated.reset();  // outside the arguments: read leniently as before
    if (repeated) repeated->path.erase(repeated->path.begin());
    return BridgeMessage{*command->as_string(), *args, platform::repeated_arg_key(repeated)};
}

gboolean on_command_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* core = static_cast<Core*>(data);
    PendingReply pending{webkit_script_message_reply_ref(reply),
                         static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)))};
    GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
    auto body = core->from_page(text ? text.get() : "");
    if (!body) {
        // Another frame or origin: nothing of the program answers it.
        log::warn(kShellTarget, "dropped a command message from outside the page's main frame");
        finish_reply(pending, ui::command_reply_error("bridge: not the page's own main frame"));
        return TRUE;
    }
    auto message = read_bridge_message(*body);
    if (!message) {
        finish_reply(pending, ui::command_reply_error("bridge: unreadable command message: " +
                                                      message.error()));
        return TRUE;
    }
    auto answer = [weak = core->weak_from_this(), pending](CommandResult result) mutable {
        std::string text =
            result ? ui::command_reply_ok(*result) : ui::command_reply_error(result.error());
        auto core = weak.lock();
        if (!core) return;  // the shell is gone; the page went with it
        core->post([pending, text = std::move(text)] { finish_reply(pending, text); });
    };
    CommandCall call{std::move(message->command), std::move(message->args), std::move(answer),
                     std::move(message->repeated_key)};
    if (core->invoke_handler && core->invoke_handler(call)) return TRUE;
    finish_reply(pending, ui::command_reply_error(unknown_command_error(call.name)));
    return TRUE;
}

void on_window_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* core = static_cast<Core*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    GCharPtr text(jsc_value_to_string(value));
    auto body = core->from_page(text.get());
    if (!body) {
        log::warn(kShellTarget, "dropped a window request from outside the page's main frame");
        return;
    }
    auto request = ui::parse_window_request(*body);
    if (!request) return;
    // The press that asked for it is over by now on the page's side; the pointer's place stands in
    // for the press position.
    GdkDisplay* display = gtk_widget_get_display(core->window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (request->op == ui::WindowRequest::Op::Move) {
        gtk_window_begin_move_drag(core->gtk_window(), 1, x, y, GDK_CURRENT_TIME);
    } else {
        gtk_window_begin_resize_drag(core->gtk_window(), static_cast<GdkWindowEdge>(request->edge),
                                     1, x, y, GDK_CURRENT_TIME);
    }
}

// ---- the window ----

gboolean draw_tint(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* core = static_cast<Core*>(data);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    double alpha = core->tint_alpha && !core->opaque_reason() ? *core->tint_alpha / 255.0 : 1.0;
    cairo_set_source_rgba(cr, kTintRed, kTintGreen, kTintBlue, alpha);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;  // the web view draws over it
}

void on_composited_changed(GdkScreen*, gpointer data) {
    static_cast<Core*>(data)->apply_view_background();
}

// ---- recovery ----

// A web process that dies again this soon after the last one is restarted after this long, so a
// page that kills it at once cannot keep the machine busy.
constexpr auto kRestartPause = std::chrono::seconds(3);

void load_page(Core& core) {
    if (core.view) webkit_web_view_load_uri(core.view, core.page_uri.c_str());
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
    auto* core = static_cast<Core*>(data);
    auto now = std::chrono::steady_clock::now();
    bool again = core->last_crash != std::chrono::steady_clock::time_point{} &&
                 now - core->last_crash < kRestartPause;
    core->last_crash = now;
    log::warn(kShellTarget, "the page's web process ended; loading the page again",
              {log::display("reason", termination_reason(reason))});
    core->error_page_loading = false;
    if (again) {
        core->post_after(kRestartPause, [](Core& c) { load_page(c); });
    } else {
        load_page(*core);
    }
}

// The page's own error in the window's colours, with the two controls a frameless window needs.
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
        "document.getElementById('close').onclick = () => h.yelt_command && "
        "h.yelt_command.postMessage(JSON.stringify({{command: 'close_window', args: {{}}}}));"
        "document.getElementById('title').onmousedown = (e) => e.button === 0 && "
        "h.yelt_window && h.yelt_window.postMessage(JSON.stringify({{op: 'move'}}));"
        "</script></body></html>",
        html_escape(title), html_escape(reason), page_uri);
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
    auto* core = static_cast<Core*>(data);
    // A load replaced by another one, or one the navigation lock refused, is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    std::string reason = error && error->message ? error->message : "the page failed to load";
    log::warn(kShellTarget, "the page failed to load", {log::display("error", reason)});
    // The error page itself failed: leave it to WebKit's own.
    if (core->error_page_loading) return FALSE;
    core->error_page_loading = true;
    std::string html = error_page_html(core->config->title, reason, core->page_uri);
    webkit_web_view_load_alternate_html(view, html.c_str(),
                                        failing_uri ? failing_uri : core->page_uri.c_str(),
                                        core->page_uri.c_str());
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Core*>(data)->error_page_loading = false;
}

// The script that only the page's own main frame gets (top frame only, the page's origin only,
// before any script of the page runs): it prefixes the bridge key to every message the frame sends
// through its handlers. The wrapper sits on the handlers' prototype, which lives as long as the
// document (WebKit may hand the page new handler objects later), and the original method stays in
// the closure. Every other frame has a prototype of its own, without the key; one of another origin
// cannot reach this one.
std::string bridge_key_script(const std::string& key) {
    return fmt::format(
        "(() => {{"
        "  const key = '{3}';"
        "  const handlers = window.webkit && window.webkit.messageHandlers;"
        "  if (!handlers || window !== window.top || location.protocol !== '{0}:' ||"
        "      location.host !== 'localhost') return;"
        "  const handler = handlers['{1}'] || handlers['{2}'];"
        "  if (!handler) return;"
        "  const methods = Object.getPrototypeOf(handler);"
        "  const post = methods.postMessage;"
        "  Object.defineProperty(methods, 'postMessage', {{"
        "    value: function postMessage(message) {{ return post.call(this, key + message); }},"
        "    writable: false, configurable: false}});"
        "}})();",
        kAppScheme, ui::kCommandHandler, ui::kWindowHandler, key);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (core->composited_handler && core->window)
        g_signal_handler_disconnect(gtk_widget_get_screen(core->window), core->composited_handler);
    core->composited_handler = 0;
    core->alive = false;
    core->window = nullptr;
    core->view = nullptr;
    if (core->running) gtk_main_quit();
}

GdkPixbuf* icon_pixbuf(const ui::WindowIcon& icon) {
    if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4 || icon.width == 0)
        return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

const ui::WindowConfig* main_window_config(const ui::AppContext& context) {
    for (const auto& window : context.config->windows)
        if (window.label == ui::kMainWindowLabel) return &window;
    return nullptr;
}

// The page's local storage is written by WebKit's network process a little after the page stores
// it; a round trip to that process's storage after the window is gone lets the last writes land
// before the program ends (bounded, so a stuck process never holds up the exit).
void settle_site_data(WebKitWebsiteDataManager* manager) {
    if (!manager) return;
    bool done = false;
    webkit_website_data_manager_fetch(
        manager, WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GList* found = webkit_website_data_manager_fetch_finish(
                WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
            g_list_free_full(found, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
            *static_cast<bool*>(data) = true;
        },
        &done);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
}

}  // namespace

std::string unknown_command_error(std::string_view name) {
    return fmt::format("command {} not found", name);
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(
    const ui::AppContext& context, ShellPaths paths) {
    const ui::WindowConfig* config = main_window_config(context);
    if (!config) return std::unexpected(std::string("the configuration has no window \"main\""));
    // WebKit's DMA-BUF renderer paints nothing on X servers without GPU buffer sharing (virtual
    // displays, remote sessions): the window stays blank until it is resized. The shared-memory
    // path paints everywhere, on the opaque base. Set before any thread starts; a value the user
    // chose is kept.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("failed to initialize GTK: cannot open display"));

    auto core = std::make_shared<Core>();
    core->context = &context;
    core->config = config;
    core->ui_thread = std::this_thread::get_id();
    core->page_uri = fmt::format("{}/{}", kAppOrigin, config->page);
    core->shared_memory_renderer = shared_memory_renderer_chosen();
    core->bridge_key = random_key();
    if (core->bridge_key.empty())
        return std::unexpected(
            std::string("the system gave no random bytes for the page's bridge"));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    core->window = window;
    std::string title(config->title);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config->width),
                                static_cast<int>(config->height));
    core->apply_size_hints(config->min_width, config->min_height);
    gtk_window_set_resizable(GTK_WINDOW(window), config->resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config->decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), config->always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config->skip_taskbar);
    if (config->center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = icon_pixbuf(context.default_window_icon)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    // Translucency needs the visual with an alpha channel before the window is realized.
    if (config->transparent) {
        GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
        if (visual) {
            gtk_widget_set_visual(window, visual);
            core->has_rgba_visual = true;
        }
        // The window paints the tint itself, replacing every pixel before the view draws over it.
        gtk_widget_set_app_paintable(window, TRUE);
        g_signal_connect(window, "draw", G_CALLBACK(draw_tint), core.get());
        core->composited_handler =
            g_signal_connect(gtk_widget_get_screen(window), "composited-changed",
                             G_CALLBACK(on_composited_changed), core.get());
    }
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), core.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(&Core::on_configure), core.get());

    std::string data_dir = paths.webview_data.string();
    std::string cache_dir = paths.cache.string();
    GObjectPtr<WebKitWebsiteDataManager> data_manager(
        data_dir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                              "base-cache-directory", cache_dir.c_str(), nullptr));
    core->data_manager = static_cast<WebKitWebsiteDataManager*>(g_object_ref(data_manager.get()));
    GObjectPtr<WebKitWebContext> web_context(
        webkit_web_context_new_with_website_data_manager(data_manager.get()));
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web_context.get(), scheme.c_str(), serve_request,
                                           const_cast<ui::AssetTable*>(context.assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    std::string command_handler(ui::kCommandHandler);
    std::string window_handler(ui::kWindowHandler);
    // Signals first, then the handlers, so that no message arrives unheard.
    g_signal_connect(content.get(),
                     ("script-message-with-reply-received::" + command_handler).c_str(),
                     G_CALLBACK(on_command_message), core.get());
    g_signal_connect(content.get(), ("script-message-received::" + window_handler).c_str(),
                     G_CALLBACK(on_window_message), core.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), command_handler.c_str(), nullptr);
    webkit_user_content_manager_register_script_message_handler(content.get(),
                                                                window_handler.c_str());
    std::string origin_pattern = fmt::format("{}/*", kAppOrigin);
    const char* allowed[] = {origin_pattern.c_str(), nullptr};
    std::string key_script = bridge_key_script(core->bridge_key);
    WebKitUserScript* script =
        webkit_user_script_new(key_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                     "user-content-manager", content.get(), nullptr));
    core->view = view;
    core->apply_view_background();
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), core.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     core.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), core.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), core.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(core)));
}

GtkShell::GtkShell(std::shared_ptr<Core> core) : core_(std::move(core)) {}

GtkShell::~GtkShell() {
    if (core_->window) gtk_widget_destroy(core_->window);
    // The handler's commands hold the window host, which holds the core: break the cycle.
    core_->invoke_handler = nullptr;
    if (core_->data_manager) g_object_unref(core_->data_manager);
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::scoped_lock lock(core_->queue_mutex);
        dropped.swap(core_->queue);
    }
}

std::shared_ptr<WindowHost> GtkShell::window_host() const {
    return std::make_shared<GtkWindowHost>(core_);
}

std::shared_ptr<UiDispatcher> GtkShell::ui_dispatcher() const {
    return std::make_shared<GtkUiDispatcher>(core_);
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
    core_->invoke_handler = std::move(handler);
}

void GtkShell::set_link_opener(std::shared_ptr<Opener> opener) {
    core_->link_opener = std::move(opener);
}

std::expected<void, std::string> GtkShell::run(
    const std::function<std::expected<void, std::string>()>& setup) {
    if (!core_->window) return std::unexpected(std::string(kWindowGone));
    gtk_widget_show_all(core_->window);
    load_page(*core_);
    if (setup) {
        auto ready = setup();
        if (!ready) return ready;
    }
    if (!core_->alive) return {};
    core_->running = true;
    gtk_main();
    core_->running = false;
    settle_site_data(core_->data_manager);
    return {};
}

void GtkShell::quit() {
    core_->post([core = core_] {
        if (core->window) gtk_widget_destroy(core->window);
    });
}

void GtkShell::call_page_function(std::string body, ScriptDone done) {
    core_->post([core = core_, body = std::move(body), done = std::move(done)]() mutable {
        if (!core->view) {
            done(std::unexpected(std::string(kWindowGone)));
            return;
        }
        auto* pending = new ScriptDone(std::move(done));
        webkit_web_view_call_async_javascript_function(
            core->view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    std::string text = error ? error->message : "the script failed";
                    if (error) g_error_free(error);
                    (*done)(std::unexpected(std::move(text)));
                    return;
                }
                GCharPtr json(jsc_value_to_json(value, 0));
                g_object_unref(value);
                (*done)(std::string(json ? json.get() : "null"));
            },
            pending);
    });
}

}  // namespace yelt::platform
