/*
 * Checks that GLib log records sent through the bridge become lines in the program's log file,
 * tagged with level and domain and filtered by YELT_LOG. Each case runs in a forked child, so its
 * environment and the bridge's installation start fresh. The child installs the bridge, starts
 * logging with a fixed clock and emits records, and the parent then compares the dated file with
 * the expected lines.
 */
#include "platform/linux/glib_log_bridge.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/logging.hpp"
#include "support/forked.hpp"
#include "support/temp_dir.hpp"

namespace yelt::platform {
namespace {

using namespace std::chrono;

TEST(GlibLogBridge, RecordsBecomeEventsUnderTheirDomain) {
    struct Case {
        const char* env;  // nullptr: unset
        std::vector<std::string> expected;
    };
    const std::string t = "2025-01-31T08:15:42.000000Z ";
    const Case cases[] = {
        {"debug",
         {t + "DEBUG Gtk: debug 1", t + " WARN GLib-GIO: watch out",
          t + "ERROR Gtk: gtk_widget_show: assertion failed", t + " INFO glib: no domain",
          t + " INFO WebKit: loaded", t + "DEBUG Secret: structured debug"}},
        // The default: up to INFO.
        {nullptr,
         {t + " WARN GLib-GIO: watch out", t + "ERROR Gtk: gtk_widget_show: assertion failed",
          t + " INFO glib: no domain", t + " INFO WebKit: loaded"}},
        // Debug passes the level gate, then the filter decides per domain.
        {"warn,Gtk=debug",
         {t + "DEBUG Gtk: debug 1", t + " WARN GLib-GIO: watch out",
          t + "ERROR Gtk: gtk_widget_show: assertion failed"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        test_support::TempDir scratch;
        auto logs = scratch.path() / "logs";
        std::string label = c.env ? std::string("YELT_LOG=") + c.env : "unset";
        int rc = test_support::run_forked([&] {
            if (c.env) {
                ::setenv("YELT_LOG", c.env, 1);
            } else {
                ::unsetenv("YELT_LOG");
            }
            install_glib_log_bridge();
            // Emitted before logging starts, so it never appears in any expected list.
            g_log("Gtk", G_LOG_LEVEL_WARNING, "before start");  // nothing to log into yet
            const log::LogTime at = log::LogTime(sys_days(2025y / January / 31)) + 8h + 15min + 42s;
            auto guard = log::start_logging(logs, {.clock = [at] { return at; }});
            // A non-zero status fails the ASSERT_EQ in the parent before any file is read.
            if (!guard) return 2;
            install_glib_log_bridge();  // again: no effect (GLib would abort on a second writer)
            g_log("Gtk", G_LOG_LEVEL_DEBUG, "debug %d", 1);
            g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "watch out");
            // CRITICAL is expected to be written as ERROR.
            g_log("Gtk", G_LOG_LEVEL_CRITICAL, "%s: assertion failed", "gtk_widget_show");
            // A null domain is expected as "glib", and MESSAGE as INFO.
            g_log(nullptr, G_LOG_LEVEL_MESSAGE, "no domain");
            g_log("WebKit", G_LOG_LEVEL_INFO, "loaded");
            g_log_structured("Secret", G_LOG_LEVEL_DEBUG, "MESSAGE", "structured %s", "debug");
            guard->release();
            return 0;
        });
        ASSERT_EQ(rc, 0) << label;
        // The file's name comes from the clock's date, so the fixed clock picks the file read
        // here.
        EXPECT_EQ(test_support::read_lines(logs / "yelt.log.2025-01-31"), c.expected) << label;
    }
}

}  // namespace
}  // namespace yelt::platform
