/*
 * run_shell records each command and returns shell_result, by default a CommandOutput of 0 and two
 * empty strings. start_program records the program followed by its arguments as one line, then
 * fails with start_error if it is set, so a failed start is still recorded.
 */
#pragma once
// Answers shell commands with a set result and records started programs.

#include <vector>

#include "platform/process_runner.hpp"

namespace yelt::fakes {

class FakeProcessRunner final : public platform::ProcessRunner {
  public:
    std::expected<platform::CommandOutput, std::string> run_shell(std::string_view command,
                                                                  std::stop_token) override {
        commands.emplace_back(command);
        return shell_result;
    }
    std::expected<void, std::string> start_program(std::string_view program,
                                                   std::span<const std::string> args) override {
        std::vector<std::string> line{std::string(program)};
        line.insert(line.end(), args.begin(), args.end());
        started.push_back(std::move(line));
        if (!start_error.empty()) return std::unexpected(start_error);
        return {};
    }

    // Setting this to an error makes every run_shell fail with it.
    std::expected<platform::CommandOutput, std::string> shell_result =
        platform::CommandOutput{0, "", ""};
    std::string start_error;
    std::vector<std::string> commands;
    std::vector<std::vector<std::string>> started;
};

}  // namespace yelt::fakes
