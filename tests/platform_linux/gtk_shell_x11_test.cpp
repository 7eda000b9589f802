// The GTK shell on a private X server with a compositing window manager: the window's X11
// properties, the rendered page, the command bridge (main frame only), event order and what a
// delivered event leaves in the heap, the page's calls held while the set-up hook runs, the page's
// scheme and policy, navigation lock, moving the frameless window, recovery from a killed web
// process and from a failed load, and local storage across a restart.

#include "platform/linux/gtk_shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_reader.hpp"
#include "support/forked.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_dir.hpp"
#include "ui/app_context.hpp"

namespace yelt::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

// Standard output of a shell command, and its exit status.
struct Ran {
    int status = -1;
    std::string out;
};
Ran run(const std::string& command) {
    Ran ran;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return ran;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        ran.out.append(buffer, n);
    ran.status = pclose(pipe);
    return ran;
}

const ui::AppContext& context() {
    static const ui::AppContext built = *ui::app_context(ui::compiled_asset_table());
    return built;
}

// Runs the shell on this thread and `drive` on another; `drive` ends the loop when it returns.
class ShellTest : public test_support::TempDirTest {
  protected:
    std::unique_ptr<GtkShell> make_shell() {
        gtk_opened() = true;
        auto shell = GtkShell::create(
            context(), {temp_.path() / "data/webview", temp_.path() / "cache/com.yelt.desktop"});
        EXPECT_TRUE(shell.has_value()) << (shell ? "" : shell.error());
        return shell ? std::move(*shell) : nullptr;
    }

    // Whether a shell was made in this process before: GTK opens its display only once.
    static bool& gtk_opened() {
        static bool opened = false;
        return opened;
    }

    void run_with(GtkShell& shell, const std::function<void(GtkShell&)>& drive) {
        std::thread driver;
        auto started = shell.run([&] {
            driver = std::thread([&] {
                drive(shell);
                shell.quit();
            });
            return std::expected<void, std::string>{};
        });
        EXPECT_TRUE(started.has_value());
        driver.join();
    }
};

// Calls an async function body in the page and returns its JSON result (or the error).
std::expected<std::string, std::string> page(GtkShell& shell, std::string body) {
    auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto future = promise->get_future();
    shell.call_page_function(std::move(body),
                             [promise](auto result) { promise->set_value(std::move(result)); });
    if (future.wait_for(kDeadline) != std::future_status::ready)
        return std::unexpected(std::string("the page did not answer"));
    return future.get();
}

// Polls until the body answers `expected`.
bool page_until(GtkShell& shell, const std::string& body, const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = page(shell, body);
        if (got && *got == expected) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool wait_for_page(GtkShell& shell) {
    return page_until(
        shell, "return document.readyState === 'complete' && !!document.querySelector('.brand');",
        "true");
}

std::string window_id() {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        auto found = run("xdotool search --onlyvisible --name '^Pelora$' 2>/dev/null | head -n1");
        if (found.status == 0 && !found.out.empty())
            return found.out.substr(0, found.out.find('\n'));
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
Geometry geometry(const std::string& id) {
    auto out = run("xwininfo -id " + id).out;
    auto number = [&](const std::string& label) {
        auto at = out.find(label);
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + label.size());
    };
    return {number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"),
            number("Height:")};
}

TEST_F(ShellTest, OpensAnUndecoratedKeepAboveTranslucentWindowWithThePage) {
    auto shell = make_shell();
    ASSERT_TRUE(shell);
    run_with(*shell, [](GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        auto id = window_id();
        ASSERT_FALSE(id.empty());
        auto info = run("xwininfo -id " + id).out;
        EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
        auto g = geometry(id);
        EXPECT_EQ(g.width, 600);
        EXPECT_EQ(g.height, 840);
        // Centred on the 1920 x 1080 screen (the window is taller than it: clamped to the top).
        EXPECT_EQ(g.x, (1920 - 600) / 2);
        auto props = run("xprop -id " + id).out;
        EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Pelora\""), std::string::npos);
        EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
        // Motif hints: flags 2 (decorations given), decorations 0 (none).
        EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
            << props;
        EXPECT_NE(props.find("program specified minimum size: 460 by 600"), std::string::npos);
        EXPECT_NE(props.find("program specified maximum size: 780 by"), std::string::npos);
        // The rendered page, for a person to look at.
        std::string shot = std::string(YELT_BINARY_DIR) + "/pelora-window-screenshot.png";
        EXPECT_EQ(run("import -window root '" + shot + "'").status, 0);
        // Glass: the shared-memory renderer, the shell's default, draws the page on its opaque
        // base, so the tint is refused with the reason.
        auto tint = shell.window_host()->set_glass_tint(178);
        ASSERT_FALSE(tint.has_value());
        EXPECT_NE(tint.error().find("the way this system draws the window"), std::string::npos)
            << tint.error();
    });
}

