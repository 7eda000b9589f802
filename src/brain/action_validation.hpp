#pragma once
// The checks an action must pass beyond its JSON form (a tap needs a target, a wait is short,
// texts and paths are not empty), with the texts the model is shown.

#include <expected>
#include <string>

#include "desktop_io/action.hpp"

namespace yelt::brain {

[[nodiscard]] std::expected<void, std::string> validate_action(const desktop_io::Action& action);

}  // namespace yelt::brain
