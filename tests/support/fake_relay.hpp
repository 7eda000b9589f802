#pragma once
// A relay for tests: a WebSocket server on 127.0.0.1 (port 0) that joins the clients asking for
// the same room ("?room=..." in the request target). It sends {"state":"up"} to every member once
// a room has two, {"state":"down"} to those left when one leaves, and forwards each data message
// to the other members as a binary message. Tests can drop connections, refuse them, and speak to
// a room themselves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace yelt::test_support {

class FakeRelay {
  public:
    enum class Drop : std::uint8_t {
        Close,  // a WebSocket close message
        Eof,    // the TCP connection ends
        Reset,  // the TCP connection is reset
    };

    struct Message {
        std::string room;
        bool text = false;
        std::string data;
    };

    // Listens at once, on its own thread.
    FakeRelay();
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "ws://127.0.0.1:<port>".
    [[nodiscard]] std::string url() const;

    // The request target of every upgrade, in order.
    [[nodiscard]] std::vector<std::string> targets() const;
    [[nodiscard]] std::size_t upgrades() const;
    [[nodiscard]] std::size_t open_connections() const;
    // Every data message a client sent, in arrival order.
    [[nodiscard]] std::vector<Message> received() const;

    // While refusing, new TCP connections are closed before their upgrade.
    void set_refusing(bool refusing);
    // Ends every open connection.
    void drop_all(Drop how);
    // Sends a message to every member of the room.
    void send_to_room(const std::string& room, std::string data, bool text);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace yelt::test_support
