#pragma once
// A link server on loopback over a paired store, and phones through their handshake with it:
// shared by the tests of the server.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "common/runtime.hpp"
#include "link/link_server.hpp"
#include "link/paired_store.hpp"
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
        auto phone = std::make_unique<test_support::FakePhone>(link->link_port(), keys);
        auto up = phone->connect();
        EXPECT_TRUE(up) << up.error();
        auto welcome = phone->handshake(hello, pc.public_b64());
        EXPECT_TRUE(welcome) << welcome.error();
        return phone;
    }

    async::Runtime runtime{2};
};

}  // namespace yelt::link::test
