// What a running task costs the whole program, the way a user runs one: the real program on this
// display with its model a scripted Ollama server on 127.0.0.1, and two 200-step tasks typed into
// its window one after the other. Per step: the CPU time of each process of the program's tree
// (the program, WebKit's web and network processes) and of the tree, the observation and the model
// call included, until the window has drawn every step; the tree's PSS growth over the first task
// and over both. Before that, the time from the window's mapping to its first frame with content,
// beside a bare WebKitGTK window. Screenshots of the window in the middle of the first task and
// after the second are kept beside the bench for a person to look at.
//
//   step_cost_x11_bench            runs it all
//   step_cost_x11_bench --paint    only the map to first paint, beside the bare window
//   step_cost_x11_bench --bare     is the bare window (started by the bench itself)
//   YELT_BENCH_PROGRAM=<pelora>    measures another build of the program

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/data_folder.hpp"
#include "store/history_log.hpp"
#include "store/store_data.hpp"
#include "support/fake_model_server.hpp"
// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include "window_probe.hpp"

namespace {

using namespace yelt;
using namespace yelt::bench::window_probe;
using test_support::FakeModelServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;

constexpr std::uint32_t kTaskSteps = 200;
constexpr int kPaintRounds = 3;
constexpr auto kPaintLook = 5ms;  // between looks at a freshly mapped window
constexpr auto kSettle = 3s;      // after the page painted, or a task ended, before the PSS
constexpr auto kTaskLimit = 600s;
constexpr char kInstruction[] = "Watch the desktop for a while";

// ---- first paint ----

// Milliseconds from the window's mapping to its first frame with content; none when the window
// never mapped or painted.
std::optional<double> map_to_paint(Display* display, std::vector<std::string> args,
                                   const char* title) {
    Child child(std::move(args));
    if (child.pid() <= 0) return std::nullopt;
    Window window = 0;
    while (!window && Clock::now() - child.started() < kMapLimit) {
        window = find_window(display, child.pid(), title);
        if (!window) std::this_thread::sleep_for(1ms);
    }
    if (!window) {
        child.describe();
        return std::nullopt;
    }
    auto mapped = Clock::now();
    while (Clock::now() - mapped < kPaintLimit) {
        if (painted(display, window))
            return std::chrono::duration<double, std::milli>(Clock::now() - mapped).count();
        std::this_thread::sleep_for(kPaintLook);
    }
    return std::nullopt;
}

std::optional<double> median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print_paint_summary(const std::vector<double>& real, const std::vector<double>& bare) {
    auto each = [](const std::vector<double>& values) {
        std::string out;
        for (double ms : values)
            out += (out.empty() ? "" : ", ") + std::to_string(static_cast<long>(ms));
        return out;
    };
    std::printf("map to first paint, each start (ms): program %s; bare %s\n", each(real).c_str(),
                each(bare).c_str());
    auto text = [](const std::optional<double>& ms) {
        return ms ? std::to_string(static_cast<long>(*ms)) + " ms" : std::string("never");
    };
    std::printf("summary: map to first paint | %s (bare %s) | <= 300 ms or 1.5x bare\n",
                text(median(real)).c_str(), text(median(bare)).c_str());
}

// ---- per-process CPU ----

std::string process_name(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

long long thread_cpu_ns(int pid, int tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                     "/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

std::string role(int root, int pid) {
    if (pid == root) return "program";
    std::string name = process_name(pid);
    if (name.starts_with("WebKitWebProces")) return "web process";
    if (name.starts_with("WebKitNetworkPr")) return "network process";
    return name;
}

// PSS in MiB of the tree's processes by role, with "tree" for everything; beside it, under the
// same names with " (dirty)", the dirty part alone (the heaps, stacks and shared segments the tree
// wrote). A library's clean pages count less in the PSS as soon as any other process on the
// machine maps the same file, so on a shared machine the dirty part is the steadier figure.
std::map<std::string, double> pss_by_process(int root) {
    std::map<std::string, double> pss;
    for (int pid : tree(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(in, line);) {
            const bool all = line.starts_with("Pss:");
            if (!all && !line.starts_with("Pss_Dirty:")) continue;
            double mib =
                static_cast<double>(std::atoll(line.c_str() + line.find(':') + 1)) / 1024.0;
            const char* suffix = all ? "" : " (dirty)";
            pss[role(root, pid) + suffix] += mib;
            pss[std::string("tree") + suffix] += mib;
        }
    }
    return pss;
}

// CPU nanoseconds of the tree's processes by name, with "web main" for the main threads of the
// web processes and "tree" for everything.
std::map<std::string, long long> cpu_by_process(int root) {
    std::map<std::string, long long> used;
    for (int pid : tree(root)) {
        std::string name = role(root, pid);
        std::error_code error;
        long long total = 0;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
            total += thread_cpu_ns(pid, std::atoi(task.path().filename().c_str()));
        used[name] += total;
        used["tree"] += total;
        if (name == "web process") used["web main thread"] += thread_cpu_ns(pid, pid);
    }
    return used;
}

// ---- the program with its scripted model ----

// The settings a user would have saved: Ollama at the scripted server.
bool write_settings(const std::string& base_url) {
    auto data = app::resolve_data_folder();
    if (!data) return false;
    std::error_code error;
    std::filesystem::create_directories(*data, error);
    std::filesystem::permissions(*data, std::filesystem::perms::owner_all, error);
    std::filesystem::remove(*data / store::kHistoryFileName, error);
    store::StoreData settings;
    settings.device_id = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
    settings.device_name = "bench-desktop";
    settings.provider.provider = "ollama";
    settings.provider.ollama_base_url = base_url;
    std::ofstream out(*data / "yelt-store.json");
    out << store::store_data_to_json(settings);
    return static_cast<bool>(out);
}

std::size_t history_length() {
    auto data = app::resolve_data_folder();
    if (!data) return 0;
    store::HistoryLog history(*data / store::kHistoryFileName);
    return store::list_history(history, 10).size();
}

struct WindowBox {
    int x = 0, y = 0, width = 0, height = 0;
};

WindowBox box_of(Display* display, Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    Window child = 0;
    WindowBox box{0, 0, attributes.width, attributes.height};
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &box.x, &box.y,
                          &child);
    return box;
}

void shoot(const WindowBox& box, const std::string& name) {
    auto file = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
    std::string crop = std::to_string(box.width) + "x" + std::to_string(box.height) + "+" +
                       std::to_string(box.x) + "+" + std::to_string(box.y);
    if (std::system(("import -window root -crop " + crop + " +repage '" + file + "'").c_str()) == 0)
        std::printf("screenshot: %s\n", file.c_str());
}

// Types the instruction into the composer until the model is asked.
bool start_task(const WindowBox& box, const std::atomic<std::uint32_t>& asked,
                std::uint32_t before) {
    const std::string click = "xdotool mousemove --sync " + std::to_string(box.x + box.width / 2) +
                              " " + std::to_string(box.y + box.height - 75) + " click 1";
    const std::string type = "xdotool key ctrl+a BackSpace && xdotool type --delay 10 '" +
                             std::string(kInstruction) + "' && xdotool key Return";
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (std::system((click + " && " + type).c_str()) != 0) return false;
        auto deadline = Clock::now() + 15s;
        while (asked.load() == before && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (asked.load() != before) return true;
    }
    return false;
}

// Returns once the tree has used less than a tenth of a core in each of two half seconds in a row
// (an idle window uses about 2 %), or after a minute.
void wait_until_quiet(int root) {
    constexpr auto kSlice = 500ms;
    auto deadline = Clock::now() + 60s;
    int quiet = 0;
    long long last = tree_cpu_ns(root);
    while (quiet < 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(kSlice);
        long long now = tree_cpu_ns(root);
        quiet = now - last < std::chrono::nanoseconds(kSlice).count() / 10 ? quiet + 1 : 0;
        last = now;
    }
}

struct TaskCost {
    std::map<std::string, long long> cpu_ns;
    std::map<std::string, double> pss_after;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare();
    const bool paint_only = argc > 1 && std::string(argv[1]) == "--paint";
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "step_cost_x11_bench: no display\n");
        return 1;
    }
    XSetErrorHandler(note_x_error);
    auto program = program_path();
    if (!std::filesystem::exists(program)) {
        std::fprintf(stderr, "step_cost_x11_bench: %s is missing\n", program.c_str());
        return 1;
    }
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();

