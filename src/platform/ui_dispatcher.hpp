#pragma once
// The application handle that the program's subsystems emit page events through.

#include <expected>
#include <string>
#include <string_view>

namespace yelt::platform {

// Thread-safe and never blocking: events are queued for the UI thread and reach the page in the
// order they were emitted (from one thread; across threads in the order the queue received them).
class UiDispatcher {
  public:
    virtual ~UiDispatcher() = default;

    // Delivers `payload_json` (one JSON text) to every listener of `event` on the page. Fails when
    // the window is gone; callers may ignore that.
    [[nodiscard]] virtual std::expected<void, std::string> emit_page_event(
        std::string_view event, std::string payload_json) = 0;

    // Device pixels per CSS pixel of the page (the window's scale factor): images made for the
    // page are made at that density, so that it draws them without scaling.
    [[nodiscard]] virtual double device_pixel_ratio() const { return 1.0; }
};

}  // namespace yelt::platform
