#include "brain/link_sends.hpp"

#if __has_include("link/link_state.hpp")
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"
#define YELT_HAVE_LINK_STATE 1
#endif

namespace yelt::brain {

std::expected<void, std::string> send_task_step(const TaskContext& context,
                                                std::string_view device_id,
                                                std::string_view task_id, json::Value payload) {
#ifdef YELT_HAVE_LINK_STATE
    if (!context.link) return std::unexpected(link::not_connected_error(device_id));
    auto frame =
        link::new_wire_frame(context.link->own_device_id(), device_id, link::MsgKind::TaskStep,
                             std::string(task_id), std::move(payload));
    return context.link->send_to_device(device_id, frame);
#else
    (void)context;
    (void)task_id;
    (void)payload;
    return std::unexpected("device " + std::string(device_id) + " is not connected");
#endif
}

}  // namespace yelt::brain
