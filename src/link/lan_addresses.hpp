#pragma once
// This PC's LAN addresses as a phone should dial them: every usable IPv4 address of every network
// interface, else the address of the interface that carries the default route.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::link {

// One address of one interface, in the order the system lists them; `ipv4` is none for an
// address of another family.
struct InterfaceAddress {
    std::string interface;
    std::optional<std::array<std::uint8_t, 4>> ipv4;

    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// Where the addresses come from: the interface list and the text of the IPv4 routing table in the
// form of /proc/net/route. A source that fails gives an empty list or an empty text.
struct NetworkSnapshot {
    std::function<std::vector<InterfaceAddress>()> interfaces;
    std::function<std::string()> route_table;
};

// The system's: getifaddrs and /proc/net/route.
[[nodiscard]] NetworkSnapshot system_network();

// The interfaces that have a route to 0.0.0.0, in table order (a header line and malformed lines
// are skipped).
[[nodiscard]] std::vector<std::string> default_route_interfaces(std::string_view route_table);

// "a.b.c.d:port" for every IPv4 address that is not loopback (127/8), not 0.0.0.0 and not
// link-local (169.254/16), in the listed order, duplicates kept. When none is left: the first
// IPv4 address of the first interface that carries a default route, whatever it is. Empty when
// that fails too.
[[nodiscard]] std::vector<std::string> lan_addresses(const NetworkSnapshot& network,
                                                     std::uint16_t port);

}  // namespace yelt::link
