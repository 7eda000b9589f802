/*
 * Tests the provider made for the 'openai_compat' id against a scripted local server: the exact
 * request body and headers, how reply bodies are parsed, backoff retries for 5xx and transport
 * failures, Retry-After waits for 429, failures that end a call at once, the per-attempt time
 * limit and cancellation. OpenAiCompatTest builds each provider from default settings with a given
 * base URL, key and options. ProviderTest provides server_, io_, chat and sleeps_, whose recorded
 * waits show the retry and rate-limit schedule.
 */
#include "providers/openai_compat_provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "providers/make_provider.hpp"
#include "providers/provider_test_support.hpp"
#include "support/fake_model_server.hpp"

namespace yelt::providers {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using test_support::FakeModelServer;
using test_support::ScriptedResponse;

// The blanks at both ends of kKey reappear unchanged in the Authorization header checks.
constexpr std::string_view kKey = " sk-test-0123456789 ";

class OpenAiCompatTest : public testing::ProviderTest {
  protected:
    std::unique_ptr<ModelProvider> provider(std::string base_url,
                                            std::string key = std::string(kKey),
                                            ProviderOptions options = {}) {
        ProviderSettings settings = ProviderSettings::defaults();
        settings.provider = "openai_compat";
        settings.openai_base_url = std::move(base_url);
        settings.openai_model = "gpt-test";
        return build(settings, key, std::move(options));
    }
};

TEST_F(OpenAiCompatTest, SendsExactBodyAndHeaders) {
    // Trailing slashes after /v1 are dropped, giving target /v1/chat/completions.
    auto p = provider(server_.base_url() + "/v1///");
    EXPECT_EQ(p->name(), "openai_compat");
    server_.push(ScriptedResponse::openai_reply("  reply text\n"));
    server_.push(ScriptedResponse::openai_reply("b"));
    server_.push(ScriptedResponse::openai_reply("c"));

    auto with_image = chat(*p, {"be \"brief\"\n", "what is é\\?", "QUJD"});
    ASSERT_TRUE(with_image.has_value()) << with_image.error().display();
    EXPECT_EQ(*with_image, "  reply text\n");  // not trimmed
    ASSERT_TRUE(chat(*p, {"s", "u", std::nullopt}).has_value());
    // An empty image string still adds an image part with an empty data URL payload; only nullopt
    // leaves the part out.
    ASSERT_TRUE(chat(*p, {"s", "u", ""}).has_value());

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    // Object keys come out in alphabetical order at each level: content before role, and
    // max_tokens before messages before model. The user content is an array of typed parts, the
    // image is sent as a JPEG data URL, and 'é' goes out as raw UTF-8 rather than escaped.
    EXPECT_EQ(
        requests[0].body,
        R"({"max_tokens":1024,"messages":[{"content":"be \"brief\"\n","role":"system"},)"
        R"({"content":[{"text":"what is é\\?","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,QUJD"},)"
        R"("type":"image_url"}],"role":"user"}],"model":"gpt-test","temperature":0.0})");
    EXPECT_EQ(requests[1].body,
              R"({"max_tokens":1024,"messages":[{"content":"s","role":"system"},)"
              R"({"content":[{"text":"u","type":"text"}],"role":"user"}],"model":"gpt-test",)"
              R"("temperature":0.0})");
    EXPECT_NE(requests[2].body.find(R"({"image_url":{"url":"data:image/jpeg;base64,"},)"),
              std::string::npos);
    // The key is sent exactly as stored, blanks included.
    ASSERT_NE(requests[0].header("Authorization"), nullptr);
    EXPECT_EQ(*requests[0].header("Authorization"), "Bearer  sk-test-0123456789 ");
    EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Expect"), nullptr);
    // A first-try success records no waits.
    EXPECT_TRUE(sleeps_->snapshot().empty());
}

// A retried call sends the key again, exactly as stored. (That its header lines are wiped before
// they are freed is the header list's own test.)
TEST_F(OpenAiCompatTest, ARetrySendsTheKeyAgain) {
    auto p = provider(server_.base_url(), std::string(kKey));
    // The 503 forces one retry, and the second request must carry the same Authorization line.
    server_.push(ScriptedResponse::json(503, "busy"));
    server_.push(ScriptedResponse::openai_reply("ok"));
    ASSERT_TRUE(chat(*p).has_value());
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_NE(requests[1].header("Authorization"), nullptr);
    EXPECT_EQ(*requests[1].header("Authorization"), "Bearer  sk-test-0123456789 ");
}

