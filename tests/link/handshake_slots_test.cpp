#include "link/handshake_slots.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "link/bridge_ports.hpp"

namespace yelt::link {
namespace {

// One address fills its own places only; all addresses together fill the total; a place comes
// back when its slot is released or dropped, once.
TEST(HandshakeSlotsTest, AnAddressFillsItsOwnPlacesAndAllFillTheTotal) {
    auto slots = std::make_shared<HandshakeSlots>(6, 2);
    std::vector<HandshakeSlot> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(*slots->take("10.0.0.1"));
    EXPECT_EQ(slots->take("10.0.0.1").error(), NoSlot::AddressFull);
    for (const char* address : {"10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3"})
        held.push_back(*slots->take(address));
    EXPECT_EQ(slots->held(), 6u);
    EXPECT_EQ(slots->take("10.0.0.4").error(), NoSlot::AllFull);
    // A full address is told so even when all are full.
    EXPECT_EQ(slots->take("10.0.0.1").error(), NoSlot::AddressFull);

    held[0].release();
    held[0].release();  // once only
    EXPECT_EQ(slots->held(), 5u);
    EXPECT_EQ(slots->held_by("10.0.0.1"), 1u);
    held.erase(held.begin() + 2, held.begin() + 4);  // dropped: 10.0.0.2's two places
    EXPECT_EQ(slots->held_by("10.0.0.2"), 0u);
    EXPECT_TRUE(slots->take("10.0.0.4"));  // a temporary, given back at once
    auto moved = std::optional<HandshakeSlot>(*slots->take("10.0.0.1"));
    EXPECT_EQ(slots->held_by("10.0.0.1"), 2u);
    moved.reset();
    EXPECT_EQ(slots->held_by("10.0.0.1"), 1u);
}

// A bridge's port is in the set while one of its marks lives.
TEST(BridgePortsTest, APortIsMarkedWhileAMarkOfItLives) {
    auto ports = std::make_shared<BridgePorts>();
    EXPECT_FALSE(ports->contains(40000));
    {
        auto first = ports->mark(40000);
        auto second = ports->mark(40000);
        EXPECT_TRUE(ports->contains(40000));
        BridgePortMark moved = std::move(second);
        { auto gone = std::move(first); }
        EXPECT_TRUE(ports->contains(40000));
    }
    EXPECT_FALSE(ports->contains(40000));
}

}  // namespace
}  // namespace yelt::link
