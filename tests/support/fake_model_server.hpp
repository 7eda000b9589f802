#pragma once
// A scriptable model server on 127.0.0.1 (port 0) for tests: it answers each request with the next
// scripted response (or a handler's), speaks just enough HTTP/1.1, and records every request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yelt::test_support {

struct RecordedRequest {
    std::string method;
    std::string target;  // the path and query, e.g. "/api/chat"
    // In arrival order, names as the client wrote them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (ASCII case-insensitive), or nullptr.
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

struct ScriptedResponse {
    enum class Cut {
        None,
        BeforeReply,  // close the connection instead of answering
        MidBody,  // send the headers (with the full Content-Length) and half the body, then close
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
    std::string body;
    // Waited before anything is written.
    std::chrono::milliseconds delay{0};
    Cut cut = Cut::None;
    // Never answer; the connection stays open until the client closes it.
    bool hold = false;
    // Written as it is instead of a formatted response (malformed replies).
    std::optional<std::string> raw;

    // A reply with Content-Type application/json.
    [[nodiscard]] static ScriptedResponse json(int status, std::string body);
    // A successful chat-completions reply whose first choice has this content.
    [[nodiscard]] static ScriptedResponse openai_reply(std::string_view content);
    // A successful Ollama chat reply with this content.
    [[nodiscard]] static ScriptedResponse ollama_reply(std::string_view content);
};

class FakeModelServer {
  public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    // Listens at once, on its own thread.
    FakeModelServer();
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:<port>".
    [[nodiscard]] std::string base_url() const;

    // Queues the answer to a coming request, in order.
    void push(ScriptedResponse response);
    // Answers requests when the queue is empty (without one: 500 "no scripted response").
    void set_handler(Handler handler);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t request_count() const;
    // Connections that the client closed (or reset) while the server was reading or holding.
    [[nodiscard]] std::size_t closed_by_client() const;

    // Polls `condition` until it holds or the deadline passes; returns its last value.
    [[nodiscard]] static bool wait_until(
        const std::function<bool()>& condition,
        std::chrono::milliseconds deadline = std::chrono::seconds(10));

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace yelt::test_support
