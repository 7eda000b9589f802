#include "platform/linux/posix_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace yelt::platform_linux {
namespace {

std::string os_error(int error) {
    return std::strerror(error);
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child starts with no blocked signals and default dispositions, whatever this process set
    // up, and with only descriptors 0-2.
    void common(short group_flag) {
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(
            &attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | group_flag));
    }
    // Last of the file actions: they run in order, and the pipes must be in place first.
    void close_the_rest() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
    void dev_null(int fd, int mode) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", mode, 0);
    }
    void dup_to(int from, int fd) { posix_spawn_file_actions_adddup2(&actions, from, fd); }
};

std::vector<char*> c_argv(std::span<const std::string> argv) {
    std::vector<char*> out;
    for (const auto& arg : argv)
        out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

// Writing to a pipe whose reader has gone raises SIGPIPE; this keeps it blocked on this thread for
// the duration and discards one that the writes caused, so the caller only sees EPIPE.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            sigtimedwait(&pipe_only, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t old_;
    bool was_pending_ = false;
};

// Reads what is available into `sink` up to `cap` bytes (the rest is dropped); false at the end.
bool drain(Fd& fd, std::string& sink, std::size_t cap) {
    char buffer[65536];
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
        fd.reset();
        return false;
    }
    const std::size_t room = cap > sink.size() ? cap - sink.size() : 0;
    sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    return true;
}

}  // namespace

std::expected<platform::CommandOutput, std::string> run_program(const ProgramRun& run,
                                                                std::stop_token stop) {
    if (run.argv.empty()) return std::unexpected(os_error(EINVAL));
    SpawnSetup setup;
    setup.common(POSIX_SPAWN_SETPGROUP);
    Pipe in, out, err;
    if (run.input) {
        auto p = make_pipe();
        if (!p) return std::unexpected(std::move(p).error());
        in = std::move(*p);
        setup.dup_to(in.read.get(), 0);
    } else {
        setup.dev_null(0, O_RDONLY);
    }
    if (run.capture_output) {
        auto o = make_pipe();
        if (!o) return std::unexpected(std::move(o).error());
        auto e = make_pipe();
        if (!e) return std::unexpected(std::move(e).error());
        out = std::move(*o);
        err = std::move(*e);
        setup.dup_to(out.write.get(), 1);
        setup.dup_to(err.write.get(), 2);
    } else {
        setup.dev_null(1, O_WRONLY);
        setup.dev_null(2, O_WRONLY);
    }
    Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return std::unexpected(os_error(errno));

    setup.close_the_rest();
    auto argv = c_argv(run.argv);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return std::unexpected(os_error(rc));
    in.read.reset();
    out.write.reset();
    err.write.reset();

    Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) {
        // Without a process descriptor we cannot wait with a limit; end the child rather than hang.
        const int error = errno;
        kill(run.kill_group ? -pid : pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return std::unexpected(os_error(error));
    }
    for (Fd* fd : {&in.write, &out.read, &err.read}) {
        if (fd->valid()) fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    std::stop_callback on_stop(stop, [&wake] {
        const std::uint64_t one = 1;
        (void)!write(wake.get(), &one, sizeof one);
    });

    SigpipeGuard sigpipe_guard;
    const auto deadline = std::chrono::steady_clock::now() + run.limit;
    platform::CommandOutput output;
    std::size_t written = 0;
    bool exited = false;
    auto end_child =
        [&](std::string reason) -> std::expected<platform::CommandOutput, std::string> {
        kill(run.kill_group ? -pid : pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return std::unexpected(std::move(reason));
    };
    while (!exited || out.read.valid() || err.read.valid()) {
        if (stop.stop_requested()) return end_child("cancelled");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return end_child(fmt::format("timed out after {} s", run.limit.count()));
        }
        pollfd fds[5];
        nfds_t count = 0;
        auto watch = [&](const Fd& fd, short events) -> pollfd* {
            if (!fd.valid()) return nullptr;
            fds[count] = {fd.get(), events, 0};
            return &fds[count++];
        };
        pollfd* p_in = watch(in.write, POLLOUT);
        pollfd* p_out = watch(out.read, POLLIN);
        pollfd* p_err = watch(err.read, POLLIN);
        pollfd* p_pid = exited ? nullptr : watch(pidfd, POLLIN);
        watch(wake, POLLIN);
        const int ready =
            poll(fds, count, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR) return end_child(os_error(errno));
        if (ready <= 0) continue;
        if (p_out != nullptr && p_out->revents != 0) drain(out.read, output.out, run.output_cap);
        if (p_err != nullptr && p_err->revents != 0) drain(err.read, output.err, run.output_cap);
        if (p_in != nullptr && p_in->revents != 0) {
            const std::string& data = *run.input;
            const ssize_t n = write(in.write.get(), data.data() + written, data.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // The program stopped reading; it is left to end by itself.
                return std::unexpected(os_error(errno));
            }
            if (written == data.size()) in.write.reset();
        }
        if (p_pid != nullptr && p_pid->revents != 0) {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
                if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
                in.write.reset();
            } else if (done < 0 && errno != EINTR) {
                return end_child(os_error(errno));
            }
        }
    }
    return output;
}

std::expected<void, std::string> start_detached(std::span<const std::string> argv) {
    if (argv.empty()) return std::unexpected(os_error(EINVAL));
    SpawnSetup setup;
    setup.common(POSIX_SPAWN_SETSID);
    setup.dev_null(0, O_RDONLY);
    setup.close_the_rest();
    auto args = c_argv(argv);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) return std::unexpected(os_error(rc));
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::expected<platform::CommandOutput, std::string> PosixProcessRunner::run_shell(
    std::string_view command, std::stop_token stop) {
    ProgramRun run;
    run.argv = {"/bin/sh", "-c", std::string(command)};
    run.limit = shell_limit_;
    return run_program(run, std::move(stop));
}

std::expected<void, std::string> PosixProcessRunner::start_program(
    std::string_view program, std::span<const std::string> args) {
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_detached(argv);
}

}  // namespace yelt::platform_linux
