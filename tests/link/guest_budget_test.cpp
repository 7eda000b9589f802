#include "link/guest_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace yelt::link {
namespace {

// Guests of a budget of 4 places, 2 per address, with a record of who was closed.
struct Guests {
    std::shared_ptr<GuestBudget> budget = std::make_shared<GuestBudget>(4, 2);
    std::vector<GuestPlace> places;
    std::vector<int> closed;

    int admit(const std::string& address) {
        const int n = static_cast<int>(places.size());
        places.push_back(budget->admit(address, [this, n] { closed.push_back(n); }));
        return n;
    }
};

TEST(GuestBudgetTest, ANewcomerIsNeverRefusedTheGuestLongestWithoutProgressMakesRoom) {
    Guests g;
    g.admit("10.0.0.1");  // 0
    g.admit("10.0.0.2");  // 1
    g.admit("10.0.0.1");  // 2
    // The address's share is full: its own guest longest without progress gives way.
    g.admit("10.0.0.1");  // 3
    EXPECT_EQ(g.closed, std::vector<int>{0});
    EXPECT_EQ(g.budget->held_by("10.0.0.1"), 2u);
    g.admit("10.0.0.3");  // 4
    EXPECT_EQ(g.budget->held(), 4u);
    // All places held: a step of the handshake puts a guest at the back of the line, so the one
    // longest without progress of all gives way, whatever its address.
    g.places[1].progressed();
    g.admit("10.0.0.4");  // 5
    EXPECT_EQ(g.closed, (std::vector<int>{0, 2}));
    g.admit("10.0.0.4");  // 6
    EXPECT_EQ(g.closed, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(g.budget->held(), 4u);
    EXPECT_EQ(g.budget->held_by("10.0.0.1"), 0u);

    // A released place is free at once; giving back one that went to a newcomer does nothing.
    g.places[6].release();
    g.places[0].release();
    EXPECT_EQ(g.budget->held(), 3u);
    g.admit("10.0.0.5");  // 7
    EXPECT_EQ(g.closed.size(), 3u);
    // A moved place is given back once, by its new owner.
    GuestPlace moved = std::move(g.places[7]);
    g.places[7] = GuestPlace();
    EXPECT_EQ(g.budget->held(), 4u);
    moved = GuestPlace();
    EXPECT_EQ(g.budget->held(), 3u);
    g.places.clear();
    EXPECT_EQ(g.budget->held(), 0u);
    EXPECT_EQ(g.closed.size(), 3u);
}

}  // namespace
}  // namespace yelt::link
