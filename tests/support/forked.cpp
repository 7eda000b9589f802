/*
 * Runs a test body in a forked child and turns how the child ended into one exit code.
 */
#include "support/forked.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace yelt::test_support {

int run_forked(const std::function<int()>& body) {
    std::fflush(nullptr);  // nothing buffered twice
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Left at 99 when `body` throws.
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    // Retries until waitpid succeeds, for example after a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace yelt::test_support
