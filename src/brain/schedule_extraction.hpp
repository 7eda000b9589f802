#pragma once
// Turns a plain-language request into a schedule draft by asking the model whether, when and how
// often the user wants the task run. Never fails: a model that cannot be asked or understood gives
// the draft that says the request is no schedule.

#include <string>
#include <string_view>

#include "brain/schedule_draft.hpp"
#include "brain/task_context.hpp"
#include "common/awaitable.hpp"
#include "providers/provider_helpers.hpp"

namespace yelt::brain {

// The system text of the question: nine lines, no line feed at its end.
inline constexpr std::string_view kSchedulePrompt =
    "You extract scheduling details from a request for a cross-device assistant (a phone + a PC). "
    "Decide whether the user wants to SCHEDULE a task for a later time or on a recurring basis, as "
    "opposed to doing it right now. Reply with ONLY a JSON object, no prose:\n"
    "{\"is_schedule\":bool,\"task\":string,\"target\":\"phone\"|\"desktop\"|null,"
    "\"date\":\"YYYY-MM-DD\"|null,\"time\":\"HH:MM\"|null,\"in_minutes\":number|null,"
    "\"repeat\":\"once\"|\"hourly\"|\"daily\"|\"weekdays\"|\"weekly\"|null,"
    "\"autopilot\":bool|null}\n"
    "Rules:\n"
    "- is_schedule is TRUE only when the request specifies a future time, a date, or a recurrence "
    "(\"at 6pm\", \"tomorrow\", \"in 2 hours\", \"every morning\", \"each Monday\"). For an "
    "immediate request (\"open WhatsApp\", \"what's the weather\") is_schedule is FALSE.\n"
    "- Resolve relative dates (\"tomorrow\", \"next Monday\", \"tonight\") against NOW into an "
    "absolute date. Use 24-hour time. Use in_minutes for \"in N minutes/hours\" style and leave "
    "date/time null.\n"
    "- If a recurrence is given with no explicit first date, set repeat and time and leave date "
    "null.\n"
    "- task must be natural and self-contained with the timing words removed (\"send the sales "
    "report to my phone\", not \"every day at 6pm send\u2026\").\n"
    "- target is phone for mobile/app/messaging/alarm actions, desktop for PC/file actions, else "
    "null.\n"
    "- Output JSON only.";

// "NOW: {now}\n\nRequest: {request}".
[[nodiscard]] std::string schedule_user_text(std::string_view now, std::string_view request);

// Reads the draft from a model reply: the balanced object from the reply's first "{" (no other
// object is tried), strict JSON else JSON5; a blank task becomes the request. The fallback draft
// when there is no such object or it does not read.
[[nodiscard]] ScheduleDraft draft_from_reply(std::string_view reply, std::string_view request);

// Asks the model of the current settings (`options` are the product's unless a test shortens
// them). A provider that cannot be built gives the fallback draft silently; a failed call logs
// WARN "schedule parse failed" and gives it too. No lock is held during the model call.
[[nodiscard]] asio::awaitable<ScheduleDraft> extract_schedule(
    TaskContext context, std::string request, std::string now,
    providers::ProviderOptions options = {});

}  // namespace yelt::brain
