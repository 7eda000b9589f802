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

asio::awaitable<std::expected<link::WireFrame, std::string>> await_phone_reply_unless_cancelled(
    std::shared_ptr<link::LinkState> link, std::string device_id, link::WireFrame frame,
    link::MsgKind reply_kind, std::chrono::steady_clock::duration limit,
    async::CancelToken cancel) {
    if (cancel.is_cancelled()) co_return std::unexpected(std::string(kCancelledByUser));

    // Registering and sending never wait, so the race with the token only matters for the wait.
    const std::string correlation = frame.task_id ? *frame.task_id : frame.id;
    auto reply = link->register_waiter(reply_kind, correlation, device_id);
    auto sent = link->send_to_device(device_id, frame);
    if (!sent) {
        link->cancel_waiter(reply_kind, correlation);
        co_return std::unexpected(std::move(sent).error());
    }

    auto outcome = co_await await_unless_cancelled(std::move(cancel), std::move(reply), limit);
    if (outcome) co_return std::move(*outcome);
    switch (outcome.error()) {
        case ReplyMiss::Closed:
            // Someone else's waiter may hold the key now: leave it.
            co_return std::unexpected(std::string(kLinkClosedWhileWaiting));
        case ReplyMiss::TimedOut:
            link->cancel_waiter(reply_kind, correlation);
            co_return std::unexpected(timed_out_waiting(reply_kind, device_id));
        case ReplyMiss::Cancelled:
            // Nobody waits any more; a late reply is then reported as unexpected.
            link->cancel_waiter(reply_kind, correlation);
            co_return std::unexpected(std::string(kCancelledByUser));
    }
    co_return std::unexpected(std::string(kCancelledByUser));
}

}  // namespace yelt::brain
