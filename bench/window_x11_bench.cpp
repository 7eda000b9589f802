// The real window beside the floor every WebKitGTK window pays: a bare window of the same size with
// one web view whose focused text box is its only content. Each is started as its own process on
// this display, alone: the time from start to its mapped window and to the first frame with
// content, and the whole process tree's PSS 10 s after start. Then both run side by side and take
// the focus in turns: the CPU time of each tree over 60 s in all while its window is focused and
// nothing happens. The real program runs in a network namespace of its own where that is possible,
// so that nothing outside can reach its link server.
//
//   window_x11_bench            runs both and prints the ratios
//   window_x11_bench --bare     is the bare window (started by the bench itself)

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kMapLimit = 120s;
constexpr auto kPssAfter = 10s;
constexpr auto kPaintLimit = 60s;
// A whole window's image per look: often enough to time the first paint, rarely enough not to
// slow the X server that the window is drawing through.
constexpr auto kPaintPoll = 100ms;
constexpr auto kIdleAfterStart = 20s;
constexpr auto kIdleSettle = 1500ms;  // after the focus moved, before the CPU is measured
constexpr auto kIdleSlice = 5s;
constexpr int kIdleRounds = 12;  // per window: 60 s in all
constexpr char kBareTitle[] = "Bare WebKitGTK window";
constexpr char kRealTitle[] = "Pelora";

// ---- the bare window ----

int run_bare() {
    // The renderer the real window chooses for itself, so that both draw the same way.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kBareTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 840);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><input autofocus>"
                              "<script>document.querySelector('input').focus()</script>"
                              "</body></html>",
                              "about:blank");
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}

// ---- processes ----

// The parent of a process, from /proc/<pid>/stat.
std::optional<int> read_parent(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    int parent = 0;
    if (!(fields >> state >> parent)) return std::nullopt;
    return parent;
}

// The process and every process below it.
std::vector<int> tree(int root) {
    std::map<int, int> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        int pid = std::atoi(name.c_str());
        if (auto parent = read_parent(pid)) parents[pid] = *parent;
    }
    std::vector<int> found{root};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == found[i]) found.push_back(pid);
    return found;
}

// CPU time of every thread of the tree in nanoseconds. The scheduler's own count is exact where
// the per-process times come in 10 ms ticks, which is about what an idle window uses in a second.
long long tree_cpu_ns(int root) {
    long long total = 0;
    for (int pid : tree(root)) {
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream in(task.path() / "schedstat");
            long long ns = 0;
            if (in >> ns) total += ns;
        }
    }
    return total;
}

long long tree_pss_kib(int root) {
    long long total = 0;
    for (int pid : tree(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("Pss:")) total += std::atoll(line.c_str() + 4);
    }
    return total;
}

class Child {
  public:
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Its output is kept aside, to be shown if its window never comes.
        char log_template[] = "/tmp/window_bench_log.XXXXXX";
        int log = mkstemp(log_template);
        if (log >= 0) {
            log_path_ = log_template;
            close(log);
        }
        const char* out = log_path_.empty() ? "/dev/null" : log_path_.c_str();
        posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_APPEND, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_attr_.emplace();
        posix_spawnattr_init(&*posix_attr_);
        // A group of its own, so that the whole tree can be stopped at the end.
        posix_spawnattr_setflags(&*posix_attr_, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&*posix_attr_, 0);
        started_ = Clock::now();
        if (posix_spawnp(&pid_, argv[0], &actions, &*posix_attr_, argv.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (posix_attr_) posix_spawnattr_destroy(&*posix_attr_);
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(50ms);
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!log_path_.empty()) std::filesystem::remove(log_path_);
    }
    // Whether it still runs, and the end of what it wrote.
    void describe() {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            std::fprintf(stderr, "  it ended (%s %d)\n", WIFSIGNALED(status) ? "signal" : "status",
                         WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            pid_ = 0;
        } else {
            std::fprintf(stderr, "  it still runs\n");
        }
        std::ifstream in(log_path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(std::move(line));
        for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
            std::fprintf(stderr, "  | %s\n", lines[i].c_str());
    }
    [[nodiscard]] int pid() const { return pid_; }
    [[nodiscard]] Clock::time_point started() const { return started_; }

  private:
    pid_t pid_ = 0;
    Clock::time_point started_;
    std::optional<posix_spawnattr_t> posix_attr_;
    std::string log_path_;
};

// ---- the display ----

// Windows come and go while the bench looks at them (the window manager reparents, maps and
// replaces its frames), so a request about a window that has just gone is expected: the error is
// noted and the request's answer taken as "nothing there" instead of ending the program.
int x_errors = 0;

int note_x_error(Display*, XErrorEvent*) {
    ++x_errors;
    return 0;
}

std::vector<Window> window_list_property(Display* display, Window window, const char* name) {
    std::vector<Window> windows;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False,
                           XA_WINDOW, &type, &format, &count, &remaining, &data) == Success &&
        data) {
        if (type == XA_WINDOW && format == 32) {
            auto* ids = reinterpret_cast<unsigned long*>(data);
            windows.assign(ids, ids + count);
        }
        XFree(data);
    }
    return windows;
}

