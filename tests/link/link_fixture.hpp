/*
 * Builds each test's LinkState from members initialized in declaration order: page is created by
 * its member initializer before the constructor body passes it in, the router channel's receiving
 * end is kept in router_inbox, and the own-id callback returns kOwnId. Tests then register
 * sessions with connect and block on one item from any channel with take, while warnings_of builds
 * its own page-less LinkState in a forked child.
 */
#pragma once
// A link state with a recording page, a router channel and helpers that connect sessions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/closed.hpp"
#include "common/logging.hpp"
#include "common/unbounded_channel.hpp"
#include "link/link_state.hpp"
#include "platform/ui_dispatcher.hpp"
#include "support/forked.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace yelt::link::test {

class RecordingPage final : public platform::UiDispatcher {
  public:
    struct Event {
        std::string name;
        std::string payload;
    };
    // Always succeeds; each event is appended under the mutex so events() can copy a consistent
    // snapshot while the link emits.
    std::expected<void, std::string> emit_page_event(std::string_view event,
                                                     std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload_json)});
        return {};
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

inline constexpr std::string_view kOwnId = "pc-own-id";

// Runs `body` with a store-less link state in a child process that logs at WARN (the installed
// logger is process-wide), and returns what it logged, or the body's non-zero code.
inline std::expected<std::string, int> warnings_of(const std::function<int(LinkState&)>& body) {
    // The log directory lives in the parent's temp dir, so it can be read after the child exits;
    // setenv and the logger affect only the child.
    test_support::TempDir temp;
    const auto logs = temp.path() / "logs";
    const int rc = test_support::run_forked([&] {
        ::setenv("YELT_LOG", "warn", 1);
        auto guard = log::start_logging(logs);
        // 100 marks a logger that failed to start, apart from the body's own codes.
        if (!guard) return 100;
        auto [sender, receiver] = async::make_unbounded<RouterMessage>();
        LinkState link(nullptr, nullptr, std::move(sender));
        const int code = body(link);
        guard->release();
        return code;
    });
    // Any non-zero exit code becomes the error, and no log is read then.
    if (rc != 0) return std::unexpected(rc);
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(logs))
        all += test_support::read_file(entry.path());
    return all;
}

class LinkFixture : public ::testing::Test {
  protected:
    LinkFixture() {
        auto [sender, receiver] = async::make_unbounded<RouterMessage>();
        // Held through a pointer so a test can reset it to end the router's side.
        router_inbox = std::make_unique<RouterReceiver>(std::move(receiver));
        link = std::make_shared<LinkState>(page, nullptr, std::move(sender),
                                           [] { return std::string(kOwnId); });
    }

    // Registers a session and returns the receiving end of its outgoing queue.
    SessionReceiver connect(const std::string& device_id, const std::string& pubkey,
                            std::string name = "Phone") {
        auto [sender, receiver] = link::make_session_queue();
        // Each registration takes a fresh serial from the link.
        link->register_session(DeviceConnection{device_id, std::move(name), pubkey,
                                                std::move(sender), link->take_connection_serial()});
        return std::move(receiver);
    }

    template <typename T>
    static std::expected<T, async::Closed> take(async::UnboundedReceiver<T>& receiver) {
        return test_support::run_async(receiver.receive());
    }
    template <typename T>
    static std::expected<T, async::Closed> take(async::ByteBoundedReceiver<T>& receiver) {
        return test_support::run_async(receiver.receive());
    }
    // The oneshot receiver is taken by value and moved into receive, so it can be read once.
    template <typename T>
    static std::expected<T, async::Closed> take(async::OneshotReceiver<T> receiver) {
        return test_support::run_async(std::move(receiver).receive());
    }

    std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
    std::unique_ptr<RouterReceiver> router_inbox;
    std::shared_ptr<LinkState> link;
};

}  // namespace yelt::link::test
