#include "support/child_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace yelt::test_support {

ChildProgram::ChildProgram(std::vector<std::string> args, std::optional<std::string> input) {
    // Close-on-exec, so that the program holds only the ends it is given: a copy of the input's
    // write end in the program would keep it from ever reading the end of its input.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (input) (void)!::write(in[1], input->data(), input->size());
    ::close(in[1]);
    out_ = out[0];
}

ChildProgram::~ChildProgram() {
    if (out_ >= 0) ::close(out_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);  // a paused program ends only once it runs again
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

bool ChildProgram::running() const {
    if (pid_ <= 0) return false;
    auto stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    auto state = stat.find(") ");
    return state != std::string::npos && stat.size() > state + 2 && stat[state + 2] != 'Z';
}

std::string ChildProgram::first_line() const {
    std::string line;
    char c = 0;
    while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

bool ChildProgram::pause() const {
    return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
}

}  // namespace yelt::test_support