std::optional<long> window_pid(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success &&
        data) {
        if (type == XA_CARDINAL && format == 32 && count == 1)
            pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

bool titled(Display* display, Window window, const char* title) {
    char* name = nullptr;
    if (!XFetchName(display, window, &name) || !name) return false;
    bool same = std::string(name) == title;
    XFree(name);
    return same;
}

bool viewable(Display* display, Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Every window below this one, depth first (for a display without a window manager's client list).
void collect(Display* display, Window window, std::vector<Window>& out) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
        out.push_back(children[i]);
        collect(display, children[i], out);
    }
    if (children) XFree(children);
}

// The viewable top-level window with this title that belongs to the child's process tree. The
// window manager's client list names the clients' own windows, whatever frames it puts around them.
Window find_window(Display* display, int child, const char* title) {
    Window root = DefaultRootWindow(display);
    std::vector<Window> candidates = window_list_property(display, root, "_NET_CLIENT_LIST");
    if (candidates.empty()) collect(display, root, candidates);
    std::vector<int> processes;
    for (Window window : candidates) {
        if (!titled(display, window, title) || !viewable(display, window)) continue;
        if (auto pid = window_pid(display, window)) {
            if (processes.empty()) processes = tree(child);
            if (std::find(processes.begin(), processes.end(), *pid) == processes.end()) continue;
        }
        return window;
    }
    return 0;
}

// GTK gives the focus to a child window of its top-level, so the window or one below it.
bool has_focus(Display* display, Window window) {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display, &focused, &revert);
    Window root = DefaultRootWindow(display);
    while (focused != 0 && focused != root && focused != PointerRoot) {
        if (focused == window) return true;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, focused, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        focused = parent;
    }
    return false;
}

// Asks the window manager to activate the window (as a pager would), and gives it the keyboard
// focus directly where there is no window manager. True once the focus is in the window.
bool focus(Display* display, Window window) {
    Window root = DefaultRootWindow(display);
    XRaiseWindow(display, window);
    if (!window_list_property(display, root, "_NET_SUPPORTING_WM_CHECK").empty()) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // from a pager: honoured whatever the focus stealing rules
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
    }
    XSync(display, False);
    for (int i = 0; i < 100; ++i) {
        if (has_focus(display, window)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The first frame with content: a freshly mapped window is one flat colour until the page paints.
bool painted(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 2) return false;
    XImage* image =
        XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    unsigned long first = XGetPixel(image, 0, 0) & 0xffffff;
    bool varied = false;
    for (int y = 0; y < image->height && !varied; y += 2)
        for (int x = 0; x < image->width && !varied; x += 2)
            varied = (XGetPixel(image, x, y) & 0xffffff) != first;
    XDestroyImage(image);
    return varied;
}

struct Run {
    double map_ms = 0;
    std::optional<double> paint_ms;
    double pss_mib = 0;
    double idle_cpu_percent = 0;
    bool focused = false;
};

// A window's program, started and shown: its start-up figures and its window.
struct Started {
    std::unique_ptr<Child> child;
    Window window = 0;
    Run run;
};

std::optional<Started> start(Display* display, std::vector<std::string> args, const char* title) {
    Started started{std::make_unique<Child>(std::move(args))};
    Child& child = *started.child;
    if (child.pid() <= 0) return std::nullopt;
    Run& run = started.run;
    Window& window = started.window;
    while (!window && Clock::now() - child.started() < kMapLimit) {
        window = find_window(display, child.pid(), title);
        if (!window) std::this_thread::sleep_for(2ms);
    }
    if (!window) {
        std::fprintf(stderr, "window_x11_bench: no window \"%s\" within %lld s\n", title,
                     static_cast<long long>(kMapLimit.count()));
        child.describe();
        return std::nullopt;
    }
    auto since_start = [&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - child.started()).count();
    };
    run.map_ms = since_start();
    // The PSS is taken 10 s after the start whether or not the page has painted by then.
    std::optional<double> pss_mib;
    auto take_pss = [&] { pss_mib = tree_pss_kib(child.pid()) / 1024.0; };
    while (!run.paint_ms && Clock::now() - child.started() < kPaintLimit) {
        if (!pss_mib && Clock::now() - child.started() >= kPssAfter) take_pss();
        if (painted(display, window))
            run.paint_ms = since_start();
        else
            std::this_thread::sleep_for(kPaintPoll);
    }
    if (!pss_mib) {
        std::this_thread::sleep_for(child.started() + kPssAfter - Clock::now());
        take_pss();
    }
    run.pss_mib = *pss_mib;
    return started;
}

