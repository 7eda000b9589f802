#include "link/roster.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "link/link_state.hpp"
#include "link/paired_store.hpp"

namespace yelt::link {
namespace {

using test_support::PhoneKeyPair;

class RosterTest : public test::PairedStoreFixture {
  protected:
    SessionReceiver connect(const std::string& id, const std::string& key, std::string name) {
        auto [sender, receiver] = link::make_session_queue();
        EXPECT_EQ(link->admit_session(DeviceConnection{id, std::move(name), key, std::move(sender),
                                                       link->take_connection_serial()}),
                  SessionAdmission::Registered);
        return std::move(receiver);
    }
    static nlohmann::json devices_in(SessionReceiver& queue) {
        auto text = test_support::run_async(queue.receive());
        if (!text) return "closed";
        auto frame = nlohmann::json::parse(*text);
        EXPECT_EQ(frame["type"], "devices.roster");
        EXPECT_EQ(frame["from"], test::kPcId);
        return frame["payload"]["devices"];
    }
};

TEST_F(RosterTest, ThePageSeesEveryPairedDeviceAndEachDeviceTheOthers) {
    push_roster(*link);
    ASSERT_EQ(page->events().size(), 1u);
    EXPECT_EQ(page->events()[0].name, "devices://changed");
    EXPECT_EQ(page->events()[0].payload, "[]");

    const auto a = PhoneKeyPair::generate();
    const auto b = PhoneKeyPair::generate();
    const auto stranger = PhoneKeyPair::generate();
    pair(a, "stored-a");
    pair(b, "stored-b");
    {
        auto data = store::lock_store(*settings);
        data->paired[1].device_type = "tablet";
    }
    auto queue_a = connect("phone-a", a.public_b64(), "A");
    // A session whose key is no longer paired still hears and is heard of, as a phone.
    auto [out, queue_s] = link::make_session_queue();
    link->register_session(DeviceConnection{"phone-s", "S", stranger.public_b64(), std::move(out),
                                            link->take_connection_serial()});
    push_roster(*link);

    EXPECT_EQ(page->events().back().payload,
              R"([{"device_id":"phone-a","name":"A","pubkey_b64":")" + a.public_b64() +
                  R"(","connected":true,"device_type":"phone"},{"device_id":"stored-b","name":)"
                  R"("Stored name","pubkey_b64":")" +
                  b.public_b64() + R"(","connected":false,"device_type":"tablet"}])");
    EXPECT_EQ(
        devices_in(queue_a),
        nlohmann::json::parse(R"([{"device_id":"phone-s","device_type":"phone","name":"S"}])"));
    EXPECT_EQ(
        devices_in(queue_s),
        nlohmann::json::parse(R"([{"device_id":"phone-a","device_type":"phone","name":"A"}])"));
    EXPECT_EQ(link->list_link_devices().size(), 2u);
}

TEST_F(RosterTest, ASessionIsAdmittedOnlyWhilePairedAndUnderItsOwnDeviceId) {
    const auto a = PhoneKeyPair::generate();
    const auto other = PhoneKeyPair::generate();
    auto admit = [&](const std::string& id, const PhoneKeyPair& keys) {
        auto [sender, receiver] = link::make_session_queue();
        return link->admit_session(DeviceConnection{id, "n", keys.public_b64(), std::move(sender),
                                                    link->take_connection_serial()});
    };
    EXPECT_EQ(admit("phone-a", a), SessionAdmission::NotPaired);
    pair(a, "phone-a");
    pair(other, "phone-o");
    EXPECT_EQ(admit("phone-a", a), SessionAdmission::Registered);
    EXPECT_EQ(admit("phone-a", other), SessionAdmission::DeviceIdTaken);
    EXPECT_EQ(link->connected_device("phone-a")->pubkey_b64, a.public_b64());
}

// A key holds one live session and one candidate, under whatever device ids: the candidate takes
// the session's place only when promoted, a newer candidate closes an older one, and unpairing
// closes the candidate with the session.
TEST_F(RosterTest, AKeyHoldsOneSessionAndOneCandidate) {
    const auto a = PhoneKeyPair::generate();
    pair(a, "phone-a");
    int closed[3] = {0, 0, 0};
    std::uint64_t serials[3] = {0, 0, 0};
    std::vector<SessionReceiver> queues;
    auto admit = [&](const std::string& id, int closer) {
        auto [sender, receiver] = link::make_session_queue();
        queues.push_back(std::move(receiver));
        serials[closer] = link->take_connection_serial();
        return link->admit_session(
            DeviceConnection{id, "n", a.public_b64(), std::move(sender), serials[closer]},
            [&closed, closer] { ++closed[closer]; });
    };
    EXPECT_EQ(admit("phone-a", 0), SessionAdmission::Registered);
    EXPECT_EQ(admit("phone-a", 1), SessionAdmission::Candidate);
    EXPECT_EQ(admit("other-id", 2), SessionAdmission::Candidate);
    EXPECT_EQ((std::vector<int>{closed[0], closed[1], closed[2]}), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(link->connected_devices().size(), 1u);
    EXPECT_TRUE(link->live_session_probe(a.public_b64()).has_value());

    // The older candidate gave way; the newer takes the session's place under its own id.
    EXPECT_EQ(link->promote_candidate(a.public_b64(), serials[1]), SessionAdmission::Superseded);
    std::optional<DeviceConnection> replaced;
    EXPECT_EQ(link->promote_candidate(a.public_b64(), serials[2], &replaced),
              SessionAdmission::Replaced);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->connection_serial, serials[0]);
    replaced.reset();
    EXPECT_EQ(test_support::run_async(queues[0].receive()), std::unexpected(async::Closed()));
    EXPECT_FALSE(link->connected_device("phone-a"));
    EXPECT_EQ(link->connected_devices().size(), 1u);
    EXPECT_EQ(link->connected_devices().front().device_id, "other-id");

    // Unpairing closes the key's candidate too; a withdrawn one is not closed.
    EXPECT_EQ(admit("phone-a", 0), SessionAdmission::Candidate);
    link->disconnect_device(a.public_b64());
    EXPECT_EQ(closed[0], 1);
    EXPECT_FALSE(link->live_session_probe(a.public_b64()).has_value());
    EXPECT_EQ(link->promote_candidate(a.public_b64(), serials[0]), SessionAdmission::Superseded);
    EXPECT_EQ(admit("phone-a", 1), SessionAdmission::Registered);
    EXPECT_EQ(admit("phone-a", 2), SessionAdmission::Candidate);
    link->withdraw_candidate(a.public_b64(), serials[2]);
    EXPECT_EQ(closed[2], 0);
    EXPECT_EQ(link->promote_candidate(a.public_b64(), serials[2]), SessionAdmission::Superseded);
}

