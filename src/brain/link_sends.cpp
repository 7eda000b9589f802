#include "brain/link_sends.hpp"

#include <utility>

#include "brain/phone_request.hpp"
#include "brain/running_task.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"

namespace yelt::brain {

asio::awaitable<std::expected<void, std::string>> send_task_step(TaskContext context,
                                                                 std::string device_id,
                                                                 std::string task_id,
                                                                 json::Value payload) {
    if (!context.link) co_return std::unexpected(link::not_connected_error(device_id));
    auto frame =
        link::new_wire_frame(context.link->own_device_id(), device_id, link::MsgKind::TaskStep,
                             std::move(task_id), std::move(payload));
    // A phone that has stopped reading must not hold a cancelled task: the send is raced against
    // the cancellation of the task it reports on.
    async::CancelToken cancel;
    if (context.current_task && frame.task_id)
        cancel = cancel_token_of(*context.current_task, *frame.task_id);
    auto sent = co_await send_unless_cancelled(context.link, std::move(device_id), std::move(frame),
                                               std::move(cancel));
    co_return sent;
}

}  // namespace yelt::brain
