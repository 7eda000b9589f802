#pragma once
// Carries out one action on this PC and reports what came of it.

#include <expected>
#include <stop_token>
#include <string>

#include "desktop_io/action.hpp"
#include "desktop_io/action_outcome.hpp"
#include "desktop_io/desktop_observer.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/opener.hpp"
#include "platform/process_runner.hpp"

namespace yelt::desktop_io {

inline constexpr std::int32_t kMaxScrollNotches = 100;
inline constexpr std::uint64_t kMaxWaitMs = 10'000;
inline constexpr std::size_t kShellOutputChars = 400;

// The parts of the desktop an action may touch.
struct DesktopPorts {
    DesktopObserver& observer;
    platform::InputDevice& input;
    platform::ProcessRunner& processes;
    platform::Clipboard& clipboard;
    platform::Opener& opener;
};

// Does what the action says, once, and blocks until it is done (a started program is not waited
// for; a shell command is, until it ends, its time limit passes or `stop` is requested). Fails with
// the text the model will see. Keeps no state between calls.
[[nodiscard]] std::expected<ActionOutcome, std::string> execute_desktop_action(
    const DesktopPorts& ports, const Action& action, std::stop_token stop = {});

}  // namespace yelt::desktop_io
