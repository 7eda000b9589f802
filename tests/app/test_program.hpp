#pragma once
// The program itself, started as a user would on the test's private X server, and the shell and
// window look-ups the start-up tests share.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace yelt::app::test {

using namespace std::chrono_literals;

inline constexpr auto kDeadline = 60s;

// The command's standard output; its wait status in `status` when given.
inline std::string shell_output(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int st = pclose(pipe);
    if (status) *status = st;
    return out;
}

// The id of the visible window named "Pelora", or an empty text at the deadline.
inline std::string wait_for_window() {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        auto id =
            shell_output("xdotool search --onlyvisible --name '^Pelora$' 2>/dev/null | head -n1");
        if (!id.empty()) return id.substr(0, id.find('\n'));
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

// The program itself in this test's environment, its standard error going to a file.
class Program {
  public:
    explicit Program(const std::filesystem::path& stderr_file) {
        std::string program = std::string(YELT_BINARY_DIR) + "/src/app/pelora";
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        spawned_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        if (!spawned_ || exited_) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    [[nodiscard]] bool spawned() const { return spawned_; }

    // The wait status once the program has ended; none when it still runs at the deadline.
    std::optional<int> wait_for_exit() {
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return status;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = 0;
    bool spawned_ = false;
    bool exited_ = false;
};

// A window's place and size as the window manager reports them.
struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Geometry&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Geometry& g) {
        return out << g.width << " x " << g.height << " at (" << g.x << ", " << g.y << ")";
    }
};

inline Geometry geometry(const std::string& id) {
    Geometry g;
    auto out = shell_output("xdotool getwindowgeometry --shell " + id);
    std::sscanf(out.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.width,
                &g.height);
    return g;
}

// Runs one test of this program again on an X server of its own, set up by the x11-session.sh
// variables in `session` ("X11_COMPOSITOR=off", "X11_SCREEN=1366x768x24"), with `marker` set in
// its environment; its output, and its exit status in `status`.
inline std::string rerun_in_session(const std::string& test, const std::string& session,
                                    const std::string& marker, int* status) {
    std::string self = shell_output("readlink /proc/" + std::to_string(getpid()) + "/exe");
    self = self.substr(0, self.find('\n'));
    std::string command = session + " X11_QUIET=1 " + marker + "=1 '" +
                          std::string(YELT_SOURCE_DIR) + "/scripts/x11-session.sh' '" + self +
                          "' --gtest_filter=" + test + " 2>&1";
    return shell_output(command, status);
}

// Runs one test of this program again on an X server of its own whose window manager does not
// composite, with YELT_TEST_INSIDE_NO_COMPOSITOR set; its output, and its exit status in `status`.
inline std::string rerun_without_compositor(const std::string& test, int* status) {
    return rerun_in_session(test, "X11_COMPOSITOR=off", "YELT_TEST_INSIDE_NO_COMPOSITOR", status);
}

// The processes whose environment carries `variable` exactly, this one aside.
inline std::vector<pid_t> processes_with(const std::string& variable) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (env.find(variable + '\0') != std::string::npos) found.push_back(pid);
    }
    return found;
}

// Every line of every file in the logs folder, as one text.
inline std::string all_logs(const std::filesystem::path& logs) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs, ec))
        text += test_support::read_file(entry.path());
    return text;
}

}  // namespace yelt::app::test