// Idle CPU of both windows, side by side: each in turn has the keyboard focus (the page puts it in
// its text box) for one short slice while the other waits unfocused, so that both see the same load
// on the machine; the order swaps every round, so neither always follows the other. Only the
// focused window's tree is counted in its slice.
void measure_idle(Display* display, Started& bare, Started& real) {
    // Both past their start-up work (caches, the first collections of the page's script).
    for (Started* s : {&bare, &real})
        std::this_thread::sleep_until(s->child->started() + kIdleAfterStart);
    for (Started* s : {&bare, &real})
        s->run.focused = true;
    std::map<Started*, std::pair<long long, double>> used;  // nanoseconds, seconds
    for (int round = 0; round < kIdleRounds; ++round) {
        auto order = round % 2 == 0 ? std::array{&bare, &real} : std::array{&real, &bare};
        for (Started* s : order) {
            s->run.focused = focus(display, s->window) && s->run.focused;
            std::this_thread::sleep_for(kIdleSettle);
            long long before = tree_cpu_ns(s->child->pid());
            auto from = Clock::now();
            std::this_thread::sleep_for(kIdleSlice);
            used[s].first += tree_cpu_ns(s->child->pid()) - before;
            used[s].second += std::chrono::duration<double>(Clock::now() - from).count();
        }
    }
    for (Started* s : {&bare, &real})
        s->run.idle_cpu_percent = 100.0 * static_cast<double>(used[s].first) / 1e9 / used[s].second;
}

void warm_up(Display* display, std::vector<std::string> args, const char* title) {
    Child child(std::move(args));
    if (child.pid() <= 0) return;
    Window window = 0;
    while (!window && Clock::now() - child.started() < kMapLimit) {
        window = find_window(display, child.pid(), title);
        if (!window) std::this_thread::sleep_for(10ms);
    }
    while (window && Clock::now() - child.started() < kPaintLimit && !painted(display, window))
        std::this_thread::sleep_for(kPaintPoll);
}

std::filesystem::path program_path() {
    // <build>/bench/window_x11_bench → <build>/src/app/pelora
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "src/app/pelora";
}

bool has_network_namespace() {
    return geteuid() == 0 && std::system("unshare --net true >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "window_x11_bench: no display\n");
        return 1;
    }
    XSetErrorHandler(note_x_error);
    auto program = program_path();
    if (!std::filesystem::exists(program)) {
        std::fprintf(stderr, "window_x11_bench: %s is missing\n", program.c_str());
        return 1;
    }
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The first WebKit window on a fresh display pays once for what a desktop already runs (the
    // accessibility bus, caches): a bare window started and stopped first takes that on itself.
    warm_up(display, {self, "--bare"}, kBareTitle);
    std::vector<std::string> real_args{program.string()};
    if (has_network_namespace())
        real_args = {"unshare",       "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\"",
                     program.string()};
    // Start-up and PSS with each window alone (shared pages would otherwise be split between the
    // two), then both once more for the idle CPU side by side.
    std::optional<Run> bare, real;
    if (auto alone = start(display, {self, "--bare"}, kBareTitle)) bare = alone->run;
    if (auto alone = start(display, real_args, kRealTitle)) real = alone->run;
    auto bare_idle = start(display, {self, "--bare"}, kBareTitle);
    auto real_idle = start(display, real_args, kRealTitle);
    if (!bare || !real || !bare_idle || !real_idle) {
        XCloseDisplay(display);
        std::fprintf(stderr, "window_x11_bench: the %s window did not map\n",
                     bare && bare_idle ? "real" : "bare");
        return 1;
    }
    measure_idle(display, *bare_idle, *real_idle);
    bare->idle_cpu_percent = bare_idle->run.idle_cpu_percent;
    bare->focused = bare_idle->run.focused;
    real->idle_cpu_percent = real_idle->run.idle_cpu_percent;
    real->focused = real_idle->run.focused;
    bare_idle.reset();
    real_idle.reset();
    XCloseDisplay(display);
    auto paint = [](const Run& run) {
        return run.paint_ms ? std::to_string(static_cast<long>(*run.paint_ms)) + " ms"
                            : std::string("not within 60 s");
    };
    auto report = [&](const char* name, const Run& run) {
        std::printf(
            "%s mapped after %.0f ms, first paint %s, PSS %.1f MiB, idle CPU %.2f %% of a "
            "core%s\n",
            name, run.map_ms, paint(run).c_str(), run.pss_mib, run.idle_cpu_percent,
            run.focused ? "" : " (the window did not take the focus)");
    };
    report("bare WebKitGTK window:", *bare);
    report("real window:          ", *real);
    if (x_errors > 0) std::printf("(%d X errors about windows that had gone, ignored)\n", x_errors);
    double ratio = bare->idle_cpu_percent > 0 ? real->idle_cpu_percent / bare->idle_cpu_percent : 0;
    std::printf("summary: idle CPU (60 s) | %.2fx bare (%.2f %% / %.2f %%) | <= 1.5x\n", ratio,
                real->idle_cpu_percent, bare->idle_cpu_percent);
    std::printf("summary: start-up to mapped window | %.0f ms (bare %.0f ms) | -\n", real->map_ms,
                bare->map_ms);
    std::printf("summary: start-up to first paint | %s (bare %s) | -\n", paint(*real).c_str(),
                paint(*bare).c_str());
    std::printf("summary: PSS 10 s after start | %.1f MiB (bare %.1f MiB) | -\n", real->pss_mib,
                bare->pss_mib);
    return 0;
}