TEST_F(OpenAiCompatTest, ReadsReplies) {
    struct Case {
        std::string body;
        std::optional<std::string> reply;  // nullopt: the error below
        std::string error_prefix;
    };
    // Parse failures share this prefix, with the parser's message after it. The valid object is 41
    // characters, so a trailing NUL is reported at column 42. In ' x' the space is skipped,
    // putting the x at column 43.
    const std::string bad = "model provider error: bad chat-completions response: ";
    // Used when the body parses but the first choice has no text.
    const std::string none = "model provider error: provider returned no choices/content";
    // The reply is the first choice's message content. Unknown fields are ignored, and an empty
    // string is a reply. No choices, null content or missing content give the 'no choices/content'
    // error even when a later choice has text. Content of the wrong type in any choice, a
    // duplicate field, a missing message or choices, a top-level array, an empty body or 200
    // nested arrays all fail the parse.
    const std::vector<Case> cases = {
        {R"({"x":[1,{"y":2}],"choices":[{"message":{"content":"ok","role":"a"},"z":null}]})", "ok",
         ""},
        {R"({"choices":[{"message":{"content":""}}]})", "", ""},
        {R"({"choices":[]})", std::nullopt, none},
        {R"({"choices":[{"message":{"content":null}},{"message":{"content":"later"}}]})",
         std::nullopt, none},
        {R"({"choices":[{"message":{}}]})", std::nullopt, none},
        {R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})", std::nullopt,
         bad + "invalid type: sequence, expected a string"},
        {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":7}}]})", std::nullopt,
         bad + "invalid type: an integer, expected a string"},
        {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", std::nullopt,
         bad + "duplicate field `content`"},
        {R"({"choices":[{}]})", std::nullopt, bad + "missing field `message`"},
        {R"({"object":"x"})", std::nullopt, bad + "missing field `choices`"},
        // The body is strict JSON: no byte-order mark, nothing after the value (a NUL included).
        {R"({"choices":[{"message":{"content":"a"}}]} x)", std::nullopt,
         bad + "trailing characters at line 1 column 43"},
        {std::string(R"({"choices":[{"message":{"content":"a"}}]})") + '\0' + "x", std::nullopt,
         bad + "trailing characters at line 1 column 42"},
        {"\xEF\xBB\xBF"
         R"({"choices":[{"message":{"content":"a"}}]})",
         std::nullopt, bad + "expected value at line 1 column 1"},
        {"", std::nullopt, bad + "EOF while parsing a value at line 1 column 0"},
        {"[1]", std::nullopt,
         bad + "invalid type: sequence, expected struct ChatCompletionResponse"},
        {R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}", std::nullopt,
         bad + "nesting too deep"},
    };
    auto p = provider(server_.base_url());
    for (const auto& c : cases) {
        server_.push(ScriptedResponse::json(200, c.body));
        auto result = chat(*p);
        if (c.reply) {
            ASSERT_TRUE(result.has_value()) << c.body << ": " << result.error().display();
            EXPECT_EQ(*result, *c.reply);
        } else {
            ASSERT_FALSE(result.has_value()) << c.body;
            EXPECT_TRUE(result.error().display().starts_with(c.error_prefix))
                << c.body << ": " << result.error().display();
            // Both kinds of failure carry a Provider-kind AppError.
            ASSERT_NE(result.error().app_error(), nullptr);
            EXPECT_EQ(result.error().app_error()->kind(), AppError::Kind::Provider);
        }
    }
    EXPECT_EQ(server_.request_count(), cases.size());  // never retried
}

TEST_F(OpenAiCompatTest, RetriesServerErrorsWithBackoff) {
    auto p = provider(server_.base_url());
    // Two 503s then success: waits of 400 and 1200 ms. Three more 503s use up the attempts, for 3
    // + 3 requests.
    server_.push(ScriptedResponse::json(503, "busy"));
    server_.push(ScriptedResponse::json(503, "busy"));
    server_.push(ScriptedResponse::openai_reply("done"));
    auto ok = chat(*p);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(*ok, "done");
    EXPECT_EQ(sleeps_->snapshot(),
              (std::vector<milliseconds>{milliseconds(400), milliseconds(1200)}));

    for (int i = 0; i < 3; ++i)
        server_.push(ScriptedResponse::json(503, "still busy"));
    auto failed = chat(*p);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(),
              "model provider error: provider unavailable after 3 attempts — provider returned 503 "
              "Service Unavailable: still busy");
    EXPECT_EQ(server_.request_count(), 6u);
}

