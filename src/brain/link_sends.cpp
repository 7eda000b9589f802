#include "brain/link_sends.hpp"

#include "link/link_state.hpp"
#include "link/wire_frame.hpp"

namespace yelt::brain {

std::expected<void, std::string> send_task_step(const TaskContext& context,
                                                std::string_view device_id,
                                                std::string_view task_id, json::Value payload) {
    if (!context.link) return std::unexpected(link::not_connected_error(device_id));
    auto frame =
        link::new_wire_frame(context.link->own_device_id(), device_id, link::MsgKind::TaskStep,
                             std::string(task_id), std::move(payload));
    return context.link->send_to_device(device_id, frame);
}

}  // namespace yelt::brain
