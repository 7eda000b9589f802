#include "platform/linux/gtk_shell.hpp"

// The shell's rooms: the UI thread's job queue (glib_main_queue), the window and its glass
// (gtk_window_host), the command bridge and page events (webkit_bridge), the page's scheme and
// navigation lock (webkit_app_scheme), and recovery from a lost page (webkit_recovery). This file
// builds the window from them and runs it.

#include <fmt/format.h>

#include <stdlib.h>

#include <exception>
#include <optional>
#include <thread>

#include "platform/linux/gtk_glass.hpp"
#include "platform/linux/gtk_shell_core.hpp"
#include "platform/linux/gtk_window_host.hpp"
#include "platform/linux/webkit_app_scheme.hpp"
#include "platform/linux/webkit_bridge.hpp"
#include "platform/linux/webkit_recovery.hpp"

namespace yelt::platform {

namespace {

// How long the end of the program waits for the page's last stored data to land.
constexpr auto kSettleLimit = std::chrono::milliseconds(2000);

// Whether WebKit's shared-memory renderer is in use. That renderer never clears the transparent
// areas of a view between frames (removed content stays and new text is drawn over old), so with
// it the page is shown on an opaque base.
bool shared_memory_renderer_chosen() {
    const char* value = getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    return value && *value && std::string_view(value) != "0";
}

const ui::WindowConfig* main_window_config(const ui::AppContext& context) {
    for (const auto& window : context.config->windows)
        if (window.label == ui::kMainWindowLabel) return &window;
    return nullptr;
}

GObjectPtr<GdkPixbuf> icon_pixbuf(const ui::WindowIcon& icon) {
    if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4 || icon.width == 0)
        return nullptr;
    GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& core = *static_cast<ShellCore*>(data);
    tear_down_glass(core);
    // WebKit may keep the view's content manager past the window; nothing of it may reach the
    // core afterwards.
    if (core.view) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(core.view),
                                             &core);
        g_signal_handlers_disconnect_by_data(core.view, &core);
    }
    core.alive = false;
    core.window = nullptr;
    core.view = nullptr;
    if (auto on_close = std::exchange(core.on_close, nullptr)) on_close();
    // Calls held for the set-up hook never start: the page that made them is gone.
    drop_held_calls(core);
    if (core.running) gtk_main_quit();
}

// The window "main" from the configuration, not shown yet.
void build_window(ShellCore& core) {
    const ui::WindowConfig& config = *core.config;
    core.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = core.gtk_window();
    gtk_window_set_title(window, std::string(config.title).c_str());
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    if (auto icon = icon_pixbuf(core.context->default_window_icon))
        gtk_window_set_icon(window, icon.get());
    set_up_window(core);
    g_signal_connect(core.window, "destroy", G_CALLBACK(on_destroy), &core);
}

// The web view with its own data folders, the page's scheme, the bridge and the navigation lock.
void build_view(ShellCore& core, const ShellPaths& paths) {
    std::string data_dir = paths.webview_data.string();
    std::string cache_dir = paths.cache.string();
    core.data_manager.reset(
        data_dir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                              "base-cache-directory", cache_dir.c_str(), nullptr));
    // The page is one compiled-in app that never navigates: WebKit's memory cache would only keep
    // the decoded data of images the page has already dropped (every step card's thumbnail).
    GObjectPtr<WebKitWebContext> web_context(
        webkit_web_context_new_with_website_data_manager(core.data_manager.get()));
    webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_app_scheme(web_context.get(), *core.context->assets);
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    install_bridge(core, content.get());
    core.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                             "user-content-manager", content.get(), nullptr));
    apply_view_background(core);
    lock_navigation(core);
    watch_page(core);
    gtk_container_add(GTK_CONTAINER(core.window), GTK_WIDGET(core.view));
}

}  // namespace

// The set-up hook on a thread of its own, so that the page loads and paints meanwhile. Its end is
// a job on the UI thread: that job opens the bridge (or, after a failure, ends the loop), and the
// loop, or wait_for() once the loop has ended, runs it. The hook is copied: a run that ends while
// it still runs leaves it here, and the shell's destructor waits for it.
class SetupRun {
  public:
    using Hook = std::function<std::expected<void, std::string>()>;

    SetupRun(std::shared_ptr<ShellCore> core, Hook hook)
        : core_(std::move(core)), hook_(std::move(hook)) {
        if (!hook_) {
            finish({});
            return;
        }
        thread_ = std::thread([this] {
            std::expected<void, std::string> result;
            try {
                result = hook_();
            } catch (const std::exception& e) {
                result = std::unexpected(std::string(e.what()));
            }
            core_->queue->post(
                [this, result = std::move(result)]() mutable { finish(std::move(result)); });
        });
    }
    SetupRun(const SetupRun&) = delete;
    SetupRun& operator=(const SetupRun&) = delete;
    ~SetupRun() {
        if (thread_.joinable()) thread_.join();
    }

