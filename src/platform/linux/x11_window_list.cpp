#include "platform/linux/x11_window_list.hpp"

#include <unistd.h>
#include <xcb/res.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "platform/linux/desktop_entries.hpp"
#include "platform/linux/xcb_connection.hpp"

namespace yelt::platform_linux {
namespace {

constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
constexpr std::uint32_t kWithdrawnState = 0;
constexpr std::uint32_t kIconicState = 3;

// The requests for one window, sent together and answered in one pass.
struct WindowRequests {
    xcb_window_t window;
    xcb_get_property_cookie_t wm_state, net_state, desktop, type, net_name, name, pid, wm_class;
    xcb_get_geometry_cookie_t geometry;
};

// Latin-1 text (the encoding of WM_NAME's STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    for (unsigned char c : s)
        utf8::append(out, c);  // Latin-1's bytes are the first 256 code points
    return out;
}

std::string exe_basename(std::uint32_t pid) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return {};
    std::string name = target.filename().string();
    // A replaced executable reads "name (deleted)".
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    return name;
}

class X11WindowList final : public platform::WindowList {
  public:
    std::expected<std::vector<platform::WindowEntry>, std::string> list_windows() override {
        std::lock_guard lock(mutex_);
        if (x_ && x_->broken()) x_.reset();
        if (!x_) {
            auto opened = XcbConnection::open();
            if (!opened) return std::unexpected(std::move(opened).error());
            x_ = std::move(*opened);
            x_->intern({"_NET_SUPPORTING_WM_CHECK",
                        "_NET_CLIENT_LIST_STACKING",
                        "_NET_CLIENT_LIST",
                        "_NET_CURRENT_DESKTOP",
                        "WM_STATE",
                        "_NET_WM_STATE",
                        "_NET_WM_STATE_HIDDEN",
                        "_NET_WM_STATE_SKIP_TASKBAR",
                        "_NET_WM_DESKTOP",
                        "_NET_WM_WINDOW_TYPE",
                        "_NET_WM_WINDOW_TYPE_DESKTOP",
                        "_NET_WM_WINDOW_TYPE_DOCK",
                        "_NET_WM_WINDOW_TYPE_UTILITY",
                        "_NET_WM_WINDOW_TYPE_TOOLBAR",
                        "_NET_WM_WINDOW_TYPE_MENU",
                        "_NET_WM_WINDOW_TYPE_SPLASH",
                        "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                        "_NET_WM_NAME",
                        "_NET_WM_PID",
                        "UTF8_STRING"});
            const auto* res = xcb_get_extension_data(x_->get(), &xcb_res_id);
            has_res_ = res != nullptr && res->present != 0;
        }
        auto stack = stacking_order();
        if (!stack) return std::unexpected(std::move(stack).error());
        return describe(*stack);
    }

  private:
    std::uint32_t root_cardinal(std::string_view property, std::uint32_t fallback) {
        auto value =
            property_reply(x_->get(), request_property(x_->get(), x_->root(), x_->atom(property)));
        auto values = value ? value->cardinals() : std::vector<std::uint32_t>{};
        return values.empty() ? fallback : values.front();
    }

    // Whether a window manager is running: its check window exists and points at itself (after a
    // manager exits, the root's properties stay behind).
    bool manager_alive() {
        const xcb_atom_t check = x_->atom("_NET_SUPPORTING_WM_CHECK");
        const std::uint32_t wm = root_cardinal("_NET_SUPPORTING_WM_CHECK", 0);
        if (wm == 0) return false;
        auto own = property_reply(x_->get(), request_property(x_->get(), wm, check));
        auto values = own ? own->cardinals() : std::vector<std::uint32_t>{};
        return !values.empty() && values.front() == wm;
    }

