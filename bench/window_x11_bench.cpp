// The real window beside the floor every WebKitGTK window pays: a bare window of the same size with
// one web view whose focused text box is its only content. Each is started as its own process on
// this display, alone: the time from start to its mapped window, the whole process tree's PSS
// 10 s after start, and the CPU time of the tree over 60 s while the window is focused and nothing
// happens. The real program runs in a network namespace of its own where that is possible, so that
// nothing outside can reach its link server.
//
//   window_x11_bench            runs both and prints the ratios
//   window_x11_bench --bare     is the bare window (started by the bench itself)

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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
constexpr auto kIdleSettle = 5s;  // after the PSS sample, before the CPU is measured
constexpr auto kIdleSpan = 60s;
constexpr char kBareTitle[] = "Bare WebKitGTK window";
constexpr char kRealTitle[] = "Pelora";

// ---- the bare window ----

int run_bare() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kBareTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 840);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><textarea autofocus></textarea>"
                              "<script>document.querySelector('textarea').focus()</script>"
                              "</body></html>",
                              "about:blank");
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}

// ---- processes ----

struct ProcStat {
    int parent = 0;
    long long cpu_ticks = 0;  // user + system
};

std::optional<ProcStat> read_stat(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    ProcStat stat;
    long long skip = 0;
    long long utime = 0;
    long long stime = 0;
    fields >> state >> stat.parent;
    for (int i = 0; i < 9; ++i)
        fields >> skip;  // pgrp ... cmajflt
    fields >> utime >> stime;
    if (!fields) return std::nullopt;
    stat.cpu_ticks = utime + stime;
    return stat;
}

// The process and every process below it.
std::vector<int> tree(int root) {
    std::map<int, int> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        int pid = std::atoi(name.c_str());
        if (auto stat = read_stat(pid)) parents[pid] = stat->parent;
    }
    std::vector<int> found{root};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == found[i]) found.push_back(pid);
    return found;
}

long long tree_cpu_ticks(int root) {
    long long total = 0;
    for (int pid : tree(root))
        if (auto stat = read_stat(pid)) total += stat->cpu_ticks;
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
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    [[nodiscard]] int pid() const { return pid_; }
    [[nodiscard]] Clock::time_point started() const { return started_; }

  private:
    pid_t pid_ = 0;
    Clock::time_point started_;
    std::optional<posix_spawnattr_t> posix_attr_;
};

// ---- the display ----

// A viewable window with this title anywhere in the tree.
Window find_viewable(Display* display, Window window, const char* title) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            bool same = std::string(name) == title;
            XFree(name);
            if (same) return window;
        }
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i)
        found = find_viewable(display, children[i], title);
    if (children) XFree(children);
    return found;
}

struct Run {
    double map_ms = 0;
    double pss_mib = 0;
    double idle_cpu_percent = 0;
};

std::optional<Run> measure(Display* display, std::vector<std::string> args, const char* title) {
    Child child(std::move(args));
    if (child.pid() <= 0) return std::nullopt;
    Run run;
    Window window = 0;
    while (!window && Clock::now() - child.started() < kMapLimit) {
        window = find_viewable(display, DefaultRootWindow(display), title);
        if (!window) std::this_thread::sleep_for(2ms);
    }
    if (!window) return std::nullopt;
    run.map_ms = std::chrono::duration<double, std::milli>(Clock::now() - child.started()).count();
    std::this_thread::sleep_for(child.started() + kPssAfter - Clock::now());
    run.pss_mib = tree_pss_kib(child.pid()) / 1024.0;
    // The window has the keyboard focus while it idles.
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(kIdleSettle);
    long long before = tree_cpu_ticks(child.pid());
    auto from = Clock::now();
    std::this_thread::sleep_for(kIdleSpan);
    long long used = tree_cpu_ticks(child.pid()) - before;
    double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    run.idle_cpu_percent = 100.0 * used / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    return run;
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
    auto program = program_path();
    if (!std::filesystem::exists(program)) {
        std::fprintf(stderr, "window_x11_bench: %s is missing\n", program.c_str());
        return 1;
    }
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto bare = measure(display, {self, "--bare"}, kBareTitle);
    std::vector<std::string> real_args{program.string()};
    if (has_network_namespace())
        real_args = {"unshare",       "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\"",
                     program.string()};
    auto real = measure(display, real_args, kRealTitle);
    XCloseDisplay(display);
    if (!bare || !real) {
        std::fprintf(stderr, "window_x11_bench: the %s window did not map\n",
                     bare ? "real" : "bare");
        return 1;
    }
    std::printf("bare WebKitGTK window: mapped after %.0f ms, PSS %.1f MiB, idle CPU %.2f %%\n",
                bare->map_ms, bare->pss_mib, bare->idle_cpu_percent);
    std::printf("real window:           mapped after %.0f ms, PSS %.1f MiB, idle CPU %.2f %%\n",
                real->map_ms, real->pss_mib, real->idle_cpu_percent);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf(
        "summary: window idle CPU over 60 s, focused, real / bare | %.2fx (%.2f %% / %.2f %% of a "
        "core) | <= 1.5x\n",
        ratio(real->idle_cpu_percent, bare->idle_cpu_percent), real->idle_cpu_percent,
        bare->idle_cpu_percent);
    std::printf(
        "summary: window start-up to mapped, real / bare | %.2fx (%.0f ms / %.0f ms) | bare "
        "WebKitGTK window\n",
        ratio(real->map_ms, bare->map_ms), real->map_ms, bare->map_ms);
    std::printf(
        "summary: window process tree PSS 10 s after start, real / bare | %.2fx (%.1f MiB / %.1f "
        "MiB) | bare WebKitGTK window\n",
        ratio(real->pss_mib, bare->pss_mib), real->pss_mib, bare->pss_mib);
    return 0;
}
