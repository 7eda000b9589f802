#include "brain/link_sends.hpp"

#include <utility>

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
    auto sent = co_await link::send_when_room(context.link, std::move(device_id), std::move(frame));
    co_return sent;
}

}  // namespace yelt::brain
