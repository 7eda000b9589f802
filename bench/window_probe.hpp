#pragma once
// What the window benchmarks share: the bare WebKitGTK window they compare against, the process
// tree of a started program (its CPU time and PSS), and the look at its window on the display: when
// it maps, and when its first frame with content arrives.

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

namespace yelt::bench::window_probe {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kMapLimit = 120s;
inline constexpr auto kPaintLimit = 60s;
// A whole window's image per look: often enough to time the first paint, rarely enough not to
// slow the X server that the window is drawing through.
inline constexpr auto kPaintPoll = 100ms;
inline constexpr char kBareTitle[] = "Bare WebKitGTK window";
inline constexpr char kRealTitle[] = "Pelora";

// ---- the bare window ----

inline int run_bare() {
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
inline std::optional<int> read_parent(int pid) {
    std::string text;
    try {  // libstdc++'s streams throw when a read fails half way, as for a process that just ended
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    int parent = 0;
    if (!(fields >> state >> parent)) return std::nullopt;
    return parent;
}

// The process and every process below it.
inline std::vector<int> tree(int root) {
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
inline long long tree_cpu_ns(int root) {
    long long total = 0;
    for (int pid : tree(root)) {
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            try {
                std::ifstream in(task.path() / "schedstat");
                long long ns = 0;
                if (in >> ns) total += ns;
            } catch (const std::exception&) {
                // the thread ended while it was read
            }
        }
    }
    return total;
}

inline long long tree_pss_kib(int root) {
    long long total = 0;
    for (int pid : tree(root)) {
        try {
            std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
            std::string line;
            while (std::getline(in, line))
                if (line.starts_with("Pss:")) total += std::atoll(line.c_str() + 4);
        } catch (const std::exception&) {
            // the process ended while it was read
        }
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
inline int x_errors = 0;

inline int note_x_error(Display*, XErrorEvent*) {
    ++x_errors;
    return 0;
}

inline std::vector<Window> window_list_property(Display* display, Window window, const char* name) {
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

inline std::optional<long> window_pid(Display* display, Window window) {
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

inline bool titled(Display* display, Window window, const char* title) {
    char* name = nullptr;
    if (!XFetchName(display, window, &name) || !name) return false;
    bool same = std::string(name) == title;
    XFree(name);
    return same;
}

inline bool viewable(Display* display, Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Every window below this one, depth first (for a display without a window manager's client list).
inline void collect(Display* display, Window window, std::vector<Window>& out) {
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
inline Window find_window(Display* display, int child, const char* title) {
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
inline bool has_focus(Display* display, Window window) {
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
inline bool focus(Display* display, Window window) {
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
inline bool painted(Display* display, Window window) {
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

inline void warm_up(Display* display, std::vector<std::string> args, const char* title) {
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

// The program of this build, or the one YELT_BENCH_PROGRAM names (another build to compare with).
inline std::filesystem::path program_path() {
    if (const char* other = std::getenv("YELT_BENCH_PROGRAM"); other && *other) return other;
    // <build>/bench/<bench> → <build>/src/app/pelora
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "src/app/pelora";
}

inline bool has_network_namespace() {
    return geteuid() == 0 && std::system("unshare --net true >/dev/null 2>&1") == 0;
}

}  // namespace yelt::bench::window_probe
