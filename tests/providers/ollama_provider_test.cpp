/*
 * Tests the provider made for the 'ollama' id against a scripted local HTTP server: the exact chat
 * request, retries with backoff on 429 and 5xx replies, failures that end a call at once, an
 * unreachable server, and many overlapping calls on a thread pool. OllamaTest changes only the
 * base URL and model of the default settings. ProviderTest supplies server_, io_, the chat helper
 * and sleeps_, whose recorded waits show the retry schedule.
 */
#include "providers/ollama_provider.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "providers/make_provider.hpp"
#include "providers/provider_test_support.hpp"
#include "support/fake_model_server.hpp"

namespace yelt::providers {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using test_support::FakeModelServer;
using test_support::ScriptedResponse;

class OllamaTest : public testing::ProviderTest {
  protected:
    // Model 'llava:7b' reappears in the request bodies and in the error hints checked below.
    std::unique_ptr<ModelProvider> provider(std::string base_url) {
        ProviderSettings settings = ProviderSettings::defaults();
        settings.ollama_base_url = std::move(base_url);
        settings.ollama_model = "llava:7b";
        return build(settings);
    }
};

TEST_F(OllamaTest, SendsExactBody) {
    // Trailing slashes are dropped from the base URL, so '///' still gives target /api/chat.
    auto p = provider(server_.base_url() + "///");
    EXPECT_EQ(p->name(), "ollama");
    server_.push(ScriptedResponse::ollama_reply(" seen "));
    server_.push(ScriptedResponse::ollama_reply("text only"));
    auto with_image = chat(*p, {"sys\t1", "click \"OK\"", "/9j/4AAQ"});
    ASSERT_TRUE(with_image.has_value()) << with_image.error().display();
    // The reply comes back untrimmed.
    EXPECT_EQ(*with_image, " seen ");
    ASSERT_TRUE(chat(*p, {"s", "u", std::nullopt}).has_value());

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/chat");
    // Fields keep a fixed order, the tab and quotes are JSON-escaped, and the image sits in an
    // 'images' array on the user message; without an image that key is left out. Temperature 0.0
    // and num_predict 512 are always sent.
    EXPECT_EQ(requests[0].body,
              R"({"model":"llava:7b","messages":[{"role":"system","content":"sys\t1"},)"
              R"({"role":"user","content":"click \"OK\"","images":["/9j/4AAQ"]}],"stream":false,)"
              R"("options":{"temperature":0.0,"num_predict":512}})");
    EXPECT_EQ(requests[1].body,
              R"({"model":"llava:7b","messages":[{"role":"system","content":"s"},)"
              R"({"role":"user","content":"u"}],"stream":false,)"
              R"("options":{"temperature":0.0,"num_predict":512}})");
    EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
    // No key is configured for this provider, so no Authorization header goes out.
    EXPECT_EQ(requests[0].header("Authorization"), nullptr);
}

TEST_F(OllamaTest, RetriesRateLimitsAndServerErrors) {
    auto p = provider(server_.base_url());
    // Here a 429 is retried like a server error, with the first backoff step of 400 ms.
    server_.push(ScriptedResponse::json(429, "wait"));
    server_.push(ScriptedResponse::ollama_reply("ok"));
    EXPECT_EQ(chat(*p).value(), "ok");
    EXPECT_EQ(sleeps_->snapshot(), std::vector<milliseconds>{milliseconds(400)});

    sleeps_->waits.clear();
    server_.push(ScriptedResponse::json(500, "boom"));
    server_.push(ScriptedResponse::json(502, "boom"));
    // Three failing statuses in a row use up the 3 attempts: waits of 400 and 1200 ms, and none
    // after the last. The error quotes the last status and cuts its 301-byte body to 300
    // characters plus '...'. Requests: 2 from the first call plus 3.
    server_.push(ScriptedResponse::json(503, std::string(301, 'e')));
    auto failed = chat(*p);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(),
              "model provider error: Ollama unavailable after 3 attempts — Ollama returned 503 "
              "Service Unavailable: " +
                  std::string(300, 'e') +
                  "... (is Ollama running and is model 'llava:7b' pulled?)");
    EXPECT_EQ(sleeps_->snapshot(),
              (std::vector<milliseconds>{milliseconds(400), milliseconds(1200)}));
    EXPECT_EQ(server_.request_count(), 5u);
}

