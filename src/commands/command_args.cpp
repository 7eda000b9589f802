/*
 * Builds the texts returned when a command argument is missing or has the wrong type or range.
 */
#include "commands/command_args.hpp"

#include <fmt/format.h>

namespace yelt::commands {

// For command x and key y: "invalid args `y` for command `x`: command x missing required key y".
std::string missing_arg_error(std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                       key, command, command, key);
}

std::string invalid_arg_error(std::string_view command, std::string_view key,
                              std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

}  // namespace yelt::commands
