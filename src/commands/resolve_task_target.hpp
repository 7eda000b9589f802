#pragma once
// Where the page should start a new task: on its own default target, on this PC, on one connected
// device, or on a device the user picks from a list.

#include <string>
#include <vector>

#include "brain/task_context.hpp"
#include "brain/task_routing.hpp"
#include "common/awaitable.hpp"
#include "providers/provider_helpers.hpp"

namespace yelt::commands {

struct TaskTarget {
    enum class Kind {
        Single,   // multi-device routing is off: the page uses its own default target
        Desktop,  // this PC
        Device,   // the connected device `device_id` named `name`
        Ask,      // the user picks one of `devices`
    };

    Kind kind = Kind::Single;
    std::string device_id;
    std::string name;
    std::vector<brain::DeviceChoice> devices;

    friend bool operator==(const TaskTarget&, const TaskTarget&) = default;
};

// Compact, tagged by "kind": {"kind":"single"}, {"kind":"desktop"},
// {"kind":"device","device_id":..,"name":..}, {"kind":"ask","devices":[{"device_id":..,
// "name":..,"device_type":..},..]}.
[[nodiscard]] std::string task_target_to_json(const TaskTarget& target);

// Never fails: a model that cannot be asked counts as the answer "phone". Holds the settings lock
// only to read one flag and no lock while it awaits the model. `options` are the product's unless
// a test shortens them.
[[nodiscard]] asio::awaitable<TaskTarget> resolve_task_target(
    brain::TaskContext context, std::string instruction, providers::ProviderOptions options = {});

}  // namespace yelt::commands
