#pragma once
// Runs a piece of a test in a child process, for code that changes process-wide state (the
// installed logger, the environment) and must not leak it into the next test.

#include <functional>

namespace yelt::test_support {

// Forks, runs `body` in the child and ends the child with its return value without running exit
// handlers. Returns the child's exit code, or 128 + the signal number when a signal ended it.
int run_forked(const std::function<int()>& body);

}  // namespace yelt::test_support
