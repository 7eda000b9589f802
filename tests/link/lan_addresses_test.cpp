// The LAN address list of the pairing code against fake interface lists and routing tables.

#include "link/lan_addresses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yelt::link {
namespace {

// Header row of a route table in the tab-separated layout of Linux's /proc/net/route; each table
// below starts with it.
constexpr std::string_view kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// An interface entry with an IPv4 address; other() makes one whose ipv4 is empty.
InterfaceAddress v4(std::string name, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                    std::uint8_t d) {
    return {std::move(name), std::array<std::uint8_t, 4>{a, b, c, d}};
}

InterfaceAddress other(std::string name) {
    return {std::move(name), std::nullopt};
}

NetworkSnapshot fake(std::vector<InterfaceAddress> interfaces, std::string routes) {
    // Each source returns its captured copy, so every call gives the same list and table.
    return NetworkSnapshot{[interfaces] { return interfaces; }, [routes] { return routes; }};
}

TEST(LanAddressesTest, KeepsUsableIpv4AddressesInListedOrderWithThePort) {
    auto network = fake({other("lo"), v4("lo", 127, 0, 0, 1), v4("eth0", 10, 0, 0, 5),
                         other("eth0"), v4("wlan0", 169, 254, 10, 20), v4("vbox0", 192, 168, 56, 1),
                         v4("dummy", 0, 0, 0, 0), v4("eth0", 10, 0, 0, 5), v4("x", 169, 253, 1, 1)},
                        "");
    EXPECT_EQ(lan_addresses(network, 17817),
              (std::vector<std::string>{"10.0.0.5:17817", "192.168.56.1:17817", "10.0.0.5:17817",
                                        "169.253.1.1:17817"}));
}

TEST(LanAddressesTest, FallsBackToTheFirstAddressOfTheDefaultRouteInterface) {
    std::string routes = std::string(kRouteHeader) +
                         "eth1\t0010A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                         "wlan0\t00000000\t0101FEA9\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
    // Only filtered addresses: the default route's interface gives its first one, unfiltered.
    auto network = fake({v4("lo", 127, 0, 0, 1), v4("eth1", 169, 254, 1, 1),
                         v4("wlan0", 169, 254, 10, 20), v4("wlan0", 169, 254, 10, 21)},
                        routes);
    // Only wlan0's row has an all-zero destination, so wlan0 is the default interface; its first
    // address is given although it is link-local, and its second is not.
    EXPECT_EQ(lan_addresses(network, 1), (std::vector<std::string>{"169.254.10.20:1"}));
}

TEST(LanAddressesTest, NothingUsableAndNoDefaultRouteGivesNothing) {
    std::string routes = std::string(kRouteHeader) +
                         "eth0\t0000FEA9\t00000000\t0001\t0\t0\t1000\t0000FFFF\t0\t0\t0\n";
    // The eth0 row's destination is not all zero, so there is no default interface to fall back
    // on.
    EXPECT_TRUE(
        lan_addresses(fake({v4("lo", 127, 0, 0, 1), v4("eth0", 169, 254, 10, 20)}, routes), 17817)
            .empty());
    // A failed interface query and an unreadable table.
    EXPECT_TRUE(lan_addresses(fake({}, ""), 17817).empty());
    // A default-constructed snapshot has no sources at all and still yields an empty list.
    EXPECT_TRUE(lan_addresses(NetworkSnapshot{}, 17817).empty());
}

TEST(LanAddressesTest, DefaultRouteInterfacesAreReadFromTheRouteTable) {
    std::string routes = std::string(kRouteHeader) +
                         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                         "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                         "garbage\n"
                         "\n"
                         "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
                         "eth0\t00000000\t0201A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0";
    // Garbage and blank lines are skipped and the last line is read without a trailing newline;
    // eth0 is listed once, and order follows first appearance rather than metric, so tun0 with
    // metric 50 comes after eth0.
    EXPECT_EQ(default_route_interfaces(routes), (std::vector<std::string>{"eth0", "tun0"}));
}

TEST(LanAddressesTest, TheSystemListsTheLoopbackInterface) {
    // The real sources work on this machine; loopback is listed but never offered.
    auto network = system_network();
    auto interfaces = network.interfaces();
    bool loopback = false;
    for (const auto& address : interfaces)
        loopback |= address.ipv4 == std::array<std::uint8_t, 4>{127, 0, 0, 1};
    EXPECT_TRUE(loopback);
    for (const auto& address : lan_addresses(network, 9))
        EXPECT_FALSE(address.starts_with("127.")) << address;
}

}  // namespace
}  // namespace yelt::link
