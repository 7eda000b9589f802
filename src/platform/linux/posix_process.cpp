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
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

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

Fd open_pidfd(pid_t pid) {
    return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// What programs leave behind once nobody waits for them: a detached program to reap when it ends,
// and the output pipes of a finished shell command that a background program it started still
// holds. One thread watches them all, and only while there is something to watch; it reads and
// drops what such a program writes, so that it never dies of a closed pipe.
class Leftovers {
  public:
    static Leftovers& instance() {
        // Never destroyed: the thread may still run while the process exits.
        static auto* leftovers = new Leftovers();
        return *leftovers;
    }

    // `pidfd` becomes readable when `pid` ends; the child is then reaped.
    void reap(pid_t pid, Fd pidfd) { add(Watched{std::move(pidfd), pid}); }
    // The pipe is read and dropped until every writer has closed it.
    void drain(Fd pipe) { add(Watched{std::move(pipe), 0}); }

  private:
    struct Watched {
        Fd fd;
        pid_t pid;  // 0: a pipe to drain
    };

    Leftovers() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void add(Watched watched) {
        std::lock_guard lock(mutex_);
        watched_.push_back(std::move(watched));
        if (running_) {
            const std::uint64_t one = 1;
            (void)!write(wake_.get(), &one, sizeof one);
            return;
        }
        running_ = true;
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            {
                // Only this thread removes entries, so indices stay valid until the next pass.
                std::lock_guard lock(mutex_);
                if (watched_.empty()) {
                    running_ = false;
                    return;
                }
                fds.clear();
                for (const auto& w : watched_)
                    fds.push_back({w.fd.get(), POLLIN, 0});
            }
            fds.push_back({wake_.get(), POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds.back().revents != 0) {
                std::uint64_t count = 0;
                (void)!read(wake_.get(), &count, sizeof count);
            }
            std::lock_guard lock(mutex_);
            for (std::size_t i = fds.size() - 1; i-- > 0;) {
                if (fds[i].revents != 0 && finished(watched_[i]))
                    watched_.erase(watched_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    static bool finished(Watched& w) {
        if (w.pid != 0) {
            const pid_t done = waitpid(w.pid, nullptr, WNOHANG);
            return done == w.pid || (done < 0 && errno != EINTR);
        }
        char buffer[65536];
        const ssize_t n = read(w.fd.get(), buffer, sizeof buffer);
        return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    }

    std::mutex mutex_;
    std::vector<Watched> watched_;
    bool running_ = false;
    Fd wake_;
};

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
        out = std::move(*o);
        setup.dup_to(out.write.get(), 1);
    } else {
        setup.dev_null(1, O_WRONLY);
    }
    if (run.capture_output || run.capture_error) {
        auto e = make_pipe();
        if (!e) return std::unexpected(std::move(e).error());
        err = std::move(*e);
        setup.dup_to(err.write.get(), 2);
    } else {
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

    Fd pidfd = open_pidfd(pid);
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
    // Once the program itself has ended, what it left in the pipes is read for a short while; a
    // background program it started may hold them open for as long as it runs.
    auto grace_end = std::chrono::steady_clock::time_point::max();
    platform::CommandOutput output;
    std::size_t written = 0;
    bool exited = false;
    int input_error = 0;  // the program stopped reading its input
    auto end_child =
        [&](std::string reason) -> std::expected<platform::CommandOutput, std::string> {
        kill(run.kill_group ? -pid : pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return std::unexpected(std::move(reason));
    };
    while (!exited || out.read.valid() || err.read.valid()) {
        const auto now = std::chrono::steady_clock::now();
        // Only standard error captured: a helper the program left may hold it for long.
        if (exited && !run.capture_output) break;
        if ((exited || input_error != 0) && (now >= grace_end || stop.stop_requested())) break;
        if (stop.stop_requested()) return end_child("cancelled");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (left.count() <= 0) {
            return end_child(fmt::format("timed out after {} s", run.limit.count()));
        }
        if (exited || input_error != 0) {
            left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(grace_end - now));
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
                // The program stopped reading: it is given a moment to end and say why.
                input_error = errno;
                in.write.reset();
                if (!exited) grace_end = std::chrono::steady_clock::now() + kLeftOutputGrace;
            }
            if (written == data.size()) in.write.reset();
        }
        if (p_pid != nullptr && p_pid->revents != 0) {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
                grace_end = std::chrono::steady_clock::now() + kLeftOutputGrace;
                if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
                in.write.reset();
            } else if (done < 0 && errno != EINTR) {
                return end_child(os_error(errno));
            }
        }
    }
    // What an ended program wrote just before it ended may still wait in the pipe.
    if (exited && err.read.valid()) {
        while (err.read.valid() && output.err.size() < run.output_cap) {
            const std::size_t had = output.err.size();
            if (!drain(err.read, output.err, run.output_cap) || output.err.size() == had) break;
        }
    }
    // The background program lives on, still writing now and then: its pipes stay drained.
    for (Fd* fd : {&out.read, &err.read}) {
        if (fd->valid()) Leftovers::instance().drain(std::move(*fd));
    }
    // A program that stopped reading and has not ended yet is reaped whenever it ends.
    if (!exited) Leftovers::instance().reap(pid, std::move(pidfd));
    if (input_error != 0) {
        std::string_view said = text::trim(output.err);
        if (!said.empty()) return std::unexpected(std::string(said));
        return std::unexpected(os_error(input_error));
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
    Fd pidfd = open_pidfd(pid);
    if (pidfd.valid()) {
        Leftovers::instance().reap(pid, std::move(pidfd));
    } else {
        // Without a process descriptor (a kernel before 5.3) a thread of its own waits for it.
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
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
