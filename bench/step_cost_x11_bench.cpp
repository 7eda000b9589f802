// What running tasks cost the whole program, the way a user runs them: the real program on this
// display with its model a scripted Ollama server on 127.0.0.1, and tasks typed into its window one
// after the other in one session. Per task and step: the CPU time of each process of the program's
// tree (the program, WebKit's web and network processes) and of the tree, the observation and the
// model call included, until the window has drawn every step; the written pages of the web process,
// of the program and of the tree after each task. With a model at a real pace, the web process's
// CPU while the model thinks (the running turn's spinner). Before that, the time from the start to
// the mapped window and to its first frame with content, beside a bare WebKitGTK window.
// Screenshots of the window in the middle of the first task, after ten and during the paced one are
// kept beside the bench for a person to look at.
//
//   step_cost_x11_bench            runs it all
//   step_cost_x11_bench --paint    only the start-up, beside the bare window
//   step_cost_x11_bench --memory   only the ten tasks with the model at once
//   step_cost_x11_bench --paced    only the long task and the one at a real pace
//   step_cost_x11_bench --spinner  only the task at a real pace
//   step_cost_x11_bench --bare     is the bare window (started by the bench itself)
//   YELT_BENCH_PROGRAM=<pelora>    measures another build of the program

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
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
constexpr int kPaintRounds = 7;   // each window's times swing by a fifth from start to start
constexpr auto kPaintLook = 5ms;  // between looks at a freshly mapped window
constexpr auto kSettle = 6s;      // after the page painted, or a task ended, before the PSS
constexpr int kPssLooks = 6;      // within the settling time
constexpr auto kTaskLimit = 600s;
constexpr char kInstruction[] = "Watch the desktop for a while";

// ---- start-up ----

// Milliseconds from the start to the mapped window and to its first frame with content.
struct StartUp {
    double map_ms = 0;
    double paint_ms = 0;
};

// None when the window never mapped or painted.
std::optional<StartUp> start_up(Display* display, std::vector<std::string> args,
                                const char* title) {
    Child child(std::move(args));
    if (child.pid() <= 0) return std::nullopt;
    auto since_start = [&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - child.started()).count();
    };
    Window window = 0;
    while (!window && Clock::now() - child.started() < kMapLimit) {
        window = find_window(display, child.pid(), title);
        if (!window) std::this_thread::sleep_for(1ms);
    }
    if (!window) {
        child.describe();
        return std::nullopt;
    }
    StartUp times{since_start(), 0};
    while (Clock::now() - child.started() < kPaintLimit) {
        if (painted(display, window)) {
            times.paint_ms = since_start();
            return times;
        }
        std::this_thread::sleep_for(kPaintLook);
    }
    return std::nullopt;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print_start_up_summary(const std::vector<StartUp>& real, const std::vector<StartUp>& bare) {
    auto each = [](const std::vector<StartUp>& starts) {
        std::string out;
        for (const auto& s : starts)
            out += (out.empty() ? "" : ", ") + std::to_string(static_cast<long>(s.map_ms)) + "/" +
                   std::to_string(static_cast<long>(s.paint_ms));
        return out;
    };
    std::printf("start to mapped window / first paint, each start (ms): program %s; bare %s\n",
                each(real).c_str(), each(bare).c_str());
    auto pick = [](const std::vector<StartUp>& starts, double StartUp::*field) {
        std::vector<double> values;
        for (const auto& s : starts)
            values.push_back(s.*field);
        return median(values);
    };
    const double real_map = pick(real, &StartUp::map_ms), bare_map = pick(bare, &StartUp::map_ms);
    const double real_paint = pick(real, &StartUp::paint_ms);
    const double bare_paint = pick(bare, &StartUp::paint_ms);
    if (real.empty() || bare.empty()) {
        std::printf("summary: start to mapped window | a window never painted | <= 1.2x bare\n");
        return;
    }
    std::printf("summary: start to mapped window | %.0f ms (bare %.0f ms), %.2fx | <= 1.2x bare\n",
                real_map, bare_map, real_map / bare_map);
    std::printf("summary: start to first paint | %.0f ms (bare %.0f ms), %.2fx | <= 1.3x bare\n",
                real_paint, bare_paint, real_paint / bare_paint);
}

// ---- per-process CPU ----

