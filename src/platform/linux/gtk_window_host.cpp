#include "platform/linux/gtk_window_host.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/linux/gtk_glass.hpp"
#include "platform/linux/gtk_shell_core.hpp"

namespace yelt::platform {

namespace {

// The page draws the bubble as a square with corners of this radius; the window is cut to the
// same outline, so that the opaque base does not show at the corners.
constexpr int kBubbleCornerRadius = 22;

// The monitor that holds the window: the primary one (else the first) before it is shown.
GdkMonitor* window_monitor(const ShellCore& core) {
    GdkDisplay* display = gtk_widget_get_display(core.window);
    GdkWindow* gdk_window = gtk_widget_get_window(core.window);
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

// The part of that monitor that panels leave free (`_NET_WORKAREA` on X11).
std::optional<ScreenRect> work_area(const ShellCore& core) {
    GdkMonitor* monitor = window_monitor(core);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return ScreenRect{area.x, area.y, area.width, area.height};
}

int configured_min_width(const ShellCore& core) {
    return static_cast<int>(core.config->min_width);
}
int configured_min_height(const ShellCore& core) {
    return static_cast<int>(core.config->min_height);
}

// The configured size limits, with the minimum lowered to `min_w` x `min_h` when those are
// smaller (the bubble is smaller than the window's usual minimum).
void apply_size_hints(const ShellCore& core, int min_w, int min_h) {
    GdkGeometry hints{};
    hints.min_width = std::min(configured_min_width(core), min_w);
    hints.min_height = std::min(configured_min_height(core), min_h);
    hints.max_width =
        core.config->max_width ? static_cast<int>(*core.config->max_width) : G_MAXSHORT;
    hints.max_height =
        core.config->max_height ? static_cast<int>(*core.config->max_height) : G_MAXSHORT;
    gtk_window_set_geometry_hints(
        core.gtk_window(), nullptr, &hints,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Asks for a new size. A minimum above the window's present size waits until the window has
// grown: raised at once, it makes the window manager enlarge the window to that minimum while our
// own request is on its way, and GTK then takes the minimum for the size the window manager chose
// and asks for it again, so the window ends at its minimum.
void request_size(ShellCore& core, int width, int height) {
    core.assert_ui_thread();
    int now_w = 0;
    int now_h = 0;
    gtk_window_get_size(core.gtk_window(), &now_w, &now_h);
    apply_size_hints(core, std::min(width, now_w), std::min(height, now_h));
    core.geometry.pending_min = (width > now_w || height > now_h)
                                    ? std::optional<std::pair<int, int>>(std::pair{width, height})
                                    : std::nullopt;
    gtk_window_resize(core.gtk_window(), width, height);
}

// A rectangle with rounded corners, row by row, in window coordinates.
cairo_region_t* rounded_region(int width, int height, int radius) {
    radius = std::min({radius, width / 2, height / 2});
    cairo_region_t* region = cairo_region_create();
    cairo_rectangle_int_t middle{0, radius, width, height - 2 * radius};
    cairo_region_union_rectangle(region, &middle);
    for (int row = 0; row < radius; ++row) {
        double dy = radius - row - 0.5;
        int inset = static_cast<int>(std::lround(radius - std::sqrt(radius * radius - dy * dy)));
        cairo_rectangle_int_t top{inset, row, width - 2 * inset, 1};
        cairo_rectangle_int_t bottom{inset, height - 1 - row, width - 2 * inset, 1};
        cairo_region_union_rectangle(region, &top);
        cairo_region_union_rectangle(region, &bottom);
    }
    return region;
}

// A window below the configured minimum is the bubble: it gets the bubble's outline, and loses it
// again once it is back at a window's size.
void shape_for_size(ShellCore& core, int width, int height) {
    bool bubble = width < configured_min_width(core) && height < configured_min_height(core);
    if (bubble) {
        cairo_region_t* region = rounded_region(width, height, kBubbleCornerRadius);
        gtk_widget_shape_combine_region(core.window, region);
        cairo_region_destroy(region);
        core.geometry.shaped = true;
    } else if (core.geometry.shaped) {
        gtk_widget_shape_combine_region(core.window, nullptr);
        core.geometry.shaped = false;
    }
}

void on_scale_factor(GtkWidget* window, GParamSpec*, gpointer data) {
    static_cast<ShellCore*>(data)->scale_factor = gtk_widget_get_scale_factor(window);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto& core = *static_cast<ShellCore*>(data);
    // Raises a minimum that request_size held back once the window is at least that large.
    if (auto pending = core.geometry.pending_min) {
        auto [w, h] = *pending;
        if (event->width >= std::min(configured_min_width(core), w) &&
            event->height >= std::min(configured_min_height(core), h)) {
            core.geometry.pending_min.reset();
            apply_size_hints(core, w, h);
        }
    }
    shape_for_size(core, event->width, event->height);
    return FALSE;
}

// ---- the host ----

template <typename F>
auto on_window(const std::weak_ptr<ShellCore>& core, F fn) {
    return call_on_window(core.lock(), std::move(fn));
}

class GtkWindowHost final : public WindowHost {
  public:
    explicit GtkWindowHost(std::weak_ptr<ShellCore> core) : core_(std::move(core)) {}

    std::optional<double> scale_factor() override {
        return on_window(core_,
                         [](ShellCore& core) {
                             return std::optional<double>(gtk_widget_get_scale_factor(core.window));
                         })
            .value_or(std::nullopt);
    }

    std::optional<PhysicalSize> inner_size() override {
        return on_window(core_,
                         [](ShellCore& core) {
                             int w = 0;
                             int h = 0;
                             gtk_window_get_size(core.gtk_window(), &w, &h);
                             double scale = gtk_widget_get_scale_factor(core.window);
                             return std::optional<PhysicalSize>(PhysicalSize{w * scale, h * scale});
                         })
            .value_or(std::nullopt);
    }

    std::optional<MonitorInfo> current_monitor() override {
        return on_window(core_,
                         [](ShellCore& core) -> std::optional<MonitorInfo> {
                             GdkMonitor* monitor = window_monitor(core);
                             if (!monitor) return std::nullopt;
                             GdkRectangle area{};
                             gdk_monitor_get_geometry(monitor, &area);
                             double scale = gdk_monitor_get_scale_factor(monitor);
                             return MonitorInfo{area.x * scale, area.y * scale, area.width * scale,
                                                area.height * scale, scale};
                         })
            .value_or(std::nullopt);
    }

    std::expected<void, std::string> set_inner_size(double width, double height) override {
        return on_window(core_, [width, height](ShellCore& core) {
            request_size(core, std::max(1, static_cast<int>(width)),
                         std::max(1, static_cast<int>(height)));
        });
    }

    std::expected<void, std::string> set_position(double x, double y) override {
        return on_window(core_, [x, y](ShellCore& core) {
            gtk_window_move(core.gtk_window(), static_cast<int>(x), static_cast<int>(y));
        });
    }

    std::expected<void, std::string> set_always_on_top(bool on) override {
        return on_window(
            core_, [on](ShellCore& core) { gtk_window_set_keep_above(core.gtk_window(), on); });
    }

    std::expected<void, std::string> resize_centered(double width, double height) override {
        return on_window(core_, [width, height](ShellCore& core) {
            int w = std::max(1, static_cast<int>(width));
            int h = std::max(1, static_cast<int>(height));
            auto area = work_area(core);
            if (!area) {
                request_size(core, w, h);
                return;
            }
            // Placed for the size asked for: on X11 the resize is only a request to the window
            // manager yet, and the window's own size is still the old one.
            auto placed = centre_in_work_area(w, h, configured_min_width(core),
                                              configured_min_height(core), *area);
            request_size(core, placed.width, placed.height);
            gtk_window_move(core.gtk_window(), placed.x, placed.y);
        });
    }

    std::expected<void, std::string> focus() override {
        return on_window(core_, [](ShellCore& core) {
            gtk_window_present(core.gtk_window());
            if (core.view) gtk_widget_grab_focus(GTK_WIDGET(core.view));
        });
    }

    std::expected<void, std::string> close() override {
        return on_window(core_, [](ShellCore& core) { gtk_window_close(core.gtk_window()); });
    }

    std::expected<void, std::string> set_glass_tint(std::uint8_t alpha) override {
        auto done = on_window(
            core_, [alpha](ShellCore& core) { return platform::set_glass_tint(core, alpha); });
        if (!done) return std::unexpected(std::move(done).error());
        return *done;
    }

  private:
    std::weak_ptr<ShellCore> core_;
};

}  // namespace

ScreenRect centre_in_work_area(int width, int height, int min_width, int min_height,
                               const ScreenRect& area) {
    int w = std::max(min_width, std::min(width, area.width));
    int h = std::max(min_height, std::min(height, area.height));
    return {area.x + std::max(0, (area.width - w) / 2), area.y + std::max(0, (area.height - h) / 2),
            w, h};
}

void set_up_window(ShellCore& core) {
    core.assert_ui_thread();
    const ui::WindowConfig& config = *core.config;
    GtkWindow* window = core.gtk_window();
    apply_size_hints(core, configured_min_width(core), configured_min_height(core));
    int width = static_cast<int>(config.width);
    int height = static_cast<int>(config.height);
    auto area = work_area(core);
    auto placed = area ? centre_in_work_area(width, height, configured_min_width(core),
                                             configured_min_height(core), *area)
                       : ScreenRect{0, 0, width, height};
    gtk_window_set_default_size(window, placed.width, placed.height);
    if (config.center) {
        if (area) {
            gtk_window_move(window, placed.x, placed.y);
        } else {
            gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        }
    }
    g_signal_connect(core.window, "configure-event", G_CALLBACK(on_configure), &core);
    core.scale_factor = gtk_widget_get_scale_factor(core.window);
    g_signal_connect(core.window, "notify::scale-factor", G_CALLBACK(on_scale_factor), &core);

    // Translucency needs the visual with an alpha channel before the window is realized.
    if (config.transparent) set_up_glass(core);
}

std::shared_ptr<WindowHost> make_window_host(std::weak_ptr<ShellCore> core) {
    return std::make_shared<GtkWindowHost>(std::move(core));
}

}  // namespace yelt::platform
