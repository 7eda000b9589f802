#pragma once
// One live device session as the link state's session table holds it: who the device is and the
// queue of frame texts that the session's writer seals and sends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/awaitable.hpp"
#include "common/byte_bounded_channel.hpp"
#include "common/cancel_token.hpp"

namespace yelt::link {

// The compact JSON texts of frames for one device, in the order they are to be sent, weighed by
// their length.
using SessionSender = async::ByteBoundedSender<std::string>;
using SessionReceiver = async::ByteBoundedReceiver<std::string>;

// While more than this many bytes of frame text wait in a session's queue, a frame that must
// arrive waits before it is queued; it goes on once the session's writer has taken the queue down
// to half. A slow phone then holds a fixed amount of the PC's memory, whatever is being sent to
// it, and a small frame never waits behind more than this.
inline constexpr std::size_t kSessionQueueBound = 4u * 1024 * 1024;

// A new session's queue.
[[nodiscard]] inline std::pair<SessionSender, SessionReceiver> make_session_queue() {
    return async::make_byte_bounded<std::string>(
        async::ByteBound{kSessionQueueBound, kSessionQueueBound / 2},
        [](const std::string& text) { return text.size(); });
}

// A device as its session knows it: the id settled by its handshake and its static public key.
struct DeviceIdentity {
    std::string device_id;
    std::string pubkey_b64;

    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// Asks a live session's phone for a sign of life below the frames: a WebSocket ping. A new
// connection of the same key that has proved nothing takes the session's place only when this
// finds the session dead (a half-open socket).
class SessionProbe {
  public:
    virtual ~SessionProbe() = default;
    // True when the phone answered within `limit`; false also when the session has ended.
    [[nodiscard]] virtual asio::awaitable<bool> answers_within(std::chrono::milliseconds limit) = 0;
};

// Cancelled when the session's entry leaves the link state, however it leaves (its connection
// ended, a reconnect or a proof replaced it, the device was unpaired): a request that went through
// the session ends with it instead of waiting out its time limit. Moving hands the duty on.
class SessionEnd {
  public:
    SessionEnd() = default;
    SessionEnd(SessionEnd&& other) noexcept
        : token_(other.token_), armed_(std::exchange(other.armed_, false)) {}
    SessionEnd& operator=(SessionEnd&& other) noexcept {
        if (this != &other) {
            fire();
            token_ = other.token_;
            armed_ = std::exchange(other.armed_, false);
        }
        return *this;
    }
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;
    ~SessionEnd() { fire(); }

    [[nodiscard]] const async::CancelToken& token() const { return token_; }

  private:
    void fire() {
        if (std::exchange(armed_, false)) token_.cancel();
    }

    async::CancelToken token_;
    bool armed_ = true;
};

// A proven session as a request to its phone holds it: the request goes out on this session only,
// and fails as soon as `ended` is cancelled.
struct SessionRef {
    DeviceIdentity device;
    std::uint64_t serial = 0;
    async::CancelToken ended;
};

// No device type here: readers take it from the paired device with the same public key.
struct DeviceConnection {
    std::string device_id;   // equal to its key in the session table
    std::string name;        // as announced in the handshake
    std::string pubkey_b64;  // exactly as it arrived in the handshake
    SessionSender outgoing;  // dropping the last sender ends the session's writer
    std::uint64_t connection_serial = 0;
    // Empty for a session without a socket of its own; such a session counts as answering.
    std::shared_ptr<SessionProbe> probe;
    // Whether a frame of this connection has opened under its keys: only then has it shown that it
    // holds the device's secret, and only then is it shown as connected. An unproven session is
    // served (a phone may wait to be spoken to) but yields to the first connection that proves
    // itself.
    bool proven = true;
    SessionEnd end;

    [[nodiscard]] DeviceIdentity identity() const { return {device_id, pubkey_b64}; }
    [[nodiscard]] SessionRef ref() const { return {identity(), connection_serial, end.token()}; }
};

}  // namespace yelt::link
