#pragma once
// The long-lived task through which paired phones act on the PC: it starts tasks they ask for,
// cancels the running task, and starts a reception for every file they offer.

#include <filesystem>
#include <string>
#include <string_view>

#include "brain/begin_task.hpp"
#include "brain/task_context.hpp"
#include "brain/task_request.hpp"
#include "common/awaitable.hpp"
#include "common/json_value.hpp"
#include "link/file_receive.hpp"
#include "link/link_state.hpp"

namespace yelt::brain {

inline constexpr std::string_view kFileReceivedEvent = "file://received";
// The "code" of the "error" frame that answers a task request that could not start.
inline constexpr std::string_view kRefusalCode = "aborted";

// The start request of a "task.request" payload. Every member is read leniently: a missing one or
// one of the wrong JSON type takes its default ("" instruction, "desktop" target, no step budget,
// no autopilot). A step budget above the 32-bit range saturates. The origin is the sender.
[[nodiscard]] TaskRequest read_start_request(const json::Value& payload, std::string origin);

// The "file://received" payload: {"from", "name", "path"}, names with invalid UTF-8 replaced.
[[nodiscard]] std::string file_received_payload(std::string_view from,
                                                const std::filesystem::path& saved);

struct RouterOptions {
    AutoRouter route;  // how an "auto" task is routed; empty: the model decides
    link::ReceiveOptions receive;
};

// Takes the messages one at a time, in arrival order, each handled to its end (a task start
// included) before the next; file receptions run as tasks of their own, at most four per device.
// Any connected device may cancel the running task, whoever started it. Returns when the channel
// is closed. Files are saved in the received-files folder of `context.desktop`.
[[nodiscard]] asio::awaitable<void> route_device_message(TaskContext context,
                                                         link::RouterReceiver inbox,
                                                         RouterOptions options = {});

}  // namespace yelt::brain