    // Map to first paint, each window alone, the median of a few starts.
    warm_up(display, {self, "--bare"}, kBareTitle);
    std::vector<double> bare_paint, real_paint;
    for (int round = 0; round < kPaintRounds; ++round) {
        if (auto ms = map_to_paint(display, {self, "--bare"}, kBareTitle))
            bare_paint.push_back(*ms);
        if (auto ms = map_to_paint(display, {program.string()}, kRealTitle))
            real_paint.push_back(*ms);
    }
    if (paint_only) {
        print_paint_summary(real_paint, bare_paint);
        return 0;
    }

    // The tasks: every step waits a few milliseconds (never the same wait three times in a row,
    // which would be a loop), the last one of each task reports it done.
    FakeModelServer server;
    std::atomic<std::uint32_t> asked{0};
    server.set_handler([&asked](const RecordedRequest& request) {
        if (request.target != "/api/chat")
            return ScriptedResponse::json(404, R"({"error":"unexpected"})");
        std::uint32_t n = asked.fetch_add(1) + 1;
        if (n % kTaskSteps == 0)
            return ScriptedResponse::ollama_reply(
                R"({"kind":"done","success":true,"summary":"The desktop stayed quiet"})");
        return ScriptedResponse::ollama_reply(R"({"kind":"wait","ms":)" +
                                              std::to_string(10 + n % 3) + "}");
    });
    if (!write_settings(server.base_url())) {
        std::fprintf(stderr, "step_cost_x11_bench: cannot write the settings\n");
        return 1;
    }
    Child child({program.string()});
    Window window = 0;
    while (!window && Clock::now() - child.started() < kMapLimit) {
        window = find_window(display, child.pid(), kRealTitle);
        if (!window) std::this_thread::sleep_for(10ms);
    }
    while (window && Clock::now() - child.started() < kPaintLimit && !painted(display, window))
        std::this_thread::sleep_for(kPaintPoll);
    if (!window) {
        std::fprintf(stderr, "step_cost_x11_bench: the window did not map\n");
        child.describe();
        return 1;
    }
    std::this_thread::sleep_for(kSettle);
    WindowBox box = box_of(display, window);
    const auto pss_start = pss_by_process(child.pid());
    std::vector<TaskCost> tasks;
    for (int task = 0; task < 2; ++task) {
        const std::uint32_t before = asked.load();
        if (!start_task(box, asked, before)) {
            std::fprintf(stderr, "step_cost_x11_bench: the typed task never reached the model\n");
            child.describe();
            return 1;
        }
        auto cpu_before = cpu_by_process(child.pid());
        bool shot = task != 0;
        auto deadline = Clock::now() + kTaskLimit;
        while (history_length() < static_cast<std::size_t>(task + 1) && Clock::now() < deadline) {
            if (!shot && asked.load() - before >= kTaskSteps / 2) {
                shoot(box, "step-cost-mid-task.png");
                shot = true;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (history_length() < static_cast<std::size_t>(task + 1)) {
            std::fprintf(stderr, "step_cost_x11_bench: task %d did not end\n", task + 1);
            child.describe();
            return 1;
        }
        // The page may still be drawing steps that it received long ago: the task's cost ends
        // when the tree is quiet again.
        wait_until_quiet(child.pid());
        auto cpu_after = cpu_by_process(child.pid());
        TaskCost cost;
        for (const auto& [name, ns] : cpu_after)
            cost.cpu_ns[name] = ns - cpu_before[name];
        std::this_thread::sleep_for(kSettle);
        cost.pss_after = pss_by_process(child.pid());
        tasks.push_back(std::move(cost));
    }
    shoot(box, "step-cost-after-two-tasks.png");
    XCloseDisplay(display);

    auto ms_per_step = [](long long ns) { return static_cast<double>(ns) / 1e6 / kTaskSteps; };
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        std::printf("task %zu (%u steps): CPU per step", i + 1, kTaskSteps);
        for (const auto& [name, ns] : tasks[i].cpu_ns)
            std::printf("  %s %.1f ms", name.c_str(), ms_per_step(ns));
        std::printf("; PSS growth since the start");
        for (const auto& [name, mib] : tasks[i].pss_after)
            std::printf("  %s %.1f MiB", name.c_str(),
                        mib - (pss_start.contains(name) ? pss_start.at(name) : 0.0));
        std::printf("\n");
    }
    auto per_step = [&](const char* name) {
        long long ns = 0;
        for (const auto& task : tasks)
            ns += task.cpu_ns.contains(name) ? task.cpu_ns.at(name) : 0;
        return ms_per_step(ns) / static_cast<double>(tasks.size());
    };
    const double grown_one = tasks[0].pss_after.at("tree") - pss_start.at("tree");
    const double grown_two = tasks[1].pss_after.at("tree") - pss_start.at("tree");
    std::printf("summary: step CPU, web process | %.1f ms/step (main thread %.1f) | <= 10 ms\n",
                per_step("web process"), per_step("web main thread"));
    std::printf("summary: step CPU, program | %.1f ms/step | -\n", per_step("program"));
    std::printf("summary: step CPU, tree | %.1f ms/step | <= 40 ms\n", per_step("tree"));
    std::printf("summary: tree PSS growth, 200 steps | %.1f MiB (%.0f KiB/step) | -\n", grown_one,
                grown_one * 1024 / kTaskSteps);
    std::printf("summary: tree PSS growth, 2 x 200 steps | %.1f MiB (%.0f KiB/step) | <= 48 MiB\n",
                grown_two, grown_two * 1024 / (2 * kTaskSteps));
    const double dirty_two = tasks[1].pss_after.at("tree (dirty)") - pss_start.at("tree (dirty)");
    std::printf("summary: tree dirty PSS growth, 2 x 200 steps | %.1f MiB | -\n", dirty_two);
    print_paint_summary(real_paint, bare_paint);
    return 0;
}
