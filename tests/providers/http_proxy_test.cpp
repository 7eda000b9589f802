// Which requests go through a proxy named in the environment.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "providers/http_client.hpp"
#include "providers/provider_test_support.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace yelt::providers {
namespace {

using test_support::FakeModelServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;

// Loopback hosts always lead the list. A user list that is unset or empty adds nothing. Entries
// are trimmed of spaces and tabs, empty ones are dropped, and the rest are appended in order. A
// '*' anywhere, even after other entries, makes the whole result '*'.
TEST(NoProxyHosts, LoopbackAlwaysThenTheUsersOwnList) {
    const std::string loopback = "localhost,127.0.0.0/8,::1";
    const std::pair<std::optional<std::string_view>, std::string> cases[] = {
        {std::nullopt, loopback},
        {"", loopback},
        {"intranet.example", loopback + ",intranet.example"},
        {" .corp.example, 10.0.0.0/8\t,,host.example ",
         loopback + ",.corp.example,10.0.0.0/8,host.example"},
        {"*", "*"},
        {"a.example, *", "*"},
    };
    for (const auto& [user, merged] : cases)
        EXPECT_EQ(no_proxy_hosts(user), merged) << user.value_or("<unset>");
}

// Sends a bare GET and runs the client's send coroutine to completion on io.
HttpResult get(boost::asio::io_context& io, const HttpClient& client, std::string url) {
    HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    return testing::run(io, client.send(std::move(request)));
}

TEST(HttpProxy, OtherHostsGoThroughTheProxyAndLoopbackNever) {
    FakeModelServer proxy;
    FakeModelServer target;
    proxy.set_handler([](const RecordedRequest&) { return ScriptedResponse::json(200, "{}"); });
    target.set_handler([](const RecordedRequest&) { return ScriptedResponse::json(200, "{}"); });
    test_support::TempDir env;
    env.set_env("http_proxy", proxy.base_url());
    env.set_env("no_proxy", "elsewhere.example");
    // NO_PROXY is given no value, so only the lower-case list is in play.
    env.set_env("NO_PROXY", std::nullopt);

    boost::asio::io_context io;
    auto client = HttpClient::create({});
    ASSERT_TRUE(client) << client.error();
    // A name that nobody resolves here: only a proxy can answer for it.
    auto proxied = get(io, *client, "http://model.example/api/tags");
    ASSERT_TRUE(proxied) << proxied.error().description;
    ASSERT_EQ(proxy.request_count(), 1u);
    // The proxy receives the full URL as the request target, not just the path.
    EXPECT_EQ(proxy.requests()[0].target, "http://model.example/api/tags");

    const std::string port = std::to_string(target.port());
    // Neither loopback spelling is in no_proxy's list, yet both must reach target directly: the
    // counts after the loop show two direct requests and the proxy still at one.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto direct = get(io, *client, "http://" + host + ":" + port + "/direct");
        ASSERT_TRUE(direct) << host << ": " << direct.error().description;
    }
    EXPECT_EQ(target.request_count(), 2u);
    EXPECT_EQ(proxy.request_count(), 1u);
}

}  // namespace
}  // namespace yelt::providers
