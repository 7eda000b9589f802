/*
 * Decides a new task's target in stages. If the multi-device flag is off, the answer is Single. If
 * no non-desktop device is connected, it is Desktop. Next, devices named in the instruction
 * decide: one name gives Device, several give Ask. Otherwise the model is asked through
 * route_to_device. A desktop answer gives Desktop; any other answer gives the lone candidate or an
 * Ask list. task_target_to_json writes the result in the compact tagged form.
 */
#include "commands/resolve_task_target.hpp"

#include <span>
#include <utility>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "link/link_state.hpp"
#include "store/settings_store.hpp"

namespace yelt::commands {

namespace {

inline constexpr std::string_view kDesktopType = "desktop";

TaskTarget plain_target(TaskTarget::Kind kind) {
    TaskTarget target;
    target.kind = kind;
    return target;
}

TaskTarget device_target(const brain::DeviceChoice& choice) {
    return TaskTarget{
        .kind = TaskTarget::Kind::Device, .device_id = choice.device_id, .name = choice.name};
}

TaskTarget ask_target(std::vector<brain::DeviceChoice> devices) {
    return TaskTarget{.kind = TaskTarget::Kind::Ask, .devices = std::move(devices)};
}

std::string_view kind_name(TaskTarget::Kind kind) {
    switch (kind) {
        case TaskTarget::Kind::Single:
            return "single";
        case TaskTarget::Kind::Desktop:
            return "desktop";
        case TaskTarget::Kind::Device:
            return "device";
        case TaskTarget::Kind::Ask:
            return "ask";
    }
    // Reached only if kind holds a value outside the four enumerators. It then serialises as
    // "single".
    return "single";
}

}  // namespace

std::string task_target_to_json(const TaskTarget& target) {
    json::Writer out;
    out.begin_object();
    out.key("kind");
    out.string(kind_name(target.kind));
    if (target.kind == TaskTarget::Kind::Device) {
        out.key("device_id");
        out.string(target.device_id);
        out.key("name");
        out.string(target.name);
    } else if (target.kind == TaskTarget::Kind::Ask) {
        out.key("devices");
        out.begin_array();
        for (const auto& device : target.devices) {
            out.begin_object();
            out.key("device_id");
            out.string(device.device_id);
            out.key("name");
            out.string(device.name);
            out.key("device_type");
            out.string(device.device_type);
            out.end_object();
        }
        out.end_array();
    }
    out.end_object();
    return out.take();
}

asio::awaitable<TaskTarget> resolve_task_target(brain::TaskContext context, std::string instruction,
                                                providers::ProviderOptions options) {
    bool multi_device = false;
    {
        // The inner block releases the settings lock before anything is awaited.
        auto data = store::lock_store(*context.store);
        multi_device = data->provider.multi_device;
    }
    if (!multi_device) co_return plain_target(TaskTarget::Kind::Single);

    std::vector<brain::DeviceChoice> candidates = context.link->connected_devices();
    // Entries whose device_type is exactly "desktop" are dropped, so a connected desktop is never
    // offered as a device.
    std::erase_if(candidates, [](const auto& c) { return c.device_type == kDesktopType; });
    if (candidates.empty()) co_return plain_target(TaskTarget::Kind::Desktop);

    const std::string lowered = text::to_lower(instruction);
    std::vector<brain::DeviceChoice> named;
    std::span<const brain::DeviceChoice> rest(candidates);
    while (const brain::DeviceChoice* hit = brain::find_device_by_name(rest, lowered))
        named.push_back(*hit);
    // A name match decides without asking the model.
    if (named.size() == 1) co_return device_target(named.front());
    if (named.size() > 1) co_return ask_target(std::move(named));

    // A true answer means this PC. The instruction and options are moved here and not used after.
    const bool desktop =
        co_await brain::route_to_device(context, std::move(instruction), std::move(options));
    if (desktop) co_return plain_target(TaskTarget::Kind::Desktop);
    // With one phone connected and a non-desktop answer, the result is that phone; with two or
    // more, the user is asked.
    if (candidates.size() == 1) co_return device_target(candidates.front());
    co_return ask_target(std::move(candidates));
}

}  // namespace yelt::commands