// A file of /proc, or nothing when its process has gone (libstdc++'s streams throw when a read
// fails half way, as it does for a process that ends meanwhile).
std::string proc_file(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

std::string process_name(int pid) {
    std::string name = proc_file("/proc/" + std::to_string(pid) + "/comm");
    return name.substr(0, name.find('\n'));
}

long long thread_cpu_ns(int pid, int tid) {
    return std::atoll(
        proc_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat")
            .c_str());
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
        std::istringstream in(proc_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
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
    return store::list_history(history, 100).size();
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

// The scripted model. Each task ends after its own number of steps; until then the model asks the
// agent to wait a few milliseconds (never the same wait three times in a row, which would be a
// loop). At a pace above zero it answers each request after that time, as a real model thinks, and
// measures the web processes' CPU in the last part of that wait: by then the step before has been
// drawn, and what the page draws is the running turn's spinner and nothing else.
class Model {
  public:
    explicit Model(FakeModelServer& server) {
        server.set_handler([this](const RecordedRequest& request) { return answer(request); });
    }

    void next_task(std::uint32_t steps, std::chrono::milliseconds pace,
                   std::vector<std::uint32_t> marks = {}) {
        std::lock_guard lock(mutex_);
        steps_ = steps;
        pace_ = pace;
        task_asked_ = 0;
        marks_ = std::move(marks);
        marked_.clear();
        thinking_ns_ = 0;
        thinking_s_ = 0;
    }
    void watch(int root) { root_ = root; }
    [[nodiscard]] std::uint32_t asked() const { return asked_.load(); }
    [[nodiscard]] std::uint32_t task_asked() const { return task_asked_.load(); }
    // The tree's CPU when the model was asked for each mark's step.
    std::map<std::uint32_t, std::map<std::string, long long>> marked() {
        std::lock_guard lock(mutex_);
        return marked_;
    }
    // The web processes' share of a core while the model thought.
    double thinking_percent() {
        std::lock_guard lock(mutex_);
        return thinking_s_ > 0 ? 100.0 * static_cast<double>(thinking_ns_) / 1e9 / thinking_s_ : 0;
    }

  private:
    ScriptedResponse answer(const RecordedRequest& request) {
        if (request.target != "/api/chat")
            return ScriptedResponse::json(404, R"({"error":"unexpected"})");
        const std::uint32_t n = asked_.fetch_add(1) + 1;
        std::uint32_t steps = 0, step = 0;
        std::chrono::milliseconds pace{};
        bool mark = false;
        {
            std::lock_guard lock(mutex_);
            steps = steps_;
            pace = pace_;
            step = ++task_asked_;
            mark = std::find(marks_.begin(), marks_.end(), step) != marks_.end();
        }
        if (mark) {
            auto cpu = cpu_by_process(root_);
            std::lock_guard lock(mutex_);
            marked_[step] = std::move(cpu);
        }
        if (pace > kThinkFrom) {
            const auto asked_at = Clock::now();
            std::this_thread::sleep_until(asked_at + kThinkFrom);
            const long long from = web_cpu_ns();
            const auto measured_from = Clock::now();
            std::this_thread::sleep_until(asked_at + pace);
            const long long to = web_cpu_ns();
            std::lock_guard lock(mutex_);
            thinking_ns_ += to - from;
            thinking_s_ += std::chrono::duration<double>(Clock::now() - measured_from).count();
        } else if (pace.count() > 0) {
            std::this_thread::sleep_for(pace);
        }
        if (step >= steps)
            return ScriptedResponse::ollama_reply(
                R"({"kind":"done","success":true,"summary":"The desktop stayed quiet"})");
        return ScriptedResponse::ollama_reply(R"({"kind":"wait","ms":)" +
                                              std::to_string(10 + n % 3) + "}");
    }

    long long web_cpu_ns() const {
        auto cpu = cpu_by_process(root_);
        return cpu.contains("web process") ? cpu.at("web process") : 0;
    }

    // After a request, the step before it has been drawn well before this.
    static constexpr auto kThinkFrom = 400ms;

    std::atomic<std::uint32_t> asked_{0};
    std::atomic<std::uint32_t> task_asked_{0};
    std::atomic<int> root_{0};
    std::mutex mutex_;
    std::uint32_t steps_ = kTaskSteps;
    std::chrono::milliseconds pace_{0};
    std::vector<std::uint32_t> marks_;
    std::map<std::uint32_t, std::map<std::string, long long>> marked_;
    long long thinking_ns_ = 0;
    double thinking_s_ = 0;
};

// The PSS once the tree has settled: the least of a few looks a second apart, for each figure. The
// web process's written pages swing by tens of MiB for a moment (a frame's buffers, garbage its
// script engine has not collected yet); what stays is what a session keeps.
std::map<std::string, double> settled_pss(int root) {
    std::map<std::string, double> least;
    for (int look = 0; look < kPssLooks; ++look) {
        std::this_thread::sleep_for(kSettle / kPssLooks);
        for (const auto& [name, mib] : pss_by_process(root))
            least[name] = least.contains(name) ? std::min(least[name], mib) : mib;
    }
    return least;
}

struct TaskCost {
    std::uint32_t steps = 0;
    std::map<std::string, long long> cpu_ns;
    std::map<std::string, double> pss_after;
    double thinking_percent = 0;
    std::map<std::uint32_t, std::map<std::string, long long>> marked;
};

class Session {
  public:
    Session(Display* display, Child& child, Window window, Model& model)
        : child_(child), box_(box_of(display, window)), model_(model) {
        model_.watch(child.pid());
    }

    // One task typed into the window, to its end in the history and until the tree is quiet
    // again; none when it did not start or end. `middle` is a screenshot's name for its middle.
    std::optional<TaskCost> run(std::uint32_t steps, std::chrono::milliseconds pace,
                                std::vector<std::uint32_t> marks = {},
                                const char* middle = nullptr) {
        model_.next_task(steps, pace, std::move(marks));
        const std::uint32_t before = model_.asked();
        if (!start_task(box_, before)) {
            std::fprintf(stderr, "step_cost_x11_bench: the typed task never reached the model\n");
            child_.describe();
            return std::nullopt;
        }
        ++tasks_;
        auto cpu_before = cpu_by_process(child_.pid());
        bool shot = middle == nullptr;
        auto deadline = Clock::now() + kTaskLimit;
        while (history_length() < tasks_ && Clock::now() < deadline) {
            if (!shot && model_.task_asked() >= steps / 2) {
                shoot(box_, middle);
                shot = true;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (history_length() < tasks_) {
            std::fprintf(stderr, "step_cost_x11_bench: task %zu did not end\n", tasks_);
            child_.describe();
            return std::nullopt;
        }
        // The page may still be drawing steps that it received long ago: the task's cost ends
        // when the tree is quiet again.
        wait_until_quiet(child_.pid());
        auto cpu_after = cpu_by_process(child_.pid());
        TaskCost cost;
        cost.steps = steps;
        for (const auto& [name, ns] : cpu_after)
            cost.cpu_ns[name] = ns - cpu_before[name];
        cost.thinking_percent = model_.thinking_percent();
        cost.marked = model_.marked();
        cost.pss_after = settled_pss(child_.pid());
        return cost;
    }

    [[nodiscard]] const WindowBox& box() const { return box_; }

  private:
    // Types the instruction into the composer until the model is asked.
    bool start_task(const WindowBox& box, std::uint32_t before) {
        const std::string click = "xdotool mousemove --sync " +
                                  std::to_string(box.x + box.width / 2) + " " +
                                  std::to_string(box.y + box.height - 75) + " click 1";
        const std::string type = "xdotool key ctrl+a BackSpace && xdotool type --delay 10 '" +
                                 std::string(kInstruction) + "' && xdotool key Return";
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (std::system((click + " && " + type).c_str()) != 0) return false;
            auto deadline = Clock::now() + 15s;
            while (model_.asked() == before && Clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            if (model_.asked() != before) return true;
        }
        return false;
    }

    Child& child_;
    WindowBox box_;
    Model& model_;
    std::size_t tasks_ = 0;
};

double ms_per_step(long long ns, std::uint32_t steps) {
    return static_cast<double>(ns) / 1e6 / steps;
}

double of(const std::map<std::string, double>& values, const char* name) {
    return values.contains(name) ? values.at(name) : 0.0;
}

long long of(const std::map<std::string, long long>& values, const char* name) {
    return values.contains(name) ? values.at(name) : 0;
}

// The written pages that a session keeps in one process of the tree, from the third task to the
// tenth. Garbage of a task's dropped cards can outlast the settling time by a task or more (the web
// process's script engine collects it when the next task allocates), so a single reading there may
// sit some 25 MiB above what stays: with `collected`, each end is the lesser of two neighbouring
// tasks' readings. The program frees what it lets go at once, and its readings are taken as they
// are.
void print_kept_growth(const std::vector<TaskCost>& tasks, const std::string& process,
                       bool collected, const char* goal) {
    auto written = [&](std::size_t task) {
        return of(tasks[task].pss_after, (process + " (dirty)").c_str());
    };
    const std::size_t first = 2, last = tasks.size() - 1;
    const double from = collected ? std::min(written(first), written(first + 1)) : written(first);
    const double to = collected ? std::min(written(last - 1), written(last)) : written(last);
    std::printf("summary: %s written pages kept, task 3 to 10 | %+.1f MiB (%.1f to %.1f) | %s\n",
                process.c_str(), to - from, from, to, goal);
}

void print_task(const char* what, const TaskCost& task) {
    std::printf(
        "%s (%u steps): CPU per step  web %.1f ms (main thread %.1f)  program %.1f ms  "
        "tree %.1f ms; written pages web process %.1f MiB, program %.1f MiB, tree %.1f MiB",
        what, task.steps, ms_per_step(of(task.cpu_ns, "web process"), task.steps),
        ms_per_step(of(task.cpu_ns, "web main thread"), task.steps),
        ms_per_step(of(task.cpu_ns, "program"), task.steps),
        ms_per_step(of(task.cpu_ns, "tree"), task.steps), of(task.pss_after, "web process (dirty)"),
        of(task.pss_after, "program (dirty)"), of(task.pss_after, "tree (dirty)"));
    if (task.thinking_percent > 0)
        std::printf("; web process while the model thinks %.1f %% of a core",
                    task.thinking_percent);
    std::printf("\n");
}

// CPU per step between two marks of a task, for one process or the tree.
double between(const TaskCost& task, std::uint32_t from, std::uint32_t to, const char* name) {
    if (!task.marked.contains(from) || !task.marked.contains(to)) return 0;
    return ms_per_step(of(task.marked.at(to), name) - of(task.marked.at(from), name), to - from);
}

}  // namespace

// The session: ten 200-step tasks with a model that answers at once, for the web process's and the
// program's written pages after each (both must level off) and the cost of a step when steps come
// faster than the page draws them; one 1000-step task at a tenth of a second per step, for the cost
// of a step late in a long task beside an early one; then a task at a real model's pace of a second
// per step, for the cost of a step and of the running turn's spinner while the model thinks, with
// every earlier turn still in the transcript. About six minutes in all.
constexpr int kMemoryTasks = 10;
constexpr std::uint32_t kLongSteps = 1000;
constexpr auto kLongPace = 100ms;
// The long task's CPU is read every hundred steps. The first hundred (from step 2, after the task's
// start) stand for step 10 and the last hundred for step 1000: forty steps, four seconds of the
// task, swing by a sixth from one stretch to the next on a quiet machine, too much for a 1.2x goal.
constexpr std::uint32_t kLongStretch = 100, kLongFirst = 2;
constexpr std::uint32_t kPacedSteps = 30;
constexpr auto kRealPace = 1000ms;

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare();
    const bool paint_only = argc > 1 && std::string(argv[1]) == "--paint";
    const bool memory_only = argc > 1 && std::string(argv[1]) == "--memory";
    const bool paced_only = argc > 1 && std::string(argv[1]) == "--paced";
    const bool spinner_only = argc > 1 && std::string(argv[1]) == "--spinner";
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

    // Start-up, each window alone, the median of a few starts, after one of each that is not
    // counted (both then find their files in the page cache).
    const bool start_up_measured = !(memory_only || paced_only || spinner_only);
    warm_up(display, {self, "--bare"}, kBareTitle);
    if (start_up_measured) warm_up(display, {program.string()}, kRealTitle);
    std::vector<StartUp> bare_starts, real_starts;
    for (int round = 0; round < (start_up_measured ? kPaintRounds : 0); ++round) {
        if (auto times = start_up(display, {self, "--bare"}, kBareTitle))
            bare_starts.push_back(*times);
        if (auto times = start_up(display, {program.string()}, kRealTitle))
            real_starts.push_back(*times);
    }
    if (paint_only) {
        print_start_up_summary(real_starts, bare_starts);
        return 0;
    }

    FakeModelServer server;
    Model model(server);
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
    Session session(display, child, window, model);
    const auto pss_start = settled_pss(child.pid());
    std::printf(
        "at the start: written pages web process %.1f MiB, program %.1f MiB, tree %.1f MiB\n",
        of(pss_start, "web process (dirty)"), of(pss_start, "program (dirty)"),
        of(pss_start, "tree (dirty)"));
    std::vector<TaskCost> tasks;
    for (int task = 0; task < (paced_only || spinner_only ? 0 : kMemoryTasks); ++task) {
        auto cost =
            session.run(kTaskSteps, 0ms, {}, task == 0 ? "step-cost-mid-task.png" : nullptr);
        if (!cost) return 1;
        print_task(("task " + std::to_string(task + 1) + ", model at once").c_str(), *cost);
        std::fflush(stdout);
        tasks.push_back(std::move(*cost));
    }
    if (spinner_only) {
        auto paced = session.run(kPacedSteps, kRealPace);
        if (!paced) return 1;
        print_task("task at a real pace, model at 1 s", *paced);
        return 0;
    }
    if (!paced_only) shoot(session.box(), "step-cost-after-ten-tasks.png");
    auto print_kept = [&] {
        print_kept_growth(tasks, "web process", true, "<= 8 MiB");
        print_kept_growth(tasks, "program", false, "<= 2 MiB");
    };
    if (memory_only) {
        print_kept();
        return 0;
    }
    std::vector<std::uint32_t> long_marks{kLongFirst};
    for (std::uint32_t step = kLongStretch; step <= kLongSteps; step += kLongStretch)
        long_marks.push_back(step);
    auto long_task = session.run(kLongSteps, kLongPace, long_marks);
    if (!long_task) return 1;
    print_task("long task, model at 0.1 s", *long_task);
    for (const char* name : {"web process", "tree"}) {
        std::printf("long task, CPU per step of the %s, each hundred steps (ms):", name);
        for (std::size_t i = 0; i + 1 < long_marks.size(); ++i)
            std::printf(" %.1f", between(*long_task, long_marks[i], long_marks[i + 1], name));
        std::printf("\n");
    }
    const double early = between(*long_task, kLongFirst, kLongStretch, "web process");
    const double late = between(*long_task, kLongSteps - kLongStretch, kLongSteps, "web process");
    auto paced = session.run(kPacedSteps, kRealPace, {}, "step-cost-real-pace.png");
    if (!paced) return 1;
    print_task("task at a real pace, model at 1 s", *paced);
    XCloseDisplay(display);

    auto print_long_growth = [&] {
        std::printf(
            "summary: step 1000 beside step 10 (the last hundred beside the first), web process | "
            "%.2fx (%.1f / %.1f ms) | <= 1.2x\n",
            early > 0 ? late / early : 0, late, early);
    };
    if (paced_only) {
        print_long_growth();
        std::printf("summary: step CPU at 1 s, tree | %.1f ms/step | <= 80 ms\n",
                    ms_per_step(of(paced->cpu_ns, "tree"), paced->steps));
        std::printf("summary: spinner while the model thinks | %.1f %% of a core | <= 3 %%\n",
                    paced->thinking_percent);
        return 0;
    }
    double at_once_web = 0, at_once_program = 0, at_once_tree = 0;
    for (const auto& task : tasks) {
        at_once_web += ms_per_step(of(task.cpu_ns, "web process"), task.steps) / tasks.size();
        at_once_program += ms_per_step(of(task.cpu_ns, "program"), task.steps) / tasks.size();
        at_once_tree += ms_per_step(of(task.cpu_ns, "tree"), task.steps) / tasks.size();
    }
    std::printf("summary: step CPU at once, web process | %.1f ms/step | -\n", at_once_web);
    std::printf("summary: step CPU at once, program | %.1f ms/step | -\n", at_once_program);
    std::printf("summary: step CPU at once, tree | %.1f ms/step | -\n", at_once_tree);
    print_kept();
    print_long_growth();
    std::printf("summary: step CPU at 1 s, web process | %.1f ms/step | -\n",
                ms_per_step(of(paced->cpu_ns, "web process"), paced->steps));
    std::printf("summary: step CPU at 1 s, program | %.1f ms/step | -\n",
                ms_per_step(of(paced->cpu_ns, "program"), paced->steps));
    std::printf("summary: step CPU at 1 s, tree | %.1f ms/step | <= 80 ms\n",
                ms_per_step(of(paced->cpu_ns, "tree"), paced->steps));
    std::printf("summary: spinner while the model thinks | %.1f %% of a core | <= 3 %%\n",
                paced->thinking_percent);
    print_start_up_summary(real_starts, bare_starts);
    return 0;
}
