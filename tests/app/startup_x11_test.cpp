// Start-up on a private X server: the program itself (window, folders, the start line), and the
// composed window with its dispatcher answering page calls, with and without a compositor.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "app/app_main.hpp"
#include "app/data_folder.hpp"
#include "app/setup_app.hpp"
#include "support/temp_dir.hpp"
#include "ui/app_context.hpp"

extern char** environ;

namespace yelt::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

std::string shell_output(const std::string& command, int* status = nullptr) {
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

std::string wait_for_window() {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        auto id =
            shell_output("xdotool search --onlyvisible --name '^Pelora$' 2>/dev/null | head -n1");
        if (!id.empty()) return id.substr(0, id.find('\n'));
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

bool file_contains_soon(const std::filesystem::path& folder, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (test_support::read_file(entry.path()).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class StartupTest : public test_support::TempDirTest {};

TEST_F(StartupTest, TheProgramOpensItsWindowCreatesItsFoldersAndLogsTheStartLine) {
    std::string program = std::string(YELT_BINARY_DIR) + "/src/app/pelora";
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

    auto id = wait_for_window();
    EXPECT_FALSE(id.empty());
    auto data = resolve_data_folder();
    ASSERT_TRUE(data.has_value());
    auto logs = *data / "logs";
    EXPECT_TRUE(file_contains_soon(logs, std::string(kStartingMessage) + " dir=" + data->string()));
    auto perms = std::filesystem::status(*data).permissions() & std::filesystem::perms::all;
    EXPECT_EQ(perms, std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_directory(*data / "webview"));
    // History is written by the first task, not at start.
    EXPECT_FALSE(std::filesystem::exists(*data / "history.jsonl"));
    if (!id.empty()) {
        auto props = shell_output("xprop -id " + id);
        EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// The window as app_main composes it, driven from the page.
std::expected<std::string, std::string> call_from_page(platform::GtkShell& shell,
                                                       const std::string& command,
                                                       const std::string& args_json) {
    auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto future = promise->get_future();
    shell.call_page_function(
        "return await window.webkit.messageHandlers.yelt_command.postMessage(JSON.stringify("
        "{command: '" +
            command + "', args: " + args_json + "}));",
        [promise](auto result) { promise->set_value(std::move(result)); });
    if (future.wait_for(kDeadline) != std::future_status::ready)
        return std::unexpected(std::string("no answer"));
    return future.get();
}

std::string composed_tint_reply() {
    static const ui::AppContext context = *ui::app_context(ui::compiled_asset_table());
    auto shell = platform::GtkShell::create(context, {});
    if (!shell) return "no shell: " + shell.error();
    async::Runtime runtime(2);
    SetupDeps deps = wire_app(**shell, runtime, default_store_opener());
    std::string reply;
    std::thread driver;
    auto ran = (*shell)->run([&] {
        auto ready = setup_app(deps);
        driver = std::thread([&] {
            // The page must have loaded its bridge module first.
            auto deadline = std::chrono::steady_clock::now() + kDeadline;
            while (std::chrono::steady_clock::now() < deadline) {
                auto got = call_from_page(**shell, "set_window_tint", "{alpha: 178}");
                if (got) {
                    reply = *got;
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
            auto status = call_from_page(**shell, "pairing_unlock_status", "{}");
            if (!status || status->find("not available yet") == std::string::npos)
                reply += " (state unreachable: " + status.value_or(status.error()) + ")";
            (*shell)->quit();
        });
        return ready;
    });
    if (driver.joinable()) driver.join();
    if (!ran) return "set-up failed: " + ran.error();
    runtime.stop();
    return reply;
}

TEST_F(StartupTest, SetWindowTintAnswersAcrylicThroughTheBridge) {
    EXPECT_EQ(composed_tint_reply(), R"("{\"ok\":true,\"value\":\"acrylic\"}")");
}

TEST_F(StartupTest, WithoutACompositorSetWindowTintReportsNoBackdrop) {
    if (std::getenv("YELT_TEST_INSIDE_NO_COMPOSITOR")) {
        auto reply = composed_tint_reply();
        EXPECT_TRUE(
            reply.starts_with(R"("{\"ok\":false,\"error\":\"no glass backdrop available: )"))
            << reply;
        return;
    }
    // A server of its own whose window manager does not composite.
    std::string self = shell_output("readlink /proc/" + std::to_string(getpid()) + "/exe");
    self = self.substr(0, self.find('\n'));
    std::string command =
        "X11_COMPOSITOR=off X11_QUIET=1 YELT_TEST_INSIDE_NO_COMPOSITOR=1 '" +
        std::string(YELT_SOURCE_DIR) + "/scripts/x11-session.sh' '" + self +
        "' --gtest_filter=StartupTest.WithoutACompositorSetWindowTintReportsNoBackdrop 2>&1";
    int status = -1;
    auto out = shell_output(command, &status);
    EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace yelt::app
