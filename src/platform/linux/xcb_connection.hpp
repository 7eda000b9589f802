#pragma once
// Our own connection to the X server (XCB: errors come back per request, no process-wide handler),
// with the few helpers every X11 part needs. Only the X11 implementations include this header.

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen_capture.hpp"

namespace yelt::platform_linux {

// Frees what XCB allocates for a reply.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

class XcbConnection {
  public:
    // Connects to $DISPLAY; fails with a text naming the display.
    [[nodiscard]] static std::expected<std::unique_ptr<XcbConnection>, std::string> open();
    ~XcbConnection();
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    [[nodiscard]] xcb_connection_t* get() const { return connection_; }
    [[nodiscard]] xcb_window_t root() const { return screen_->root; }
    [[nodiscard]] const xcb_screen_t& screen() const { return *screen_; }
    // True once the connection has broken; the owner should open a new one.
    [[nodiscard]] bool broken() const { return xcb_connection_has_error(connection_) != 0; }

    // The atom of a name, interned once per connection (XCB_ATOM_NONE on failure).
    [[nodiscard]] xcb_atom_t atom(std::string_view name);
    // Interns several names with one round trip.
    void intern(std::initializer_list<std::string_view> names);

    // The primary monitor's rectangle: the monitor flagged primary, else the first one; the whole
    // screen when the server has no RandR monitors. Read once and again after the screen changed
    // (a change of size, of outputs or of monitors, as the server reports it).
    [[nodiscard]] std::expected<platform::MonitorRect, platform::CaptureError> primary_monitor();
    // The root window's size as it is now (the screen may have been resized since the connection
    // opened); read again after the screen changed, like the monitor.
    [[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> root_size();
    // Forgets the screen's size and monitors, for when a request shows them out of date before the
    // server's notice of the change has come in.
    void forget_screen();
    // Counts the changes of the keyboard map the server has announced so far; a copy of the map
    // read at one count is current as long as the count stays the same.
    [[nodiscard]] std::uint64_t keyboard_generation();

  private:
    XcbConnection(xcb_connection_t* connection, const xcb_screen_t* screen)
        : connection_(connection), screen_(screen) {}

    // Reads the events that have arrived, without a round trip, and forgets what they make stale.
    void take_events();
    // Asks for the events that announce changes of the screen (before the first read of it, so
    // that no change can fall between the read and the request).
    void watch_screen();

    xcb_connection_t* connection_;
    const xcb_screen_t* screen_;
    std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
    std::optional<bool> has_randr_;
    bool watching_screen_ = false;
    std::optional<platform::MonitorRect> monitor_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> root_size_;
    std::uint64_t keyboard_generation_ = 0;
};

// The text of an X protocol error.
[[nodiscard]] std::string xcb_error_text(const xcb_generic_error_t& error);
// The text for a request that got no reply: its error (freed here), or a lost connection.
[[nodiscard]] std::string take_error_text(xcb_generic_error_t* error);

// A property's value as raw bytes and its format, read whole; nullopt when the window has none or
// the request fails (a window that has gone away).
struct PropertyValue {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
    // The values of a format-32 property.
    [[nodiscard]] std::vector<std::uint32_t> cardinals() const;
};
[[nodiscard]] xcb_get_property_cookie_t request_property(xcb_connection_t* c, xcb_window_t window,
                                                         xcb_atom_t property);
[[nodiscard]] std::optional<PropertyValue> property_reply(xcb_connection_t* c,
                                                          xcb_get_property_cookie_t cookie);

// The process id of the local client that owns `window` (any XID of that client), through
// X-Resource; 0 when the server has no X-Resource or the client is not local.
[[nodiscard]] std::uint32_t local_client_pid(xcb_connection_t* c, std::uint32_t window);

}  // namespace yelt::platform_linux