TEST_F(OpenAiCompatTest, OtherStatusesFailAtOnceWithCutBodyAndNoKey) {
    auto p = provider(server_.base_url());
    // A server that echoes the key: the key is removed before the body is cut.
    std::string body = "bad key" + std::string(kKey) + std::string(400, 'x');
    server_.push(ScriptedResponse::json(401, body));
    auto failed = chat(*p);
    ASSERT_FALSE(failed.has_value());
    std::string text = failed.error().display();
    // The key is matched as stored, blanks included, so 'bad key' runs straight into '[redacted]';
    // the rest of the body is then cut and ends in '...'.
    EXPECT_TRUE(
        text.starts_with("model provider error: provider returned 401 Unauthorized: bad key"
                         "[redacted]xxx"))
        << text;
    EXPECT_TRUE(text.ends_with("x...")) << text;
    EXPECT_EQ(text.find("sk-test"), std::string::npos);
    EXPECT_EQ(server_.request_count(), 1u);

    // A short body is shown whole, with no '...'.
    server_.push(ScriptedResponse::json(404, "short"));
    EXPECT_EQ(chat(*p).error().display(),
              "model provider error: provider returned 404 Not Found: short");
}

TEST(RateLimitWait, FollowsRetryAfter) {
    struct Case {
        std::optional<std::string> header;
        std::int64_t seconds;
    };
    // A number of seconds is rounded up and held within 1 to 25: '0.2' gives 1, '+2.5' gives 3,
    // '25.0001' and '120' give 25, and '-3' and '0' give 1. Surrounding blanks and tabs,
    // exponents, 'inf' (25) and '-inf' or 'NaN' (1) are accepted. An absent or empty header, a
    // date, a control character, '+-1', 'nan(1)', hex or a trailing unit gives the default of 13.
    const std::vector<Case> cases = {
        {std::nullopt, 13}, {"0.2", 1},     {"120", 25},  {"Wed, 21 Oct 2015 07:28:00 GMT", 13},
        {"-3", 1},          {"0", 1},       {" 7 ", 7},   {"+2.5", 3},
        {"1e1", 10},        {"inf", 25},    {"-inf", 1},  {"NaN", 1},
        {"", 13},           {"2\x01", 13},  {"+-1", 13},  {"25.0001", 25},
        {"\t3\t", 3},       {"nan(1)", 13}, {"0x10", 13}, {"3 s", 13},
    };
    for (const auto& c : cases) {
        // An absent header is passed as a null pointer.
        const std::string* header = c.header ? &*c.header : nullptr;
        EXPECT_EQ(rate_limit_wait(header).count(), c.seconds) << (c.header ? *c.header : "(none)");
    }
}

TEST_F(OpenAiCompatTest, WaitsOutRateLimits) {
    auto p = provider(server_.base_url());
    ScriptedResponse limited = ScriptedResponse::json(429, "slow down");
    // The single wait follows Retry-After, 2 seconds, with no backoff delay added.
    limited.headers.emplace_back("Retry-After", "2");
    server_.push(limited);
    server_.push(ScriptedResponse::openai_reply("after wait"));
    auto ok = chat(*p);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(sleeps_->snapshot(), std::vector<milliseconds>{milliseconds(2000)});

    // The ninth 429 ends the call after eight waits, with the body cut to 200 bytes.
    sleeps_->waits.clear();
    // Without the header each wait is the 13 s default.
    for (int i = 0; i < 9; ++i)
        server_.push(ScriptedResponse::json(429, std::string(250, 'q')));
    auto failed = chat(*p);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(),
              "model provider error: rate limited (per-minute quota) after 8 waits: " +
                  std::string(200, 'q') + "...");
    EXPECT_EQ(sleeps_->snapshot(), std::vector<milliseconds>(8, milliseconds(13000)));

    // Waits do not count as attempts: the third 503 ends the call.
    sleeps_->waits.clear();
    // Only the 503s advance the backoff: the waits run 400, 13000, 1200, 13000, and the third 503
    // ends the call. Requests: 2 + 9 + 5 from the three calls.
    for (int status : {503, 429, 503, 429, 503})
        server_.push(ScriptedResponse::json(status, "s"));
    failed = chat(*p);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().display().starts_with(
        "model provider error: provider unavailable after 3 attempts — provider returned 503"));
    EXPECT_EQ(sleeps_->snapshot(),
              (std::vector<milliseconds>{milliseconds(400), milliseconds(13000), milliseconds(1200),
                                         milliseconds(13000)}));
    EXPECT_EQ(server_.request_count(), 2u + 9u + 5u);
}

