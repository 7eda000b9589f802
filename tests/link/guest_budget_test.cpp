#include "link/guest_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace yelt::link {
namespace {

using Stage = GuestStage;

// Guests of one budget, with a record of who was closed and for whom.
struct Guests {
    explicit Guests(std::size_t total = 4, std::size_t per_address = 2)
        : budget(std::make_shared<GuestBudget>(total, per_address)) {}

    std::shared_ptr<GuestBudget> budget;
    std::vector<GuestPlace> places;
    std::vector<int> closed;
    std::vector<std::string> newcomers;

    int admit(const std::string& address, Stage stage = Stage::TcpOnly) {
        const int n = static_cast<int>(places.size());
        places.push_back(budget->admit(address, [this, n](const std::string& newcomer) {
            closed.push_back(n);
            newcomers.push_back(newcomer);
        }));
        if (stage != Stage::TcpOnly) places.back().reached(stage);
        return n;
    }
};

// Who gives way, in a budget of 4 places with 2 per address: guests are admitted in order (at the
// stage given), then a newcomer comes, and exactly the one named is closed.
TEST(GuestBudgetTest, TheGuestThatGivesWayComesFromTheBusiestAddressAndHasGotLeastFar) {
    struct Guest {
        const char* address;
        Stage stage;
    };
    struct Case {
        const char* what;
        std::vector<Guest> before;
        const char* newcomer;
        int gives_way;  // index into `before`, or -1 for none
    };
    const auto tcp = Stage::TcpOnly;
    const auto up = Stage::Upgraded;
    const auto welcomed = Stage::Welcomed;
    const Case cases[] = {
        {"room left: nobody", {{"a", tcp}, {"b", tcp}, {"c", tcp}}, "d", -1},
        {"own share full: its guest that got least far", {{"a", up}, {"a", tcp}}, "a", 1},
        {"own share full: among equals the stalest", {{"a", welcomed}, {"a", welcomed}}, "a", 0},
        {"own share full: its own even when others got less far",
         {{"b", tcp}, {"a", welcomed}, {"a", welcomed}},
         "a",
         1},
        {"all places held: the address holding the most, however far its guests got",
         {{"b", tcp}, {"a", welcomed}, {"c", tcp}, {"a", welcomed}},
         "d",
         1},
        {"all places held: the newcomer counts with its own address",
         {{"a", welcomed}, {"b", tcp}, {"c", tcp}, {"d", tcp}},
         "a",
         0},
        {"all places held, every address tied: the one that got least far",
         {{"a", tcp}, {"b", welcomed}, {"c", up}, {"d", tcp}},
         "e",
         0},
        {"all places held, every address tied: among equals the stalest",
         {{"a", up}, {"b", welcomed}, {"c", up}, {"d", welcomed}},
         "e",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Guests g;
        for (const Guest& guest : c.before)
            g.admit(guest.address, guest.stage);
        g.admit(c.newcomer);
        if (c.gives_way < 0) {
            EXPECT_TRUE(g.closed.empty());
        } else {
            EXPECT_EQ(g.closed, std::vector<int>{c.gives_way});
            EXPECT_EQ(g.newcomers, std::vector<std::string>{c.newcomer});
        }
    }

    // The stalest is the one longest at its stage, whenever it was admitted.
    Guests g;
    for (const char* address : {"a", "b", "c", "d"})
        g.admit(address);
    for (const int i : {1, 0, 2, 3})
        g.places[i].reached(up);
    g.admit("e");
    EXPECT_EQ(g.closed, std::vector<int>{1});
}

TEST(GuestBudgetTest, PlacesAreGivenBackOnceWhetherReleasedMovedOrTaken) {
    Guests g;
    g.admit("a");  // 0
    g.admit("a");  // 1
    g.admit("b");  // 2
    g.admit("a");  // 3: 0 gives way
    EXPECT_EQ(g.closed, std::vector<int>{0});
    EXPECT_EQ(g.budget->held(), 3u);
    EXPECT_EQ(g.budget->held_by("a"), 2u);
    // Giving back a place that went to a newcomer, or taking a step with it, does nothing.
    g.places[0].reached(Stage::Welcomed);
    g.places[0].release();
    EXPECT_EQ(g.budget->held(), 3u);
    g.places[2].release();
    EXPECT_EQ(g.budget->held_by("b"), 0u);
    // A moved place is given back once, by its new owner.
    GuestPlace moved = std::move(g.places[1]);
    g.places[1] = GuestPlace();
    EXPECT_EQ(g.budget->held(), 2u);
    moved = GuestPlace();
    EXPECT_EQ(g.budget->held(), 1u);
    g.places.clear();
    EXPECT_EQ(g.budget->held(), 0u);
    EXPECT_EQ(g.closed.size(), 1u);
}

// A phone alone at its address, at each of its stages in turn, among a spray that opens 20,000
// connections and moves them on at random: from 127 addresses at any stage, and from 10,000
// addresses that never upgrade, the phone is never the one that gives way, once it has upgraded
// for the latter.
TEST(GuestBudgetTest, ASprayNeverTakesThePlaceOfAPhoneAloneAtItsAddress) {
    struct Spray {
        const char* what;
        int addresses;
        bool upgrades;
        Stage phone_from;
    };
    for (const Spray spray :
         {Spray{"127 addresses", 127, true, Stage::TcpOnly},
          Spray{"10,000 addresses, TCP only", 10'000, false, Stage::Upgraded}}) {
        SCOPED_TRACE(spray.what);
        Guests g(128, 4);
        std::mt19937 random(7);
        std::uniform_int_distribution<int> address(0, spray.addresses - 1);
        std::uniform_int_distribution<int> stage(0, 2);
        const int phone = g.admit("phone", spray.phone_from);
        for (int i = 0; i < 20'000; ++i) {
            if (i % 5000 == 0 && i > 0) {
                g.places[phone].reached(
                    static_cast<Stage>(std::min(2, static_cast<int>(spray.phone_from) + i / 5000)));
            }
            const int n = g.admit("spray-" + std::to_string(address(random)));
            if (spray.upgrades) g.places[n].reached(static_cast<Stage>(stage(random)));
            ASSERT_TRUE(g.closed.empty() || g.closed.back() != phone) << "after " << i;
            ASSERT_LE(g.budget->held(), 128u);
        }
        EXPECT_GT(g.closed.size(), 10'000u);
        EXPECT_EQ(g.budget->held_by("phone"), 1u);
    }
}

}  // namespace
}  // namespace yelt::link
