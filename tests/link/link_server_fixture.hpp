#pragma once
// A link server on loopback over a paired store, and phones through their handshake with it:
// shared by the tests of the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/runtime.hpp"
#include "link/link_server.hpp"
#include "link/link_state.hpp"
#include "link/paired_store.hpp"
#include "link/wire_frame.hpp"
#include "support/fake_phone.hpp"

namespace yelt::link::test {

// Options for a server on loopback at a port the system picks (the fixed range may be busy on a
// shared machine).
inline LinkServerOptions loopback() {
    LinkServerOptions options;
    options.address = "127.0.0.1";
    options.first_port = 0;
    return options;
}

// A HELLO under `device_id` from a phone named "Slate", with a pairing token if one is given.
inline test_support::HelloOptions hello_as(std::string device_id,
                                           std::optional<std::string> token = std::nullopt) {
    test_support::HelloOptions hello;
    hello.device_id = std::move(device_id);
    hello.device_name = "Slate";
    hello.pairing_token = std::move(token);
    return hello;
}

// The public key of a phone without its secret: the HELLO is what anyone on the path has seen.
inline test_support::PhoneKeyPair impostor_of(const test_support::PhoneKeyPair& phone) {
    test_support::PhoneKeyPair impostor = test_support::PhoneKeyPair::generate();
    impostor.public_key = phone.public_key;
    return impostor;
}

// A phone through its handshake with the server at `port`, whose static key is `pc_public_b64`;
// its first frame (the device list) is left unread.
inline std::unique_ptr<test_support::FakePhone> connected_phone(
    std::uint16_t port, const test_support::PhoneKeyPair& keys,
    const test_support::HelloOptions& hello, std::string_view pc_public_b64) {
    auto phone = std::make_unique<test_support::FakePhone>(port, keys);
    auto up = phone->connect();
    EXPECT_TRUE(up) << up.error();
    auto welcome = phone->handshake(hello, pc_public_b64);
    EXPECT_TRUE(welcome) << welcome.error();
    return phone;
}

// A HELLO with the phone's public key from one that lacks its secret: the WELCOME comes, but its
// tag cannot be checked, and the peer can seal nothing.
inline std::unique_ptr<test_support::FakePhone> impostor_phone(
    std::uint16_t port, const test_support::PhoneKeyPair& real,
    const test_support::HelloOptions& hello, std::string_view pc_public_b64) {
    auto phone = std::make_unique<test_support::FakePhone>(port, impostor_of(real));
    EXPECT_TRUE(phone->connect());
    auto answer = phone->handshake(hello, pc_public_b64);
    EXPECT_FALSE(answer);
    if (!answer) {
        EXPECT_EQ(answer.error(), "bad auth tag");
    }
    return phone;
}

// Whether the link has a session under `device_id`, proven or not.
inline bool has_session(const LinkState& link, std::string_view device_id) {
    const auto ids = link.session_devices();
    return std::find(ids.begin(), ids.end(), device_id) != ids.end();
}

// Sends a ping frame from `device_id` and reads until its answer; device lists on the way are
// skipped, and any other frame fails it. The phone's first frame proves its key.
inline bool pinged(test_support::FakePhone& phone, std::string_view device_id) {
    const std::string ping = wire_frame_to_json(
        new_wire_frame(device_id, kPcId, MsgKind::Ping, std::nullopt, json::Value(json::Object{})));
    if (!phone.send_frame(ping)) return false;
    for (;;) {
        auto text = phone.read_frame();
        if (!text) return false;
        auto frame = read_wire_frame(*text);
        if (!frame) return false;
        if (frame->type == MsgKind::Ping) return true;
        if (frame->type != MsgKind::DevicesRoster) return false;
    }
}

class LinkServerFixture : public PairedStoreFixture {
  protected:
    ~LinkServerFixture() override { runtime.stop(); }

    void start(LinkServerOptions options = loopback()) {
        spawn_link_server(runtime.executor(), link, std::move(options));
        ASSERT_TRUE(eventually([&] { return link->link_port() != 0; }));
    }

    // A phone through its handshake; its first frame (the device list) is left unread.
    std::unique_ptr<test_support::FakePhone> connected(const test_support::PhoneKeyPair& keys,
                                                       const test_support::HelloOptions& hello) {
        return connected_phone(link->link_port(), keys, hello, pc.public_b64());
    }

    async::Runtime runtime{2};
};

}  // namespace yelt::link::test