TEST_F(OpenAiCompatTest, TransportFailures) {
    // Nobody listens: three attempts, then the give-up text.
    auto refused = provider("http://127.0.0.1:" + std::to_string(testing::closed_port()));
    auto failed = chat(*refused);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().display().starts_with(
        "model provider error: provider unavailable after 3 attempts — request failed: "))
        << failed.error().display();
    EXPECT_EQ(sleeps_->snapshot(),
              (std::vector<milliseconds>{milliseconds(400), milliseconds(1200)}));

    // An unusable URL and a key that cannot be a header value are not retried, and the key is
    // never quoted.
    for (auto [url, key] : {std::pair<std::string, std::string>{"http://exa mple/v1", "k"},
                            {server_.base_url(), "sk-evil\r\nX-Injected: 1"}}) {
        auto p = provider(url, key);
        auto result = chat(*p);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().display().starts_with("network error: "))
            << result.error().display();
        EXPECT_EQ(result.error().display().find("evil"), std::string::npos);
    }
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(sleeps_->snapshot().size(), 2u);

    // A cut connection before the reply is retried.
    ScriptedResponse cut;
    // The connection is dropped before any reply, so the second scripted reply answers the retry.
    cut.cut = ScriptedResponse::Cut::BeforeReply;
    server_.push(cut);
    server_.push(ScriptedResponse::openai_reply("second try"));
    auto p = provider(server_.base_url());
    auto ok = chat(*p);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(*ok, "second try");

    // A malformed status line is a failure while waiting for the status: retried.
    ScriptedResponse garbage;
    garbage.raw = "NOT HTTP AT ALL\r\n\r\n";
    // Three such replies use up all 3 attempts.
    for (int i = 0; i < 3; ++i)
        server_.push(garbage);
    auto bad = chat(*p);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().display().starts_with(
        "model provider error: provider unavailable after 3 attempts — request failed: "))
        << bad.error().display();
}

TEST_F(OpenAiCompatTest, BodyProblemsAreNotRetried) {
    auto p = provider(server_.base_url());
    // One byte over 8 MiB fails without a retry.
    server_.push(ScriptedResponse::json(200, std::string(8 * 1024 * 1024 + 1, ' ')));
    auto big = chat(*p);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().display(),
              "model provider error: bad chat-completions response: body larger than 8 MiB");

    ScriptedResponse half = ScriptedResponse::openai_reply("cut short");
    half.cut = ScriptedResponse::Cut::MidBody;
    server_.push(half);
    auto partial = chat(*p);
    ASSERT_FALSE(partial.has_value());
    EXPECT_TRUE(partial.error().display().starts_with(
        "model provider error: bad chat-completions response: "));

    // A failing status whose body cannot be read shows an empty body.
    ScriptedResponse unreadable = ScriptedResponse::json(400, "never whole");
    unreadable.cut = ScriptedResponse::Cut::MidBody;
    server_.push(unreadable);
    EXPECT_EQ(chat(*p).error().display(),
              "model provider error: provider returned 400 Bad Request: ");
    // One request each for the three bodies above: none was retried.
    EXPECT_EQ(server_.request_count(), 3u);

    // Just below the limit is read whole.
    std::string content(8 * 1024 * 1024 - 200, 'a');
    // The content is 200 bytes under 8 MiB, so the body still fits with its JSON wrapping.
    server_.push(ScriptedResponse::openai_reply(content));
    auto large = chat(*p);
    ASSERT_TRUE(large.has_value()) << large.error().display();
    EXPECT_EQ(large->size(), content.size());
}

TEST_F(OpenAiCompatTest, TimeLimitEndsAnAttempt) {
    ProviderOptions options = testing::recording_options(sleeps_);
    // Each attempt may take 300 ms in all, and recording_options keeps the waits recorded. The
    // held replies never come, so every attempt runs out of time and is retried as a transport
    // failure.
    options.http.total_timeout = milliseconds(300);
    auto p = provider(server_.base_url(), "k", options);
    ScriptedResponse slow = ScriptedResponse::openai_reply("late");
    slow.hold = true;
    for (int i = 0; i < 3; ++i)
        server_.push(slow);
    auto failed = chat(*p);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().display().starts_with(
        "model provider error: provider unavailable after 3 attempts — request failed: "))
        << failed.error().display();
    EXPECT_EQ(server_.request_count(), 3u);
}

// Races the chat call against a timer with the || operator; whichever finishes first wins and the
// other is cancelled. Index 0 means the chat finished first.
asio::awaitable<bool> chat_or_give_up(const ModelProvider* p, milliseconds after) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    auto call = p->chat({"s", "u", std::nullopt});
    auto give_up = timer.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(call) || std::move(give_up));
    co_return outcome.index() == 0;
}

TEST_F(OpenAiCompatTest, CancellingClosesTheConnection) {
    auto p = provider(server_.base_url());
    ScriptedResponse never;
    never.hold = true;
    server_.push(never);
    EXPECT_FALSE(testing::run(io_, chat_or_give_up(p.get(), milliseconds(100))));
    // Cancelling the chat must close its connection: the server sees exactly one close from the
    // client.
    EXPECT_TRUE(FakeModelServer::wait_until([&] { return server_.closed_by_client() == 1; }));
    // The client still works afterwards.
    server_.push(ScriptedResponse::openai_reply("fine"));
    EXPECT_EQ(chat(*p).value(), "fine");
}

}  // namespace
}  // namespace yelt::providers
