#include "scheduler/schedule_broadcast.hpp"

#include <optional>
#include <utility>

#include "link/wire_frame.hpp"

namespace yelt::scheduler {

std::string schedules_to_json(const std::vector<store::ScheduledTask>& schedules) {
    std::string out = "[";
    for (std::size_t i = 0; i < schedules.size(); ++i) {
        if (i > 0) out += ',';
        store::scheduled_task_to_json(schedules[i], out);
    }
    out += ']';
    return out;
}

json::Value schedule_update_payload(const std::vector<store::ScheduledTask>& schedules) {
    json::Array list;
    list.reserve(schedules.size());
    for (const auto& task : schedules)
        list.push_back(store::scheduled_task_to_value(task));
    return json::Value(json::Object{{"schedules", json::Value(std::move(list))}});
}

std::vector<std::string> broadcast_addressees(const link::LinkState& link) {
    // A schedule update needs no answer: a session that has not proven its key yet gets it too
    // (it cannot read it unless it is the phone), so that a phone that waits to be spoken to
    // keeps up. Every session is of a paired key.
    return link.session_devices();
}

void broadcast_schedules(const std::shared_ptr<platform::UiDispatcher>& ui,
                         store::SettingsStore& store, link::LinkState& link) {
    const auto schedules = store::list_scheduled(store);
    if (ui) (void)ui->emit_page_event(kSchedulesChangedEvent, schedules_to_json(schedules));
    const json::Value payload = schedule_update_payload(schedules);
    const std::string own_id = store::store_device_id(store);
    for (const auto& device_id : broadcast_addressees(link)) {
        auto frame = link::new_wire_frame(own_id, device_id, link::MsgKind::ScheduleUpdate,
                                          std::nullopt, payload);
        (void)link.send_to_device(device_id, frame);
    }
}

}  // namespace yelt::scheduler
