/*
 * Lists this PC's IPv4 addresses in "a.b.c.d:port" form for a phone to dial. system_network wraps
 * the getifaddrs reader and the /proc/net/route reader as the two sources of a NetworkSnapshot.
 * lan_addresses calls those sources, keeps the usable addresses, and only when none remain falls
 * back to the interfaces that default_route_interfaces finds in the route table text.
 */
#include "link/lan_addresses.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace yelt::link {

namespace {

// Each entry with an address becomes one InterfaceAddress, and non-IPv4 entries keep an empty
// ipv4. A failing getifaddrs gives an empty list.
std::vector<InterfaceAddress> read_interfaces() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    // Every interface whatever its state, as the system lists them.
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        InterfaceAddress address{entry->ifa_name ? entry->ifa_name : "", std::nullopt};
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            std::array<std::uint8_t, 4> octets{};
            std::memcpy(octets.data(), &in.sin_addr.s_addr, 4);  // network order
            address.ipv4 = octets;
        }
        out.push_back(std::move(address));
    }
    ::freeifaddrs(list);
    return out;
}

std::string read_route_table() {
    std::ifstream file("/proc/net/route");
    // Without the file the text is empty, so the fallback finds no routed interface.
    if (!file) return {};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string with_port(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
    return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

bool usable(const std::array<std::uint8_t, 4>& ip) {
    if (ip[0] == 127) return false;
    if (ip == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
    return !(ip[0] == 169 && ip[1] == 254);
}

}  // namespace

NetworkSnapshot system_network() {
    return NetworkSnapshot{read_interfaces, read_route_table};
}

std::vector<std::string> default_route_interfaces(std::string_view route_table) {
    std::vector<std::string> out;
    std::istringstream lines{std::string(route_table)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string interface;
        std::string destination;
        // Blank lines and lines with a single field have no destination to check.
        if (!(fields >> interface >> destination)) continue;
        // The destination is 8 hexadecimal digits; the header line's "Destination" is not.
        if (destination != "00000000") continue;
        // An interface with several default routes is listed once, at its first place.
        if (std::find(out.begin(), out.end(), interface) == out.end()) out.push_back(interface);
    }
    return out;
}

std::vector<std::string> lan_addresses(const NetworkSnapshot& network, std::uint16_t port) {
    std::vector<std::string> out;
    const auto interfaces =
        network.interfaces ? network.interfaces() : std::vector<InterfaceAddress>{};
    for (const auto& address : interfaces)
        if (address.ipv4 && usable(*address.ipv4)) out.push_back(with_port(*address.ipv4, port));
    // The route table is read only when every address was refused.
    if (!out.empty()) return out;
    const auto routed = default_route_interfaces(network.route_table ? network.route_table() : "");
    for (const auto& address : interfaces) {
        if (!address.ipv4) continue;
        // The first IPv4 address of a routed interface is taken even if usable() would refuse it,
        // and only that one.
        if (std::find(routed.begin(), routed.end(), address.interface) == routed.end()) continue;
        out.push_back(with_port(*address.ipv4, port));
        break;
    }
    return out;
}

}  // namespace yelt::link
