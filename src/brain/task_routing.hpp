#pragma once
// Where a task without a fixed target runs: the model's phone-or-desktop decision for a request,
// and the connected devices that a request names.

#include <span>
#include <string>
#include <string_view>

#include "brain/begin_task.hpp"
#include "brain/task_context.hpp"
#include "common/awaitable.hpp"
#include "link/roster.hpp"
#include "providers/provider_helpers.hpp"

namespace yelt::brain {

// One connected device that a task could run on; never one whose type is "desktop".
using DeviceChoice = link::RosterCandidate;

// The system text of the routing question: one line, no line feed at its end.
inline constexpr std::string_view kRoutingPrompt =
    "You route a user's request to the right device. The user has a phone and this PC linked. "
    "Reply with EXACTLY one word \u2014 \"phone\" for anything about the phone or a mobile app "
    "(messaging like WhatsApp/SMS, calls, alarms, camera, contacts, mobile apps, phone settings), "
    "or \"desktop\" for anything about this PC (files, folders, desktop programs, a screenshot of "
    "the PC).";

// "Request: {request}\nOne word — phone or desktop:".
[[nodiscard]] std::string routing_user_text(std::string_view request);

// Asks the model whether `request` (as the caller has it, untrimmed) is about this PC (true) or
// the phone (false). No connected device at all: true without asking. It never fails: a provider
// that cannot be built or a failed chat both mean the phone, and nothing is logged here. Uses the
// settings store and the link state of `context`; holds no lock during the model call.
// `options` are the product's unless a test shortens them.
[[nodiscard]] asio::awaitable<bool> route_to_device(TaskContext context, std::string request,
                                                    providers::ProviderOptions options = {});

// Task start's routing of an "auto" task: route_to_device with the product's options.
[[nodiscard]] AutoRouter model_auto_router();

// Walks `rest` from its front and returns the first candidate that `request_lower` (the request
// already lower-cased by the caller) names, leaving `rest` just after it; nullptr (and `rest`
// empty) when none does. Calling it again until nullptr yields every match in list order.
// A candidate is named by its trimmed, lower-cased name of at least 2 bytes, or by its device
// type exactly as stored; an empty type names nothing (it would occur in every request).
[[nodiscard]] const DeviceChoice* find_device_by_name(std::span<const DeviceChoice>& rest,
                                                      std::string_view request_lower);

}  // namespace yelt::brain
