// Start-up on a private X server: the program itself (window, folders, settings file, the start
// line, a corrupt settings file), and the composed window with its dispatcher answering page
// calls, with and without a compositor and a session bus, and a window closed right after the
// start.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_main.hpp"
#include "app/composed_app.hpp"
#include "app/data_folder.hpp"
#include "app/setup_app.hpp"
#include "app/test_program.hpp"
#include "store/keychain.hpp"
#include "store/settings_store.hpp"
#include "store/store_data.hpp"
#include "support/forked.hpp"
#include "support/temp_dir.hpp"
#include "ui/app_context.hpp"

namespace yelt::app {
namespace {

using namespace std::chrono_literals;
using test::call_from_page;
using test::ComposedRun;
using test::kDeadline;
using test::page_loaded;
using test::page_value;
using test::Program;
using test::rerun_without_compositor;
using test::run_composed;
using test::shell_output;
using test::wait_for_page;
using test::wait_for_window;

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

bool exists_soon(const std::filesystem::path& path) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Every line of every file in the logs folder.
std::vector<std::string> log_lines(const std::filesystem::path& logs) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs, ec))
        for (auto& line : test_support::read_lines(entry.path()))
            lines.push_back(std::move(line));
    return lines;
}

std::size_t count_lines_with(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

std::string start_line(const std::filesystem::path& data) {
    return "INFO yelt_desktop: " + std::string(kStartingMessage) + " dir=" + data.string();
}

class StartupTest : public test_support::TempDirTest {};

TEST_F(StartupTest, TheProgramOpensItsWindowCreatesItsFoldersAndLogsTheStartLine) {
    Program program(temp_.path() / "stderr");
    ASSERT_TRUE(program.spawned());

    auto id = wait_for_window();
    EXPECT_FALSE(id.empty());
    auto data = resolve_data_folder();
    ASSERT_TRUE(data.has_value());
    auto logs = *data / "logs";
    EXPECT_TRUE(file_contains_soon(logs, start_line(*data)));
    auto perms = std::filesystem::status(*data).permissions() & std::filesystem::perms::all;
    EXPECT_EQ(perms, std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_directory(*data / "webview"));
    // The settings file is made and saved at the first start.
    auto settings = *data / "yelt-store.json";
    ASSERT_TRUE(exists_soon(settings));
    EXPECT_TRUE(store::store_data_from_json(test_support::read_file(settings)).has_value());
    // History is written by the first task, not at start.
    EXPECT_FALSE(std::filesystem::exists(*data / "history.jsonl"));
    if (!id.empty()) {
        auto props = shell_output("xprop -id " + id);
        EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos);
    }
}

TEST_F(StartupTest, AnInvalidLogFilterStillStartsWithTheDefaultFilter) {
    temp_.set_env("YELT_LOG", "yelt_desktop=loud,=");
    Program program(temp_.path() / "stderr");
    ASSERT_TRUE(program.spawned());

    EXPECT_FALSE(wait_for_window().empty());
    auto data = resolve_data_folder();
    ASSERT_TRUE(data.has_value());
    // INFO passes the default filter.
    EXPECT_TRUE(file_contains_soon(*data / "logs", start_line(*data)));
    EXPECT_TRUE(exists_soon(*data / "yelt-store.json"));
}

TEST_F(StartupTest, ACorruptSettingsFileEndsStartUpWithTheStoresTextAfterTheStartLine) {
    auto data = resolve_data_folder();
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(create_private_folder(*data).has_value());
    auto settings = *data / "yelt-store.json";
    const std::string corrupt = R"({"device_id": "d1", "device_id": "d2"})";
    {
        std::FILE* f = std::fopen(settings.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(corrupt.c_str(), f);
        std::fclose(f);
    }
    auto reason = store::store_data_from_json(corrupt);
    ASSERT_FALSE(reason.has_value());

    auto err_file = temp_.path() / "stderr";
    Program program(err_file);
    ASSERT_TRUE(program.spawned());
    auto status = program.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "the program kept running";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), kExitShellFailed);
    EXPECT_NE(test_support::read_file(err_file).find(
                  "Failed to setup app: error encountered during setup hook: corrupt config " +
                  settings.string() + ": " + reason.error() + "\n"),
              std::string::npos)
        << test_support::read_file(err_file);
    // The start line reached the log before start-up ended; nothing was repaired.
    EXPECT_EQ(count_lines_with(log_lines(*data / "logs"), start_line(*data)), 1u);
    EXPECT_EQ(test_support::read_file(settings), corrupt);
    EXPECT_FALSE(std::filesystem::exists(*data / "history.jsonl"));
}

