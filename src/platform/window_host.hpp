#pragma once
// The program's one window as the commands and start-up see it: size, position, stacking, the
// glass tint behind the page, closing. The toolkit behind it runs on its own UI thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace yelt::platform {

struct PhysicalSize {
    double width = 0;
    double height = 0;
};

// A monitor in desktop coordinates, physical pixels, with its own scale factor.
struct MonitorInfo {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale_factor = 1.0;
};

// Every method is thread-safe: called on the UI thread it acts at once, from any other thread it
// hands the work to the UI thread and blocks until it is done (a short wait: no method waits for
// the user). Calls from one thread are carried out in the order they were made.
class WindowHost {
  public:
    virtual ~WindowHost() = default;

    // Physical pixels per logical pixel; none when the window is gone.
    [[nodiscard]] virtual std::optional<double> scale_factor() = 0;
    // The inner size in physical pixels; none when the window is gone.
    [[nodiscard]] virtual std::optional<PhysicalSize> inner_size() = 0;
    // The monitor that holds the window; none when no monitor is known.
    [[nodiscard]] virtual std::optional<MonitorInfo> current_monitor() = 0;

    // Sets the inner size in logical pixels, even below the configured minimum size.
    [[nodiscard]] virtual std::expected<void, std::string> set_inner_size(double width,
                                                                          double height) = 0;
    // Moves the top-left corner to this desktop position in logical pixels.
    [[nodiscard]] virtual std::expected<void, std::string> set_position(double x, double y) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_always_on_top(bool on) = 0;
    // Sets the inner size in logical pixels and centres the window, at that size, on its
    // monitor's work area, in one step: the position never depends on a resize that the window
    // manager has yet to carry out.
    [[nodiscard]] virtual std::expected<void, std::string> resize_centered(double width,
                                                                           double height) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> focus() = 0;
    // Closes the window; closing the only window ends the program's event loop.
    [[nodiscard]] virtual std::expected<void, std::string> close() = 0;

    // Paints the translucent glass tint (RGB 21,13,7 at `alpha`) behind the transparent page.
    // Fails with a text when the window cannot show translucency: no visual with an alpha
    // channel, or no compositing window manager.
    [[nodiscard]] virtual std::expected<void, std::string> set_glass_tint(std::uint8_t alpha) = 0;
};

}  // namespace yelt::platform
