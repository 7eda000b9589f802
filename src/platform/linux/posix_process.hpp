#pragma once
// Starting child processes with posix_spawn: nothing inherited but the environment, the working
// directory and the descriptors asked for; output read concurrently from both streams; a time limit
// and cancellation that kill what the child started.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_runner.hpp"

namespace yelt::platform_linux {

inline constexpr std::size_t kOutputCap = 1024 * 1024;
inline constexpr std::chrono::seconds kShellLimit{300};
// How long output is still read after the program has ended, while something it started in the
// background keeps its pipes open.
inline constexpr std::chrono::milliseconds kLeftOutputGrace{200};

struct ProgramRun {
    std::vector<std::string> argv;     // argv[0] is looked up on PATH when it has no slash
    std::optional<std::string> input;  // written to a pipe on standard input; else /dev/null
    bool capture_output = true;        // else standard output and error go to /dev/null
    // With capture_output false: standard error still goes to a pipe, read until the program
    // ends and not after (a helper it leaves behind may hold the pipe), for its failure text.
    bool capture_error = false;
    bool kill_group = true;  // at the limit or on cancel kill the whole process group
    std::chrono::seconds limit = kShellLimit;
    std::size_t output_cap = kOutputCap;  // per stream; the rest is read and dropped
};

// Starts the program in a process group of its own and waits for it to end and for its captured
// output to close, or for kLeftOutputGrace after it ended when a program it left running in the
// background keeps the output open (that program is left running, its further output dropped).
// At the time limit or on cancellation while the program runs, kills it (and its group) and fails
// with "timed out after N s" or "cancelled"; other failures give the system's text. When the
// program stops reading its input, it fails with what the program wrote on its standard error
// (when captured and not empty; else the system's text), once the program has ended and been
// reaped, or after kLeftOutputGrace, when it is handed to the reaper that outlives the call.
[[nodiscard]] std::expected<platform::CommandOutput, std::string> run_program(const ProgramRun& run,
                                                                              std::stop_token stop);

// Starts a program in a session of its own with standard input from /dev/null and returns at once;
// it is reaped when it ends by one watcher shared by every such program.
[[nodiscard]] std::expected<void, std::string> start_detached(std::span<const std::string> argv);

class PosixProcessRunner final : public platform::ProcessRunner {
  public:
    explicit PosixProcessRunner(std::chrono::seconds shell_limit = kShellLimit)
        : shell_limit_(shell_limit) {}

    [[nodiscard]] std::expected<platform::CommandOutput, std::string> run_shell(
        std::string_view command, std::stop_token stop) override;
    [[nodiscard]] std::expected<void, std::string> start_program(
        std::string_view program, std::span<const std::string> args) override;

  private:
    std::chrono::seconds shell_limit_;
};

}  // namespace yelt::platform_linux
