#pragma once
// A relay for tests: a WebSocket server on 127.0.0.1 (port 0) that joins the clients asking for
// the same room ("?room=..." in the request target). It sends {"state":"up"} to every member once
// a room has two, {"state":"down"} to those left when one leaves, and forwards each data message
// to the other members as a binary message. Like a real relay it passes back-pressure on: while a
// member has more than 256 KiB waiting for it, nothing more is read from the others of its room.
// Tests can drop connections, refuse them, and speak to a room themselves.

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
    // How many data messages clients sent, kept or not.
    [[nodiscard]] std::size_t received_count() const;
    // Whether received() keeps what arrives from now on (a test that sends much only counts).
    void keep_received(bool keep);

    // While refusing, new TCP connections are closed before their upgrade.
    void set_refusing(bool refusing);
    // While paused, nothing more is read from any client (a message being read is finished).
    void pause_reading(bool paused);
    // Ends every open connection.
    void drop_all(Drop how);
    // Sends a message to every member of the room.
    void send_to_room(const std::string& room, std::string data, bool text);
    // Sends `count` binary messages of `message_bytes` to every member of the room, each once the
    // room's members have taken the ones before (the back-pressure above); stops early when the
    // room is empty. Returns at once.
    void flood(const std::string& room, std::size_t message_bytes, std::size_t count);
    // How many messages of the floods went out so far.
    [[nodiscard]] std::size_t flooded() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace yelt::test_support
