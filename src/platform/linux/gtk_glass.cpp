#include "platform/linux/gtk_glass.hpp"

#include <optional>
#include <string_view>

#include "platform/linux/gtk_shell_core.hpp"

namespace yelt::platform {

namespace {

// The glass tint's colour, also the opaque base of the page.
constexpr double kTintRed = 21.0 / 255.0;
constexpr double kTintGreen = 13.0 / 255.0;
constexpr double kTintBlue = 7.0 / 255.0;

// Why the window cannot be translucent now, or nothing when it can. The text reaches the user as
// the note under the transparency control, so it says what they see and why, in their words.
// (The shared-memory renderer never clears the transparent areas of a view between frames.)
std::optional<std::string_view> opaque_reason(const ShellCore& core) {
    if (!core.glass.has_rgba_visual) return "this screen cannot show see-through windows";
    if (core.glass.shared_memory_renderer)
        return "with the way this system draws the window, see-through glass would leave old text "
               "on the screen, so the window is kept solid";
    if (!gdk_screen_is_composited(gtk_widget_get_screen(core.window)))
        return "the desktop does not show see-through windows (its compositor is off), so the "
               "window is kept solid";
    return std::nullopt;
}

gboolean draw_tint(GtkWidget*, cairo_t* cr, gpointer data) {
    const auto& core = *static_cast<const ShellCore*>(data);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    double alpha =
        core.glass.tint_alpha && !opaque_reason(core) ? *core.glass.tint_alpha / 255.0 : 1.0;
    cairo_set_source_rgba(cr, kTintRed, kTintGreen, kTintBlue, alpha);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;  // the web view draws over it
}

void on_composited_changed(GdkScreen*, gpointer data) {
    apply_view_background(*static_cast<ShellCore*>(data));
}

}  // namespace

void set_up_glass(ShellCore& core) {
    core.assert_ui_thread();
    GdkScreen* screen = gtk_widget_get_screen(core.window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
        gtk_widget_set_visual(core.window, visual);
        core.glass.has_rgba_visual = true;
    }
    // The window paints the tint itself, replacing every pixel before the view draws over it.
    gtk_widget_set_app_paintable(core.window, TRUE);
    g_signal_connect(core.window, "draw", G_CALLBACK(draw_tint), &core);
    core.glass.composited_handler =
        g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), &core);
}

// A translucent window gets a transparent view over the tint; an opaque one has the view paint the
// page's dark base itself, so that every frame covers the whole window and nothing of an earlier
// one can stay.
void apply_view_background(ShellCore& core) {
    core.assert_ui_thread();
    if (!core.view || !core.window) return;
    GdkRGBA base{kTintRed, kTintGreen, kTintBlue, 1.0};
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(core.view, opaque_reason(core) ? &base : &clear);
    gtk_widget_queue_draw(core.window);
}

std::expected<void, std::string> set_glass_tint(ShellCore& core, std::uint8_t alpha) {
    core.assert_ui_thread();
    if (auto reason = opaque_reason(core)) return std::unexpected(std::string(*reason));
    core.glass.tint_alpha = alpha;
    gtk_widget_queue_draw(core.window);
    return {};
}

void tear_down_glass(ShellCore& core) {
    core.assert_ui_thread();
    if (core.glass.composited_handler && core.window)
        g_signal_handler_disconnect(gtk_widget_get_screen(core.window),
                                    core.glass.composited_handler);
    core.glass.composited_handler = 0;
}

}  // namespace yelt::platform
