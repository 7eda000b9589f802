#include "platform/linux/client_catch_up.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace yelt::platform_linux {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuietFor = 3ms;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// How often the process's main thread has gone to sleep so far, when it sleeps now in poll,
// select or epoll; nullopt when it runs or waits for something else.
std::optional<std::string> sleeps_in_poll(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/";
    const std::string stat = read_file(dir + "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') {
        return std::nullopt;
    }
    const std::string wchan = read_file(dir + "wchan");
    if (wchan.find("poll") == std::string::npos && wchan.find("select") == std::string::npos) {
        return std::nullopt;
    }
    const std::string status = read_file(dir + "status");
    const auto at = status.find("voluntary_ctxt_switches:");
    if (at == std::string::npos) return std::nullopt;
    return status.substr(at, status.find('\n', at) - at);
}

}  // namespace

bool server_round_trips(XcbConnection& x) {
    for (int i = 0; i < 2; ++i) {
        XcbReply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
        if (!reply) return false;
    }
    return true;
}

ClientCatchUp::ClientCatchUp(XcbConnection& x) : x_(x) {
    xcb_connection_t* c = x.get();
    XcbReply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return;
    // The server's process ids are ours only when it sees our own one as it is.
    const std::uint32_t own = local_client_pid(c, xcb_get_setup(c)->resource_id_base);
    if (own != static_cast<std::uint32_t>(getpid())) return;
    pid_ = static_cast<pid_t>(local_client_pid(c, focus->focus));
}

void ClientCatchUp::wait(Clock::time_point delivered) const {
    const auto limit = delivered + kUnconfirmedSettle;
    while (Clock::now() < limit) {
        // Sleeping in poll is not enough: the client may be waiting for the reply to a request
        // (reading the new map, say) that the server has not answered yet. It is idle when it
        // stays asleep while the server answers whatever it had asked before.
        const auto before = pid_ > 0 ? sleeps_in_poll(pid_) : std::nullopt;
        if (before && server_round_trips(x_)) {
            std::this_thread::sleep_for(kQuietFor);
            if (sleeps_in_poll(pid_) == before) return;
        } else {
            std::this_thread::sleep_for(kQuietFor);
        }
    }
}

}  // namespace yelt::platform_linux
