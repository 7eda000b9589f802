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
#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "window_probe.hpp"

namespace {

using namespace yelt::bench::window_probe;

constexpr auto kPssAfter = 10s;
constexpr auto kIdleAfterStart = 20s;
constexpr auto kIdleSettle = 1500ms;  // after the focus moved, before the CPU is measured
constexpr auto kIdleSlice = 5s;
constexpr int kIdleRounds = 12;  // per window: 60 s in all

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
    auto times = [](double real_ms, double bare_ms) {
        return bare_ms > 0 ? real_ms / bare_ms : 0.0;
    };
    std::printf(
        "summary: start-up to mapped window | %.0f ms (bare %.0f ms), %.2fx | <= 1.2x bare\n",
        real->map_ms, bare->map_ms, times(real->map_ms, bare->map_ms));
    std::printf("summary: start-up to first paint | %s (bare %s), %.2fx | <= 1.3x bare\n",
                paint(*real).c_str(), paint(*bare).c_str(),
                real->paint_ms && bare->paint_ms ? times(*real->paint_ms, *bare->paint_ms) : 0.0);
    std::printf("summary: PSS 10 s after start | %.1f MiB (bare %.1f MiB) | -\n", real->pss_mib,
                bare->pss_mib);
    return 0;
}
