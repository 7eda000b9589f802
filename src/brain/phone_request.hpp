#pragma once
// The task's waits on a phone: a reply raced against the task's cancellation and a time limit, and
// a whole request (register for the reply, send, wait) raced the same way.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/awaitable.hpp"
#include "common/cancel_token.hpp"
#include "common/oneshot.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"

namespace yelt::brain {

inline constexpr std::string_view kCancelledByUser = "aborted: cancelled by user";
inline constexpr std::string_view kLinkClosedWhileWaiting = "link closed while waiting for reply";
// "timed out waiting for {} from {}" with the reply kind's wire text and the device id.
[[nodiscard]] std::string timed_out_waiting(link::MsgKind reply_kind, std::string_view device_id);

// How a wait for a reply ended without one.
enum class ReplyMiss : std::uint8_t {
    Closed,     // the waiter was dropped (replaced, cancelled, or the link went away)
    TimedOut,   // the time limit passed
    Cancelled,  // the task was cancelled: "aborted: cancelled by user"
};

// Waits at most `limit` for the reply, raced against `cancel` (a reply and a cancellation ready
// together win half the time each). A token cancelled beforehand wins without waiting.
[[nodiscard]] asio::awaitable<std::expected<link::WireFrame, ReplyMiss>> await_unless_cancelled(
    async::CancelToken cancel, async::OneshotReceiver<link::WireFrame> reply,
    std::chrono::steady_clock::duration limit);

// The proven session of `device_id` that a request goes through, or the text that ends the request
// at once: a device without one (no session, or one that has not proven its key) can answer
// nothing, so nothing waits for it. "device {} is not connected".
[[nodiscard]] std::expected<link::SessionRef, std::string> request_session(
    const link::LinkState& link, std::string_view device_id);

// send_when_room raced against `cancel`: a frame that must arrive, to a phone that may have stopped
// reading; one that needs no answer goes to whatever session the device has. Failures: the send's
// own text, "aborted: cancelled by user".
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> send_unless_cancelled(
    std::shared_ptr<link::LinkState> link, std::string device_id, link::WireFrame frame,
    async::CancelToken cancel);
// The same for a frame of a request, on the session its answer is awaited from only.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> send_unless_cancelled(
    std::shared_ptr<link::LinkState> link, link::SessionRef session, link::WireFrame frame,
    async::CancelToken cancel);

// Sends `frame` to `device_id`'s proven session and waits for its answer of `reply_kind` under the
// frame's correlation (its task id, else its id), at most `limit` from the moment the frame was
// queued, raced against `cancel`. When that session ends (the phone went, or a reconnect replaced
// it) the wait ends at once. Failures: "device {} is not connected" and the send's own text, "link
// closed while waiting for reply", "timed out waiting for {} from {}", "aborted: cancelled by
// user". No waiter is left behind when it ends without the reply.
[[nodiscard]] asio::awaitable<std::expected<link::WireFrame, std::string>>
await_phone_reply_unless_cancelled(std::shared_ptr<link::LinkState> link, std::string device_id,
                                   link::WireFrame frame, link::MsgKind reply_kind,
                                   std::chrono::steady_clock::duration limit,
                                   async::CancelToken cancel);

}  // namespace yelt::brain
