/*
 * Sends frames to a phone over the device link and waits for its replies, each wait raced against
 * a task's cancellation and a time limit. send_on queues a frame at once while the device's queue
 * has room and otherwise waits for room unless cancelled; await_unless_cancelled maps how a reply
 * wait ended onto ReplyMiss. await_phone_reply_unless_cancelled joins them in a fixed order: check
 * cancellation, find a proven session, register the reply waiter, send, then wait and turn each
 * miss into its error text.
 */
#include "brain/phone_request.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/limited_wait.hpp"

namespace yelt::brain {

std::string timed_out_waiting(link::MsgKind reply_kind, std::string_view device_id) {
    return fmt::format("timed out waiting for {} from {}", link::kind_name(reply_kind), device_id);
}

asio::awaitable<std::expected<link::WireFrame, ReplyMiss>> await_unless_cancelled(
    async::CancelToken cancel, async::OneshotReceiver<link::WireFrame> reply,
    std::chrono::steady_clock::duration limit) {
    // Two layers: the outer result fails when the cancel or the limit ended the wait, the inner
    // one is empty when the reply channel closed without a frame.
    auto receive = std::move(reply).receive();
    auto outcome = co_await async::with_limit(std::move(receive), limit, std::move(cancel));
    if (!outcome) {
        co_return std::unexpected(outcome.error() == async::WaitEnd::Cancelled
                                      ? ReplyMiss::Cancelled
                                      : ReplyMiss::TimedOut);
    }
    if (!*outcome) co_return std::unexpected(ReplyMiss::Closed);
    co_return std::move(**outcome);
}

// Only a proven session counts; any other state fails with the link's not-connected text for that
// device.
std::expected<link::SessionRef, std::string> request_session(const link::LinkState& link,
                                                            std::string_view device_id) {
    auto session = link.proven_session(device_id);
    if (!session) return std::unexpected(link::not_connected_error(device_id));
    return std::move(*session);
}

namespace {

// On the device's session of `serial` only, or on any session of the device (0).
asio::awaitable<std::expected<void, std::string>> send_on(std::shared_ptr<link::LinkState> link,
                                                          std::string device_id,
                                                          std::uint64_t serial,
                                                          link::WireFrame frame,
                                                          async::CancelToken cancel) {
    // Serialised once, so the immediate queue and the wait for room send the same text.
    std::string text = link::wire_frame_to_json(frame);
    // While the phone's queue has room the frame is queued at once; only a full queue costs a
    // wait raced against the cancellation.
    if (!cancel.is_cancelled()) {
        // An error ends the send; an empty inner value means the frame is already queued, while a
        // present one means the queue was full and the send goes on to wait for room. A task
        // already cancelled skips this attempt and goes straight to the raced wait.
        auto queued = link->queue_unless_full(device_id, text, serial);
        if (!queued) co_return std::unexpected(std::move(queued).error());
        if (!queued->has_value()) co_return std::expected<void, std::string>();
    }
    auto send = link::send_text_when_room(std::move(link), std::move(device_id), std::move(text),
                                          serial);
    auto sent = co_await async::unless_cancelled(std::move(send), std::move(cancel));
    // Cancellation while waiting for room gives the cancelled-by-user text; the link's own errors
    // pass through in `sent`.
    if (!sent) co_return std::unexpected(std::string(kCancelledByUser));
    co_return std::move(*sent);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> send_unless_cancelled(
    std::shared_ptr<link::LinkState> link, std::string device_id, link::WireFrame frame,
    async::CancelToken cancel) {
    return send_on(std::move(link), std::move(device_id), 0, std::move(frame), std::move(cancel));
}

asio::awaitable<std::expected<void, std::string>> send_unless_cancelled(
    std::shared_ptr<link::LinkState> link, link::SessionRef session, link::WireFrame frame,
    async::CancelToken cancel) {
    // The session's serial pins the frame to that session, so another session of the same device
    // does not receive it.
    return send_on(std::move(link), std::move(session.device.device_id), session.serial,
                   std::move(frame), std::move(cancel));
}

asio::awaitable<std::expected<link::WireFrame, std::string>> await_phone_reply_unless_cancelled(
    std::shared_ptr<link::LinkState> link, std::string device_id, link::WireFrame frame,
    link::MsgKind reply_kind, std::chrono::steady_clock::duration limit,
    async::CancelToken cancel) {
    // An already-cancelled task sends nothing and registers no waiter.
    if (cancel.is_cancelled()) co_return std::unexpected(std::string(kCancelledByUser));

    auto session = request_session(*link, device_id);
    if (!session) co_return std::unexpected(std::move(session).error());
    // Replies are matched by the task id when the frame carries one, otherwise by the frame's own
    // id.
    const std::string correlation = frame.task_id ? *frame.task_id : frame.id;
    // Registered before the send, so a phone that answers at once still finds its waiter.
    link::ReplyWaiter waiter(link, reply_kind, correlation, *session);
    auto sent = co_await send_unless_cancelled(link, *session, std::move(frame), cancel);
    if (!sent) co_return std::unexpected(std::move(sent).error());

    // Whatever the end, the waiter goes with this frame; a late reply is then reported as
    // unexpected.
    auto outcome = co_await await_unless_cancelled(std::move(cancel), waiter.take_reply(), limit);
    if (outcome) co_return std::move(*outcome);
    // Closed and TimedOut get their own texts; Cancelled breaks out to the cancelled-by-user text
    // after the switch.
    switch (outcome.error()) {
        case ReplyMiss::Closed:
            co_return std::unexpected(std::string(kLinkClosedWhileWaiting));
        case ReplyMiss::TimedOut:
            co_return std::unexpected(timed_out_waiting(reply_kind, device_id));
        case ReplyMiss::Cancelled:
            break;
    }
    co_return std::unexpected(std::string(kCancelledByUser));
}

}  // namespace yelt::brain