TEST_F(ShellTest, ImagesForThePageAreMadeAtItsPixelDensity) {
    // The scale comes from the display as GTK opens it: once per process.
    if (gtk_opened()) GTEST_SKIP() << "GTK already opened its display in this process";
    setenv("GDK_SCALE", "2", 1);
    auto shell = make_shell();
    unsetenv("GDK_SCALE");
    ASSERT_TRUE(shell);
    run_with(*shell, [](GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        EXPECT_EQ(page(shell, "return window.devicePixelRatio;"), "2");
        EXPECT_EQ(shell.ui_dispatcher()->device_pixel_ratio(), 2);
    });
}

TEST_F(ShellTest, CommandsAnswerThroughTheBridgeAndEventsArriveInOrder) {
    auto shell = make_shell();
    ASSERT_TRUE(shell);
    std::vector<std::thread> answering;
    shell->set_invoke_handler([&answering](CommandCall& call) {
        if (call.name != "echo") return false;
        // Answered later from another thread, as the runtime does.
        answering.emplace_back([call = std::move(call)]() mutable {
            std::this_thread::sleep_for(10ms);
            if (call.args.find("fail")) {
                call.reply(std::unexpected(std::string("it failed \xe2\x80\x94 on purpose")));
            } else {
                call.reply(std::string(R"({"got":)") +
                           std::to_string(*call.args.find("n")->as_u64()) + "}");
            }
        });
        return true;
    });
    run_with(*shell, [](GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        const std::string post =
            "const h = window.webkit.messageHandlers.yelt_command;"
            "const send = (c, a) => h.postMessage(JSON.stringify({command: c, args: a}));";
        EXPECT_EQ(page(shell, post + "return await send('echo', {n: 7});"),
                  R"("{\"ok\":true,\"value\":{\"got\":7}}")");
        EXPECT_EQ(page(shell, post + "return await send('echo', {fail: true});"),
                  R"("{\"ok\":false,\"error\":\"it failed — on purpose\"}")");
        EXPECT_EQ(page(shell, post + "return await send('nope', {});"),
                  R"("{\"ok\":false,\"error\":\"command nope not found\"}")");
        auto garbled = page(shell,
                            "return await window.webkit.messageHandlers.yelt_command"
                            ".postMessage('{\"command\": 1}');");
        ASSERT_TRUE(garbled.has_value());
        EXPECT_NE(garbled->find(R"(\"ok\":false)"), std::string::npos) << *garbled;

        // Every delivered payload goes through JSON.parse on the page: count them in order.
        ASSERT_EQ(page(shell,
                       "window.__seen = []; const parse = JSON.parse;"
                       "JSON.parse = (t) => { const v = parse(t);"
                       "  if (v && typeof v.seq === 'number') window.__seen.push(v.seq);"
                       "  return v; };"
                       "return true;"),
                  "true");
        auto ui = shell.ui_dispatcher();
        std::thread a([&] {
            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE(
                    ui->emit_page_event("task://step", R"({"seq":)" + std::to_string(i) + "}"));
        });
        a.join();
        std::string expected = "[";
        for (int i = 0; i < 100; ++i)
            expected += (i ? "," : "") + std::to_string(i);
        expected += "]";
        EXPECT_TRUE(page_until(shell, "return window.__seen;", expected));

        // A payload's text reaches JSON.parse as it is: a line separator and "</script>" inside a
        // string, a "__proto__" key that stays a member, and a byte that is not UTF-8 as U+FFFD.
        ASSERT_EQ(page(shell,
                       "window.__odd = null; const parse = JSON.parse;"
                       "JSON.parse = (t) => { const v = parse(t);"
                       "  if (v && v.odd) window.__odd = [v.odd, Object.hasOwn(v, '__proto__')];"
                       "  return v; };"
                       "return true;"),
                  "true");
        ASSERT_TRUE(ui->emit_page_event(
            "file://received", "{\"odd\":\"a\xE2\x80\xA8</script>\xFF\",\"__proto__\":1}"));
        EXPECT_TRUE(page_until(shell, "return window.__odd;",
                               "[\"a\xE2\x80\xA8</script>\xEF\xBF\xBD\",true]"));
    });
    for (auto& t : answering)
        t.join();
}

TEST_F(ShellTest, AnEventThePageHasTakenLeavesNothingOfItsPayloadInTheProgram) {
    constexpr std::size_t kPayloadBytes = 256 * 1024;
    constexpr int kWarmUp = 8, kMeasured = 64;  // 16 MiB of payloads measured
    auto shell = make_shell();
    ASSERT_TRUE(shell);
    run_with(*shell, [&](GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        ASSERT_EQ(page(shell,
                       "window.__taken = 0; const parse = JSON.parse;"
                       "JSON.parse = (t) => { const v = parse(t);"
                       "  if (v && v.pad) window.__taken += 1;"
                       "  return v; };"
                       "return true;"),
                  "true");
        auto ui = shell.ui_dispatcher();
        const std::string payload = R"({"pad":")" + std::string(kPayloadBytes, 'x') + R"("})";
        int sent = 0;
        auto deliver = [&](int count) {
            for (int i = 0; i < count; ++i)
                ASSERT_TRUE(ui->emit_page_event("task://step", payload));
            sent += count;
            ASSERT_TRUE(page_until(shell, "return window.__taken;", std::to_string(sent)));
        };
        // What the first events make once (the delivering function, the bridge's buffers) is
        // made before the count starts.
        deliver(kWarmUp);
        const auto before = test_support::heap_in_use_bytes();
        deliver(kMeasured);
        const auto after = test_support::heap_in_use_bytes();
        EXPECT_LT(after, before + kMeasured * kPayloadBytes / 4)
            << "heap in use went from " << before << " to " << after << " bytes";
    });
}

TEST_F(ShellTest, ThePageRunsWhileSetUpRunsAndItsCallsAreAnsweredAfterInOrder) {
    auto shell = make_shell();
    ASSERT_TRUE(shell);
    std::mutex mutex;
    std::vector<std::string> taken;  // guarded by mutex
    auto taken_now = [&] {
        std::scoped_lock lock(mutex);
        return taken;
    };
    shell->set_invoke_handler([&](CommandCall& call) {
        std::scoped_lock lock(mutex);
        // The page's own start-up calls count too, before the test's.
        taken.push_back(call.name);
        call.reply("\"" + call.name + "\"");
        return true;
    });
    std::thread driver;
    auto ran = shell->run([&]() -> std::expected<void, std::string> {
        // Set-up is still running: the page loads and runs anyway, and its calls wait. The
        // messages reach the window before the answer of the script that sent them.
        if (!wait_for_page(*shell)) return std::unexpected(std::string("no page during set-up"));
        auto sent = page(*shell,
                         "const h = window.webkit.messageHandlers.yelt_command;"
                         "window.__answers = Promise.all(['a', 'b', 'c'].map((c) =>"
                         "  h.postMessage(JSON.stringify({command: c, args: {}}))));"
                         "return true;");
        if (sent != "true") return std::unexpected(std::string("the page did not call"));
        EXPECT_TRUE(taken_now().empty());
        driver = std::thread([&] {
            EXPECT_EQ(page(*shell, "return await window.__answers;"),
                      R"(["{\"ok\":true,\"value\":\"a\"}","{\"ok\":true,\"value\":\"b\"}",)"
                      R"("{\"ok\":true,\"value\":\"c\"}"])");
            shell->quit();
        });
        return {};
    });
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error());
    if (driver.joinable()) driver.join();
    auto all = taken_now();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ShellTest, AFailedSetUpEndsTheRunWithItsTextAndRefusesTheHeldCalls) {
    auto shell = make_shell();
    ASSERT_TRUE(shell);
    bool taken = false;
    shell->set_invoke_handler([&taken](CommandCall&) { return taken = true; });
    auto ran = shell->run([&]() -> std::expected<void, std::string> {
        if (!wait_for_page(*shell)) return std::unexpected(std::string("no page during set-up"));
        (void)page(*shell,
                   "window.webkit.messageHandlers.yelt_command.postMessage("
                   "JSON.stringify({command: 'a', args: {}})); return true;");
        return std::unexpected(std::string("corrupt config"));
    });
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "corrupt config");
    EXPECT_FALSE(taken);
}

TEST_F(ShellTest, TheBridgeTakesMessagesOnlyFromThePagesOwnMainFrame) {
    auto shell = make_shell();
    ASSERT_TRUE(shell);
    std::atomic<int> taken{0};
    std::atomic<int> framed_taken{0};
    shell->set_invoke_handler([&](CommandCall& call) {
        ++taken;
        if (call.args.find("framed")) ++framed_taken;
        call.reply(std::string("1"));
        return true;
    });
    run_with(*shell, [&](GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        const std::string echo = ".postMessage(JSON.stringify({command: 'echo', args: {}}))";
        int before = taken;
        EXPECT_EQ(page(shell, "return await window.webkit.messageHandlers.yelt_command" + echo),
                  R"("{\"ok\":true,\"value\":1}")");
        EXPECT_GT(taken, before);
        const std::string refused =
            R"("{\"ok\":false,\"error\":\"bridge: not the page's own main frame\"}")";
        // A frame inside the page has handler objects of its own, even of the page's own
        // origin.
        EXPECT_EQ(page(shell,
                       "const f = document.createElement('iframe');"
                       "document.body.appendChild(f);"
                       "return await f.contentWindow.webkit.messageHandlers.yelt_command" +
                           echo),
                  refused);
        // A subframe's own method applied to the main frame's handler.
        EXPECT_EQ(page(shell,
                       "const f = document.body.appendChild(document.createElement('iframe'));"
                       "const own = f.contentWindow.webkit.messageHandlers.yelt_command;"
                       "return await Object.getPrototypeOf(own).postMessage.call("
                       "window.webkit.messageHandlers.yelt_command,"
                       "JSON.stringify({command: 'echo', args: {}}));"),
                  refused);
        // The page itself loaded in a frame, its own calls marked as they leave it (the frame's
        // window outlives its first blank document, so the mark is in place before the page's
        // scripts run).
        EXPECT_EQ(page(shell,
                       "const f = document.createElement('iframe'); f.src = '/index.html';"
                       "const loaded = new Promise((ok) => { f.onload = ok; });"
                       "document.body.appendChild(f);"
                       "const w = f.contentWindow; const stringify = w.JSON.stringify;"
                       "w.JSON.stringify = (v, ...rest) => {"
                       "  if (v && typeof v.command === 'string') {"
                       "    w.__marked = (w.__marked || 0) + 1;"
                       "    v = {...v, args: {...v.args, framed: true}}; }"
                       "  return stringify(v, ...rest); };"
                       "await loaded;"
                       "for (let i = 0; i < 100 && !w.__marked; i++)"
                       "  await new Promise((ok) => setTimeout(ok, 50));"
                       "return [f.contentWindow === w, !!f.contentDocument.querySelector('.brand'),"
                       " w.__marked > 0];"),
                  "[true,true,true]");
        // Its start-up calls have left it (the page starts its modules after its first frame);
        // the shell handles the messages of one web process in order, so once a later one of the
        // main frame is answered, every one of the frame's has been refused or taken.
        EXPECT_EQ(page(shell, "return await window.webkit.messageHandlers.yelt_command" + echo),
                  R"("{\"ok\":true,\"value\":1}")");
        EXPECT_EQ(framed_taken, 0);
    });
}

// This process's web content processes (WebKit names them WebKitWebProcess; the kernel keeps 15
// characters of a name).
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        int parent = std::atoi(stat.c_str() + close + 4);  // ") S ppid"
        if (parent == getpid() && stat.substr(open + 1, close - open - 1) == "WebKitWebProces")
            found.push_back(std::atoi(name.c_str()));
    }
    return found;
}

TEST_F(ShellTest, AKilledWebProcessGetsThePageLoadedAgain) {
    auto shell = make_shell();
    ASSERT_TRUE(shell);
    // Each time the page is ready it is sent a running task's step, which it can only show if its
    // scripts already listen.
    std::atomic<int> ready{0};
    shell->set_page_ready_handler([&ready, ui = shell->ui_dispatcher()] {
        ++ready;
        (void)ui->emit_page_event(
            "task://step", R"({"task_id":"t-ready","step":1,"max_steps":5,"phase":"acting"})");
    });
    const std::string step_shown = "return document.querySelectorAll('.turn').length;";
    run_with(*shell, [&](GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        EXPECT_TRUE(page_until(shell, step_shown, "1"));
        EXPECT_EQ(ready.load(), 1);
        ASSERT_EQ(page(shell, "window.__old = true; return true;"), "true");
        auto killed = web_processes();
        ASSERT_FALSE(killed.empty());
        for (pid_t pid : killed)
            kill(pid, SIGKILL);
        // A new page, loaded whole, with nothing of the old one.
        EXPECT_TRUE(page_until(shell,
                               "return document.readyState === 'complete' &&"
                               " !!document.querySelector('.brand') && window.__old === undefined;",
                               "true"));
        EXPECT_TRUE(page_until(shell, step_shown, "1")) << "the new page missed the step";
        EXPECT_EQ(ready.load(), 2);
        auto now = web_processes();
        EXPECT_FALSE(now.empty());
        for (pid_t pid : killed)
            EXPECT_EQ(std::count(now.begin(), now.end(), pid), 0);
    });
}

TEST_F(ShellTest, AFailedLoadShowsThePagesOwnErrorWithControlsThatWork) {
    // A table without the page: every load of the page fails.
    static constexpr ui::AssetTable kNoPage({}, {}, 0, {}, {});
    ui::AppContext broken = context();
    broken.assets = &kNoPage;
    auto shell = GtkShell::create(broken, {temp_.path() / "webview", temp_.path() / "cache"});
    ASSERT_TRUE(shell.has_value()) << shell.error();
    std::atomic<bool> closed{false};
    (*shell)->set_invoke_handler([&closed](CommandCall& call) {
        if (call.name != "close_window") return false;
        closed = true;
        call.reply(std::string("null"));
        return true;
    });
    run_with(**shell, [&closed](GtkShell& shell) {
        EXPECT_TRUE(
            page_until(shell,
                       "return [document.querySelector('h1')?.textContent,"
                       " document.getElementById('reason')?.textContent];",
                       R"(["Pelora could not show its window","the page has no /index.html"])"));
        // Drawn, not a blank frame: the Reload button's colour is on the screen.
        auto id = window_id();
        ASSERT_FALSE(id.empty());
        auto button_pixels = [&id] {
            auto rgb = run("import -window " + id + " -depth 8 rgb:-").out;
            std::size_t n = 0;
            for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
                n += rgb[i] == '\xf0' && rgb[i + 1] == '\xc3' && rgb[i + 2] == '\x4a';
            return n;
        };
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        std::size_t button = 0;
        while ((button = button_pixels()) < 500 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        EXPECT_GE(button, 500u);
        // Its Close control reaches the program through the bridge.
        ASSERT_EQ(page(shell, "document.getElementById('close').click(); return true;"), "true");
        deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!closed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(closed);
    });
}

TEST_F(ShellTest, ServesTheTableWithFallBacksAndThePolicyRefusesForeignScripts) {
    auto shell = make_shell();
    ASSERT_TRUE(shell);
    const auto& table = ui::compiled_asset_table();
    std::string script_path;
    for (const auto& record : table.entries())
        if (record.path.ends_with(".js")) script_path = record.path;
    ASSERT_FALSE(script_path.empty());
    auto index = table.get("/index.html");
    auto script = table.get(script_path);
    ASSERT_TRUE(index && script);
    run_with(*shell, [&](GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        auto length = [&](const std::string& path) {
            return page(shell,
                        "const r = await fetch('" + path +
                            "'); const b = await r.arrayBuffer();"
                            "return [r.status, b.byteLength, r.headers.get('content-type')];");
        };
        EXPECT_EQ(length("/no/such/path"),
                  "[200," + std::to_string(index->size()) + ",\"text/html\"]");
        EXPECT_EQ(length("/"), "[200," + std::to_string(index->size()) + ",\"text/html\"]");
        auto js = length(script_path);
        ASSERT_TRUE(js.has_value());
        EXPECT_TRUE(js->starts_with("[200," + std::to_string(script->size()) + ",")) << *js;
        // Exact bytes of the script: compare a digest computed in the page with our own.
        auto same = page(shell, "const b = new Uint8Array(await (await fetch('" + script_path +
                                    "')).arrayBuffer()); let h = 0;"
                                    "for (const x of b) h = (h * 31 + x) >>> 0; return h;");
        std::uint32_t h = 0;
        for (auto x : *script)
            h = h * 31 + x;
        EXPECT_EQ(same, std::to_string(h));
        // A script from any other origin is refused before it is fetched.
        EXPECT_EQ(page(shell,
                       "return await new Promise((ok) => {"
                       "  document.addEventListener('securitypolicyviolation',"
                       "    (e) => ok(e.effectiveDirective), {once: true});"
                       "  const s = document.createElement('script');"
                       "  s.src = 'http://127.0.0.1:9/foreign.js';"
                       "  s.onload = () => ok('loaded');"
                       "  document.head.appendChild(s); });"),
                  R"("script-src-elem")");
        // Navigation away from the page's own scheme is refused.
        ASSERT_TRUE(page(shell,
                         "setTimeout(() => { location.href = 'http://127.0.0.1:9/'; }, 0);"
                         "return true;"));
        std::this_thread::sleep_for(300ms);  // the refused load has nothing to wait for
        EXPECT_EQ(page(shell, "return location.protocol;"), R"("yelt:")");
    });
}

TEST_F(ShellTest, DraggingTheBrandAreaMovesTheWindow) {
    auto shell = make_shell();
    ASSERT_TRUE(shell);
    run_with(*shell, [](GtkShell& shell) {
        ASSERT_TRUE(wait_for_page(shell));
        auto id = window_id();
        ASSERT_FALSE(id.empty());
        auto rect = page(shell,
                         "const r = document.querySelector('.brand').getBoundingClientRect();"
                         "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
        ASSERT_TRUE(rect.has_value());
        auto point = json::parse(*rect);
        ASSERT_TRUE(point.has_value());
        auto before = geometry(id);
        int x = before.x + static_cast<int>(*(*point->as_array())[0].as_i64());
        int y = before.y + static_cast<int>(*(*point->as_array())[1].as_i64());
        run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
        // The window manager takes over once the page's request arrives: keep moving until it
        // follows.
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        Geometry after = before;
        for (int step = 1; std::chrono::steady_clock::now() < deadline; ++step) {
            run("xdotool mousemove " + std::to_string(x - 5 * (step % 20)) + " " +
                std::to_string(y + 5 * (step % 20)));
            after = geometry(id);
            if (after.x != before.x || after.y != before.y) break;
            std::this_thread::sleep_for(50ms);
        }
        run("xdotool mouseup 1");
        EXPECT_TRUE(after.x != before.x || after.y != before.y);
    });
}

TEST_F(ShellTest, LocalStorageSurvivesARestart) {
    // Each run is a process of its own, as the program is: 0 when the page answered `expected`.
    auto run_once = [this](std::string body, std::string expected) {
        return test_support::run_forked([&] {
            auto shell = make_shell();
            if (!shell) return 2;
            bool answered = false;
            run_with(*shell, [&](GtkShell& shell) {
                answered = wait_for_page(shell) && page(shell, body) == expected;
            });
            return answered ? 0 : 1;
        });
    };
    ASSERT_EQ(run_once("localStorage.setItem('glass', '123'); return true;", "true"), 0);
    EXPECT_EQ(run_once("return localStorage.getItem('glass');", "\"123\""), 0);
}

}  // namespace
}  // namespace yelt::platform