    // The managed windows, topmost first; the root's mapped children when no manager runs.
    std::expected<std::vector<xcb_window_t>, std::string> stacking_order() {
        std::vector<xcb_window_t> windows;
        if (manager_alive()) {
            for (auto name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
                auto list = property_reply(x_->get(),
                                           request_property(x_->get(), x_->root(), x_->atom(name)));
                if (!list) continue;
                auto values = list->cardinals();
                windows.assign(values.rbegin(), values.rend());
                managed_ = true;
                return windows;
            }
        }
        managed_ = false;
        xcb_generic_error_t* error = nullptr;
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(x_->get(), xcb_query_tree(x_->get(), x_->root()), &error));
        if (!tree) {
            std::string text = take_error_text(error);
            return std::unexpected(std::move(text));
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_window_attributes_cookie_t> cookies;
        for (int i = 0; i < count; ++i) {
            cookies.push_back(xcb_get_window_attributes(x_->get(), children[i]));
        }
        for (int i = count - 1; i >= 0; --i) {
            XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
                x_->get(), cookies[static_cast<std::size_t>(i)], nullptr));
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                attributes->override_redirect == 0) {
                windows.push_back(children[i]);
            }
        }
        return windows;
    }

    std::vector<platform::WindowEntry> describe(const std::vector<xcb_window_t>& windows) {
        xcb_connection_t* c = x_->get();
        const std::uint32_t current_desktop = root_cardinal("_NET_CURRENT_DESKTOP", 0);
        std::vector<WindowRequests> requests;
        requests.reserve(windows.size());
        for (xcb_window_t w : windows) {
            requests.push_back({w, request_property(c, w, x_->atom("WM_STATE")),
                                request_property(c, w, x_->atom("_NET_WM_STATE")),
                                request_property(c, w, x_->atom("_NET_WM_DESKTOP")),
                                request_property(c, w, x_->atom("_NET_WM_WINDOW_TYPE")),
                                request_property(c, w, x_->atom("_NET_WM_NAME")),
                                request_property(c, w, XCB_ATOM_WM_NAME),
                                request_property(c, w, x_->atom("_NET_WM_PID")),
                                request_property(c, w, XCB_ATOM_WM_CLASS), xcb_get_geometry(c, w)});
        }
        const auto own_pid = static_cast<std::uint32_t>(getpid());
        std::vector<platform::WindowEntry> entries;
        for (const auto& r : requests) {
            // Every reply is taken, also for windows left out, so that none stays queued.
            auto wm_state = property_reply(c, r.wm_state);
            auto net_state = property_reply(c, r.net_state);
            auto desktop = property_reply(c, r.desktop);
            auto type = property_reply(c, r.type);
            auto net_name = property_reply(c, r.net_name);
            auto name = property_reply(c, r.name);
            auto pid_value = property_reply(c, r.pid);
            auto wm_class = property_reply(c, r.wm_class);
            XcbReply<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(c, r.geometry, nullptr));

            if (!geometry || geometry->width == 0 || geometry->height == 0) continue;
            const auto state = wm_state ? wm_state->cardinals() : std::vector<std::uint32_t>{};
            if (managed_ && !state.empty() && state.front() == kWithdrawnState) continue;
            if (desktop) {
                const auto d = desktop->cardinals();
                if (!d.empty() && d.front() != kAllDesktops && d.front() != current_desktop)
                    continue;
            }
            const auto states = net_state ? net_state->cardinals() : std::vector<std::uint32_t>{};
            const auto has_state = [&](std::string_view atom) {
                return std::find(states.begin(), states.end(), x_->atom(atom)) != states.end();
            };
            const auto types = type ? type->cardinals() : std::vector<std::uint32_t>{};
            const auto has_type = [&](std::string_view atom) {
                return std::find(types.begin(), types.end(), x_->atom(atom)) != types.end();
            };
            if (has_type("_NET_WM_WINDOW_TYPE_DESKTOP")) continue;
            const std::uint32_t pid = [&] {
                auto values = pid_value ? pid_value->cardinals() : std::vector<std::uint32_t>{};
                return values.empty() ? client_pid(r.window) : values.front();
            }();
            if (pid == own_pid) continue;

            std::string title;
            if (net_name && net_name->type == x_->atom("UTF8_STRING")) {
                title = text::to_valid_utf8(net_name->bytes);
            } else if (name) {
                title = name->type == XCB_ATOM_STRING ? latin1_to_utf8(name->bytes)
                                                      : text::to_valid_utf8(name->bytes);
            }
            const bool tool = has_state("_NET_WM_STATE_SKIP_TASKBAR") ||
                              has_type("_NET_WM_WINDOW_TYPE_DOCK") ||
                              std::any_of(std::begin(kToolTypes), std::end(kToolTypes), has_type);
            if (tool && title.empty()) continue;

            std::string instance, klass;
            if (wm_class) {
                const std::string& b = wm_class->bytes;
                const auto nul = b.find('\0');
                instance = b.substr(0, nul);
                if (nul != std::string::npos) klass = std::string(b.c_str() + nul + 1);
            }
            const bool minimized = has_state("_NET_WM_STATE_HIDDEN") ||
                                   (!state.empty() && state.front() == kIconicState);
            entries.push_back({std::move(title), program_name(pid, instance, klass), minimized});
        }
        return entries;
    }

    // The process of a window's client through X-Resource, for windows without _NET_WM_PID.
    std::uint32_t client_pid(xcb_window_t window) {
        return has_res_ ? local_client_pid(x_->get(), window) : 0;
    }

    std::string program_name(std::uint32_t pid, const std::string& instance,
                             const std::string& klass) {
        const std::string key = std::to_string(pid) + '\0' + instance + '\0' + klass;
        if (auto it = names_.find(key); it != names_.end()) return it->second;
        if (names_.size() >= kMaxCachedNames) names_.clear();  // processes come and go
        const std::string exe = pid != 0 ? exe_basename(pid) : std::string();
        std::string name;
        if (const auto* entry = DesktopEntries::installed().for_window(instance, klass, exe)) {
            name = entry->name;
        }
        // Like a program without a description of its own, it is named by its executable.
        if (name.empty()) name = exe;
        names_.emplace(key, name);
        return name;
    }

    static constexpr std::size_t kMaxCachedNames = 1024;
    static constexpr std::string_view kToolTypes[] = {
        "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
        "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_NOTIFICATION"};

    std::mutex mutex_;
    std::unique_ptr<XcbConnection> x_;
    bool has_res_ = false;
    bool managed_ = false;
    std::map<std::string, std::string> names_;
};

}  // namespace

std::unique_ptr<platform::WindowList> make_x11_window_list() {
    return std::make_unique<X11WindowList>();
}

}  // namespace yelt::platform_linux
