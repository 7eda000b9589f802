#pragma once
// A program a test starts and owns: given an input on its standard input and a pipe on file
// descriptor 3 whose first line it may write; stopped with SIGTERM when the object goes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace yelt::test_support {

class ChildProgram {
  public:
    // Starts args[0] (looked up in PATH) in this process's environment, `input` written on its
    // standard input (closed at once when nullopt), its standard output thrown away.
    ChildProgram(std::vector<std::string> args, std::optional<std::string> input);
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    ~ChildProgram();

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // Whether it still runs (it is not reaped here, so an ended one is a zombie until then).
    [[nodiscard]] bool running() const;
    // The first line the program wrote on descriptor 3.
    [[nodiscard]] std::string first_line() const;
    // Stops it with SIGSTOP: it keeps what it holds and answers nothing until it goes.
    [[nodiscard]] bool pause() const;

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace yelt::test_support
