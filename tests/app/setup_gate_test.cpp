// What set-up and the end of the run share: a close that leaves set-up's long-lived tasks unstarted
// is logged once, and at the close itself when logging runs, since a set-up that waits on the
// credential store may never come back to say so.

#include "app/setup_gate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/forked.hpp"
#include "support/temp_dir.hpp"

namespace yelt::app {
namespace {

// How often the close is logged in the files of `logs`.
std::size_t lines_about_the_close(const std::filesystem::path& logs) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        const std::string text = test_support::read_file(entry.path());
        for (auto at = text.find(kClosedDuringSetup); at != std::string::npos;
             at = text.find(kClosedDuringSetup, at + 1))
            ++count;
    }
    return count;
}

TEST(SetupGateTest, ACloseBeforeTheLongLivedTasksStartIsLoggedOnce) {
    enum class Order {
        CloseWhileSetUpWaits,  // set-up never comes back before the run ends
        CloseThenSetUpComesBack,
        CloseBeforeLoggingStarts,
        CloseAfterTheTasksStarted,
    };
    struct Case {
        const char* name;
        Order order;
        std::size_t lines;
    };
    const Case cases[] = {
        {"close while set-up waits", Order::CloseWhileSetUpWaits, 1},
        {"close, then set-up comes back", Order::CloseThenSetUpComesBack, 1},
        {"close before logging starts", Order::CloseBeforeLoggingStarts, 1},
        {"close after the tasks started", Order::CloseAfterTheTasksStarted, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir scratch;
        const auto logs = scratch.path() / "logs";
        // Logging is process-wide: each case starts it in a process of its own.
        const int rc = test_support::run_forked([&] {
            SetupGate gate;
            bool ran = false;
            auto start = [&ran](std::optional<log::LogGuard>) { ran = true; };
            auto start_logging = [&] {
                auto guard = log::start_logging(logs);
                if (!guard) return false;
                gate.keep_log_guard(std::move(*guard));
                return true;
            };
            switch (c.order) {
                case Order::CloseWhileSetUpWaits:
                    if (!start_logging()) return 2;
                    gate.close();  // the window's close
                    gate.close();  // the end of the run
                    gate.release_log_guard();
                    if (gate.start_unless_closed(start)) return 3;
                    break;
                case Order::CloseThenSetUpComesBack:
                    if (!start_logging()) return 2;
                    gate.close();
                    if (gate.start_unless_closed(start)) return 3;
                    gate.close();
                    gate.release_log_guard();
                    break;
                case Order::CloseBeforeLoggingStarts:
                    gate.close();
                    if (!start_logging()) return 2;
                    if (gate.start_unless_closed(start)) return 3;
                    gate.release_log_guard();
                    break;
                case Order::CloseAfterTheTasksStarted: {
                    if (!start_logging()) return 2;
                    std::optional<log::LogGuard> kept;
                    if (!gate.start_unless_closed([&](std::optional<log::LogGuard> guard) {
                            ran = true;
                            kept = std::move(guard);
                        }))
                        return 3;
                    gate.close();
                    gate.close();
                    if (kept) kept->release();
                    return ran ? 0 : 4;
                }
            }
            return ran ? 4 : 0;
        });
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(lines_about_the_close(logs), c.lines);
    }
}

}  // namespace
}  // namespace yelt::app
