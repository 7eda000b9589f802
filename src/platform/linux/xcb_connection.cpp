#include "platform/linux/xcb_connection.hpp"

#include <xcb/randr.h>
#include <xcb/res.h>

#include <cstring>

#include <fmt/format.h>

namespace yelt::platform_linux {

std::expected<std::unique_ptr<XcbConnection>, std::string> XcbConnection::open() {
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    if (const int error = xcb_connection_has_error(connection); error != 0) {
        xcb_disconnect(connection);
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(fmt::format("cannot connect to the X display '{}' (error {})",
                                           display != nullptr ? display : "", error));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem == 0) {
        xcb_disconnect(connection);
        return std::unexpected("the X display has no screen");
    }
    return std::unique_ptr<XcbConnection>(new XcbConnection(connection, it.data));
}

XcbConnection::~XcbConnection() {
    xcb_disconnect(connection_);
}

xcb_atom_t XcbConnection::atom(std::string_view name) {
    for (const auto& [known, value] : atoms_) {
        if (known == name) return value;
    }
    intern({name});
    return atoms_.back().second;
}

void XcbConnection::intern(std::initializer_list<std::string_view> names) {
    std::vector<std::pair<std::string_view, xcb_intern_atom_cookie_t>> cookies;
    for (auto name : names) {
        cookies.emplace_back(
            name, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.data()));
    }
    for (auto& [name, cookie] : cookies) {
        XcbReply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(connection_, cookie, nullptr));
        atoms_.emplace_back(std::string(name), reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
}

void XcbConnection::watch_screen() {
    if (watching_screen_) return;
    watching_screen_ = true;
    // A resize of the root window, and a change of RandR monitors, arrive as its ConfigureNotify.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &mask);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (ext != nullptr && ext->present != 0) {
        XcbReply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
            connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
        if (version) {
            xcb_randr_select_input(connection_, screen_->root,
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }
        // Monitors need RandR 1.5.
        has_randr_ = version && (version->major_version > 1 ||
                                 (version->major_version == 1 && version->minor_version >= 5));
    } else {
        has_randr_ = false;
    }
}

void XcbConnection::take_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            ++keyboard_generation_;
        } else if (type != 0) {
            // Only the screen's notices are asked for; errors of unchecked requests are dropped.
            forget_screen();
        }
        std::free(event);
    }
}

void XcbConnection::forget_screen() {
    monitor_.reset();
    root_size_.reset();
}

std::uint64_t XcbConnection::keyboard_generation() {
    take_events();
    return keyboard_generation_;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> XcbConnection::root_size() {
    take_events();
    if (root_size_) return *root_size_;
    watch_screen();
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_geometry_reply_t> reply(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, screen_->root), &error));
    if (!reply) return std::unexpected(take_error_text(error));
    root_size_ = std::pair<std::uint32_t, std::uint32_t>{reply->width, reply->height};
    return *root_size_;
}

std::expected<platform::MonitorRect, platform::CaptureError> XcbConnection::primary_monitor() {
    using Kind = platform::CaptureError::Kind;
    take_events();
    if (monitor_) return *monitor_;
    watch_screen();
    if (!*has_randr_) {
        auto size = root_size();
        if (!size)
            return std::unexpected(platform::CaptureError{Kind::MonitorEnumeration, size.error()});
        monitor_ = platform::MonitorRect{0, 0, size->first, size->second};
        return *monitor_;
    }
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        connection_, xcb_randr_get_monitors(connection_, screen_->root, 1), &error));
    if (!reply) {
        std::string text = take_error_text(error);
        return std::unexpected(platform::CaptureError{Kind::MonitorEnumeration, std::move(text)});
    }
    std::optional<platform::MonitorRect> first;
    std::optional<platform::MonitorRect> primary;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        const platform::MonitorRect rect{m.x, m.y, m.width, m.height};
        if (m.primary != 0) {
            primary = rect;
            break;
        }
        if (!first) first = rect;
    }
    if (!primary && !first) return std::unexpected(platform::CaptureError{Kind::NoMonitor, {}});
    monitor_ = primary ? *primary : *first;
    return *monitor_;
}

std::string xcb_error_text(const xcb_generic_error_t& error) {
    static constexpr const char* kNames[] = {
        "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
        "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
        "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
    const char* name = error.error_code < std::size(kNames) ? kNames[error.error_code] : "X error";
    return fmt::format("{} (request {}.{}, resource 0x{:x})", name, error.major_code,
                       error.minor_code, error.resource_id);
}

std::string take_error_text(xcb_generic_error_t* error) {
    if (error == nullptr) return "the connection to the X display was lost";
    std::string text = xcb_error_text(*error);
    std::free(error);
    return text;
}

std::vector<std::uint32_t> PropertyValue::cardinals() const {
    std::vector<std::uint32_t> values(format == 32 ? bytes.size() / 4 : 0);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

xcb_get_property_cookie_t request_property(xcb_connection_t* c, xcb_window_t window,
                                           xcb_atom_t property) {
    // Long enough for any title or list we read (4 MiB).
    return xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20);
}

std::optional<PropertyValue> property_reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, &error));
    std::free(error);
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    PropertyValue value{
        reply->type, reply->format,
        std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), length)};
    return value;
}

std::uint32_t local_client_pid(xcb_connection_t* c, std::uint32_t window) {
    const auto* res = xcb_get_extension_data(c, &xcb_res_id);
    if (res == nullptr || res->present == 0) return 0;
    const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    XcbReply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
    if (!reply) return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
            return *xcb_res_client_id_value_value(it.data);
        }
    }
    return 0;
}

}  // namespace yelt::platform_linux