std::string composed_tint_reply() {
    std::string reply;
    auto ran = run_composed([&reply](platform::GtkShell& shell) {
        // The page must have loaded first: the blank document before it is not the page.
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline && !page_loaded(shell))
            std::this_thread::sleep_for(50ms);
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = call_from_page(shell, "set_window_tint", "{alpha: 178}");
            if (got) {
                reply = *got;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        auto status = call_from_page(shell, "pairing_unlock_status", "{}");
        if (!status || status->find(R"(\"ok\":true)") == std::string::npos)
            reply += " (state unreachable: " + status.value_or(status.error()) + ")";
    });
    if (!ran) return "set-up failed: " + ran.error();
    return reply;
}

TEST_F(StartupTest, SetWindowTintAnswersAcrylicThroughTheBridge) {
    // With WebKit's DMA-BUF renderer, as on a desktop with GPU buffer sharing, the page can be
    // translucent over the tint. (On this virtual display it paints nothing, so the shell's default
    // is the shared-memory renderer on an opaque base; the page's scripts run either way.)
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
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
    int status = -1;
    auto out = rerun_without_compositor(
        "StartupTest.WithoutACompositorSetWindowTintReportsNoBackdrop", &status);
    EXPECT_EQ(status, 0) << out;
}

TEST_F(StartupTest, WithoutASessionBusTheKeychainWarningsAreLoggedOnceEach) {
    temp_.set_env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    auto ran = run_composed([](platform::GtkShell&) {});
    ASSERT_TRUE(ran.has_value()) << ran.error();

    auto data = resolve_data_folder();
    ASSERT_TRUE(data.has_value());
    auto lines = log_lines(*data / "logs");
    EXPECT_EQ(count_lines_with(lines, start_line(*data)), 1u);
    EXPECT_EQ(
        count_lines_with(lines, "WARN yelt_desktop: " + std::string(store::kFallbackInUseWarning)),
        1u);
    EXPECT_EQ(count_lines_with(lines, "WARN " + std::string(store::kKeychainTarget) + ": " +
                                          std::string(store::kKeychainUnavailableWarning)),
              1u);
    // The secrets went to the file instead, and start-up went on to the end.
    EXPECT_TRUE(std::filesystem::exists(*data / "yelt-store.json"));
}

TEST_F(StartupTest, AWindowClosedRightAfterTheStartKeepsEveryLogLineAndTheLocalStorage) {
    temp_.set_env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);  // set-up logs the fallback warnings
    auto data = resolve_data_folder();
    ASSERT_TRUE(data.has_value());
    ComposedRun options{.paths = {*data / "webview", temp_.path() / "cache"},
                        .drive_from_start = true};
    // Each run is a process of its own, as the program is (logging starts once per process):
    // 0 when set-up succeeded and `drive` answered true.
    auto run = [&](const std::function<bool(platform::GtkShell&)>& drive) {
        return test_support::run_forked([&] {
            bool answered = false;
            auto ran =
                run_composed([&](platform::GtkShell& shell) { answered = drive(shell); }, options);
            return ran && answered ? 0 : 1;
        });
    };

    // Closed before the page or set-up is done: set-up still ends, and its lines reach the file.
    ASSERT_EQ(run([](platform::GtkShell&) { return true; }), 0);
    auto lines = log_lines(*data / "logs");
    EXPECT_EQ(count_lines_with(lines, start_line(*data)), 1u);
    EXPECT_EQ(
        count_lines_with(lines, "WARN yelt_desktop: " + std::string(store::kFallbackInUseWarning)),
        1u);
    EXPECT_TRUE(std::filesystem::exists(*data / "yelt-store.json"));

    // Closed as soon as the page has stored a value and made a call that may still wait for
    // set-up: the value is there at the next start.
    EXPECT_EQ(run([](platform::GtkShell& shell) {
                  return wait_for_page(shell) &&
                         page_value(shell,
                                    "localStorage.setItem('pelora.glass', '42');"
                                    "window.webkit.messageHandlers.yelt_command.postMessage("
                                    "JSON.stringify({command: 'get_settings', args: {}}));"
                                    "return true;") == "true";
              }),
              0);
    EXPECT_EQ(run([](platform::GtkShell& shell) {
                  return wait_for_page(shell) &&
                         page_value(shell, "return localStorage.getItem('pelora.glass');") ==
                             "\"42\"";
              }),
              0);
    EXPECT_EQ(count_lines_with(log_lines(*data / "logs"), start_line(*data)), 3u);
}

}  // namespace
}  // namespace yelt::app
