#pragma once
// Tells every viewer the current list of schedules: the page through "schedules://changed", and
// each paired phone with a session through a "schedule.update" frame.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.hpp"
#include "link/link_state.hpp"
#include "platform/ui_dispatcher.hpp"
#include "store/scheduled_task.hpp"
#include "store/settings_store.hpp"

namespace yelt::scheduler {

inline constexpr std::string_view kSchedulesChangedEvent = "schedules://changed";

// The compact JSON array of the schedules in stored order ("[]" when empty): the reply of
// "list_schedules" and the page event's payload.
[[nodiscard]] std::string schedules_to_json(const std::vector<store::ScheduledTask>& schedules);

// {"schedules":[...]} as a value, so each schedule lists its keys in byte order.
[[nodiscard]] json::Value schedule_update_payload(
    const std::vector<store::ScheduledTask>& schedules);

// The device ids that a broadcast reaches: every paired device, in the paired list's order, that
// has a live session under its public key (the id that session announced), proven or not: the
// update needs no answer, so a session that is not yet shown as connected gets it too. Paired
// devices without a session, and sessions of keys that are not paired, are left out.
[[nodiscard]] std::vector<std::string> broadcast_addressees(const link::LinkState& link);

// Emits the list as it stands now to the page and queues one frame per paired phone with a session.
// Never fails and never waits: every error (no page, a phone gone meanwhile) is dropped. Saves
// nothing.
void broadcast_schedules(const std::shared_ptr<platform::UiDispatcher>& ui,
                         store::SettingsStore& store, link::LinkState& link);

}  // namespace yelt::scheduler