    // The hook's result once it has finished, or none when it is still running at `limit`; the
    // UI thread iterates its context meanwhile, so that the hook's own window calls are answered.
    std::optional<std::expected<void, std::string>> wait_for(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished_ && std::chrono::steady_clock::now() < deadline)
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
        if (!finished_) return std::nullopt;
        if (thread_.joinable()) thread_.join();
        return result_;
    }

  private:
    void finish(std::expected<void, std::string> result) {
        core_->assert_ui_thread();
        finished_ = true;
        result_ = std::move(result);
        if (!core_->alive) return;
        if (result_) {
            open_bridge(*core_);
        } else if (core_->running) {
            gtk_main_quit();
        }
    }

    std::shared_ptr<ShellCore> core_;
    Hook hook_;
    bool finished_ = false;  // UI thread only
    std::expected<void, std::string> result_;
    std::thread thread_;
};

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

    auto core = std::make_shared<ShellCore>();
    core->context = &context;
    core->config = config;
    core->page_uri = fmt::format("{}/{}", kAppOrigin, config->page);
    core->queue = GlibMainQueue::create(nullptr);
    core->glass.shared_memory_renderer = shared_memory_renderer_chosen();
    core->bridge.key = new_bridge_key();
    build_window(*core);
    build_view(*core, paths);
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(core)));
}

GtkShell::GtkShell(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

GtkShell::~GtkShell() {
    core_->assert_ui_thread();
    if (core_->window) gtk_widget_destroy(core_->window);
    // The jobs still queued hold the core; none of them runs any more.
    core_->queue->close();
    // A set-up left running ends before what it uses goes.
    setup_.reset();
    core_->recovery.page_ready = nullptr;  // it holds the program's event memo
    // A thread that is just leaving a window call may hold the core last: WebKit's objects are
    // released here, on the UI thread.
    core_->data_manager.reset();
}

std::shared_ptr<WindowHost> GtkShell::window_host() const {
    return make_window_host(core_);
}

std::shared_ptr<UiDispatcher> GtkShell::ui_dispatcher() const {
    return make_ui_dispatcher(core_);
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
    core_->assert_ui_thread();
    core_->bridge.invoke_handler = std::move(handler);
}

void GtkShell::set_link_opener(std::shared_ptr<Opener> opener) {
    core_->assert_ui_thread();
    core_->bridge.link_opener = std::move(opener);
}

void GtkShell::set_page_ready_handler(std::function<void()> handler) {
    core_->assert_ui_thread();
    core_->recovery.page_ready = std::move(handler);
}

void GtkShell::set_setup_free_commands(std::function<bool(std::string_view name)> is_free) {
    core_->assert_ui_thread();
    core_->bridge.setup_free = std::move(is_free);
}

void GtkShell::set_close_handler(std::function<void()> handler) {
    core_->assert_ui_thread();
    core_->on_close = std::move(handler);
}

bool GtkShell::setup_abandoned() const {
    return setup_abandoned_;
}

std::expected<void, std::string> GtkShell::run(
    const std::function<std::expected<void, std::string>()>& setup) {
    core_->assert_ui_thread();
    if (!core_->window) return std::unexpected(std::string(kWindowGone));
    // The window is shown first and its map request sent to the X server at once: starting the
    // web process for the page keeps this thread busy for a while, and a map request still queued
    // meanwhile made the window appear two to three times later than a bare web view's. The page
    // loads right after, before the window manager has answered, so its first frame is no later.
    gtk_widget_show_all(core_->window);
    gdk_display_flush(gtk_widget_get_display(core_->window));
    load_page(*core_);
    setup_ = std::make_unique<SetupRun>(core_, setup);
    core_->running = true;
    if (core_->alive) gtk_main();
    core_->running = false;
    // The end, in order: the hook finishes, given a short grace when the window went first (a
    // window closed right after the start does not cut a quick set-up short, and one blocked on
    // the credential store does not keep the program), the calls it held are dropped with the
    // window, and the page's stored data lands.
    auto ready = setup_->wait_for(kSetupGrace);
    drop_held_calls(*core_);
    settle_site_data(core_->data_manager.get(), kSettleLimit);
    if (!ready) {
        setup_abandoned_ = true;
        return {};
    }
    return *ready;
}

void GtkShell::quit() {
    core_->queue->post([core = core_] {
        if (core->window) gtk_widget_destroy(core->window);
    });
}

void GtkShell::call_page_function(std::string body, ScriptDone done) {
    core_->queue->post([core = core_, body = std::move(body), done = std::move(done)]() mutable {
        if (!core->view) {
            done(std::unexpected(std::string(kWindowGone)));
            return;
        }
        webkit_web_view_call_async_javascript_function(
            core->view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
                GErrorPtr error;
                GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, error.out()));
                if (!value) {
                    (*done)(std::unexpected(std::string(error.message("the script failed"))));
                    return;
                }
                GCharPtr json(jsc_value_to_json(value.get(), 0));
                (*done)(std::string(json ? json.get() : "null"));
            },
            new ScriptDone(std::move(done)));
    });
}

}  // namespace yelt::platform
