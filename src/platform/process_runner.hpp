#pragma once
// Starting programs: shell command lines that are waited for, and programs that run on their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace yelt::platform {

// What a finished command left; each stream is capped (the rest is read and dropped).
struct CommandOutput {
    std::optional<std::int32_t> exit_code;  // absent when a signal ended it
    std::string out;
    std::string err;
};

// Thread-safe; the calls block on the calling thread.
class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;

    // Runs the command line through the system shell with an empty standard input and waits for it
    // and for its output to end. Fails with the system's text when it cannot start, with
    // "timed out after N s" at the time limit and with "cancelled" when `stop` is requested; in
    // both cases everything the command started in its process group is killed.
    [[nodiscard]] virtual std::expected<CommandOutput, std::string> run_shell(
        std::string_view command, std::stop_token stop) = 0;

    // Starts a program (looked up on PATH when it has no slash) with these arguments, without
    // waiting for it. Fails with the system's text when it cannot be started.
    [[nodiscard]] virtual std::expected<void, std::string> start_program(
        std::string_view program, std::span<const std::string> args) = 0;
};

}  // namespace yelt::platform