// Proof decides, never arrival: an unproven session is served but not shown; candidates of one key
// from different addresses stay side by side (a newer one replaces only its own address's); the
// first to prove itself becomes the key's session and closes the others; an unproven session holds
// its device id against nobody.
TEST_F(RosterTest, TheFirstProofWinsWhateverArrivedFirst) {
    const auto a = PhoneKeyPair::generate();
    const auto c = PhoneKeyPair::generate();
    pair(a, "phone-a");
    pair(c, "phone-c");
    std::vector<int> closed(8, 0);
    std::vector<std::uint64_t> serials(8, 0);
    std::vector<std::optional<SessionReceiver>> queues(8);
    auto admit = [&](int n, const PhoneKeyPair& keys, const std::string& id,
                     const std::string& address) {
        auto [sender, receiver] = link::make_session_queue();
        queues[n].emplace(std::move(receiver));
        serials[n] = link->take_connection_serial();
        DeviceConnection entry{id, "n", keys.public_b64(), std::move(sender), serials[n]};
        entry.proven = false;
        return link->admit_session(
            std::move(entry), [&closed, n] { ++closed[n]; }, address);
    };
    EXPECT_EQ(admit(0, a, "phone-a", "10.0.0.9"), SessionAdmission::Registered);
    EXPECT_TRUE(link->connected_devices().empty());
    EXPECT_FALSE(link->list_link_devices().front().connected);
    EXPECT_EQ(admit(1, a, "phone-a", "127.0.0.1"), SessionAdmission::Candidate);
    EXPECT_EQ(admit(2, a, "phone-a", "10.0.0.2"), SessionAdmission::Candidate);
    EXPECT_EQ(admit(3, a, "phone-a", "10.0.0.2"), SessionAdmission::Candidate);
    EXPECT_EQ(closed, (std::vector<int>{0, 0, 1, 0, 0, 0, 0, 0}));

    std::optional<DeviceConnection> replaced;
    EXPECT_EQ(link->promote_candidate(a.public_b64(), serials[1], &replaced),
              SessionAdmission::Replaced);
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(replaced->proven);
    EXPECT_EQ(closed, (std::vector<int>{0, 0, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(link->connected_devices().size(), 1u);
    EXPECT_TRUE(link->list_link_devices().front().connected);

    // Served at once, then proven in place: it replaces nobody, so the key's candidates stay.
    EXPECT_EQ(admit(4, c, "phone-c", "10.0.0.9"), SessionAdmission::Registered);
    EXPECT_EQ(admit(5, c, "phone-c", "10.0.0.3"), SessionAdmission::Candidate);
    EXPECT_EQ(link->prove_session("phone-c", serials[4]), SessionAdmission::Registered);
    EXPECT_EQ(closed[5], 0);
    EXPECT_EQ(link->connected_devices().size(), 2u);
    EXPECT_EQ(link->prove_session("phone-c", serials[5]), SessionAdmission::Superseded);

    // An unproven session under an id gives way at once to another key that has no session.
    const auto d = PhoneKeyPair::generate();
    pair(d, "phone-d");
    link->disconnect_device(c.public_b64());
    EXPECT_EQ(admit(6, c, "shared", "10.0.0.9"), SessionAdmission::Registered);
    EXPECT_EQ(admit(7, d, "shared", "10.0.0.4"), SessionAdmission::Registered);
    EXPECT_EQ(test_support::run_async(queues[6]->receive()), std::unexpected(async::Closed()));
    EXPECT_FALSE(link->connected_device("shared")) << "not proven yet";
    EXPECT_EQ(link->prove_session("shared", serials[7]), SessionAdmission::Registered);
    EXPECT_EQ(link->connected_device("shared")->pubkey_b64, d.public_b64());
    // A proven one keeps it.
    EXPECT_EQ(admit(6, c, "shared", "10.0.0.9"), SessionAdmission::DeviceIdTaken);
}

}  // namespace
}  // namespace yelt::link