TEST_F(OllamaTest, FailsAtOnce) {
    struct Case {
        ScriptedResponse response;
        std::string error;  // exact, or a prefix when it ends with ": "
    };
    // A reply cut inside its body; the parser's message for it varies, so that case is checked by
    // prefix only.
    ScriptedResponse half = ScriptedResponse::ollama_reply("partial");
    half.cut = ScriptedResponse::Cut::MidBody;
    // Trailing-character columns: the 27-character object puts the NUL at column 28. With ' {}'
    // the space is skipped, so the error lands on the brace at column 29.
    const std::vector<Case> cases = {
        {ScriptedResponse::json(400, "bad \xff request"),
         "model provider error: Ollama returned 400 Bad Request: bad \xef\xbf\xbd request (is "
         "Ollama "
         "running and is model 'llava:7b' pulled?)"},
        {ScriptedResponse::json(404, R"({"error":"model not found"})"),
         R"(model provider error: Ollama returned 404 Not Found: {"error":"model not found"} (is )"
         "Ollama running and is model 'llava:7b' pulled?)"},
        {ScriptedResponse::json(200, R"({"message":{"role":"assistant"}})"),
         "model provider error: bad Ollama response: missing field `content`"},
        {ScriptedResponse::json(200, R"({"message":{"content":1}})"),
         "model provider error: bad Ollama response: invalid type: an integer, expected a string"},
        {ScriptedResponse::json(200, R"({"message":{"content":"a"},"message":{"content":"b"}})"),
         "model provider error: bad Ollama response: duplicate field `message`"},
        {ScriptedResponse::json(200, std::string(8 * 1024 * 1024 + 1, ' ')),
         "model provider error: bad Ollama response: body larger than 8 MiB"},
        {half, "model provider error: bad Ollama response: "},
        // The body is strict JSON: no byte-order mark, nothing after the value (a NUL included).
        {ScriptedResponse::json(200, std::string(R"({"message":{"content":"a"}})") + '\0' + "x"),
         "model provider error: bad Ollama response: trailing characters at line 1 column 28"},
        {ScriptedResponse::json(200, R"({"message":{"content":"a"}} {})"),
         "model provider error: bad Ollama response: trailing characters at line 1 column 29"},
        {ScriptedResponse::json(200,
                                "\xEF\xBB\xBF"
                                R"({"message":{"content":"a"}})"),
         "model provider error: bad Ollama response: expected value at line 1 column 1"},
    };
    auto p = provider(server_.base_url());
    for (const auto& c : cases) {
        server_.push(c.response);
        auto result = chat(*p);
        ASSERT_FALSE(result.has_value()) << c.error;
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
        } else {
            EXPECT_EQ(result.error().display(), c.error);
        }
    }
    // One request per case and no waits: none of these failures is retried.
    EXPECT_EQ(server_.request_count(), cases.size());
    EXPECT_TRUE(sleeps_->snapshot().empty());

    // An empty content string is a valid reply, and extra fields such as 'done' are ignored.
    server_.push(ScriptedResponse::json(200, R"({"message":{"content":""},"done":true})"));
    EXPECT_EQ(chat(*p).value(), "");
}

TEST_F(OllamaTest, ServerNotRunning) {
    // Nothing answers on this port, so connection failures are retried like 5xx replies, and the
    // give-up text names the full request URL.
    std::string base = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    auto p = provider(base);
    auto failed = chat(*p);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().display().starts_with(
        "model provider error: Ollama unavailable after 3 attempts — Ollama request failed (" +
        base + "/api/chat): "))
        << failed.error().display();
    EXPECT_EQ(sleeps_->snapshot(),
              (std::vector<milliseconds>{milliseconds(400), milliseconds(1200)}));
}

TEST_F(OllamaTest, ServesConcurrentCallsOnSeveralThreads) {
    auto p = provider(server_.base_url());
    // Each reply echoes the first 40 characters of its request body after 20 ms. Overlapping calls
    // therefore stay in flight together, and a call counts as right only if its reply came from a
    // request body.
    server_.set_handler([](const test_support::RecordedRequest& request) {
        ScriptedResponse reply = ScriptedResponse::ollama_reply(request.body.substr(0, 40));
        reply.delay = milliseconds(20);
        return reply;
    });
    constexpr int kCalls = 16;
    std::atomic<int> done{0};
    std::atomic<int> right{0};
    for (int i = 0; i < kCalls; ++i) {
        auto call = p->chat({"s", "call " + std::to_string(i), std::nullopt});
        // Handlers run on whichever pool thread finishes the call, hence the atomic counters.
        asio::co_spawn(io_, std::move(call), [&](std::exception_ptr e, ChatResult r) {
            if (!e && r && r->starts_with(R"({"model":"llava:7b")")) ++right;
            ++done;
        });
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([this] { io_.run(); });
    EXPECT_TRUE(FakeModelServer::wait_until([&] { return done == kCalls; }));
    // stop() makes every thread's run() return so the threads can be joined.
    io_.stop();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(right, kCalls);
}

}  // namespace
}  // namespace yelt::providers
