#pragma once
// A link state with a recording page, a router channel and helpers that connect sessions.

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/closed.hpp"
#include "common/unbounded_channel.hpp"
#include "link/link_state.hpp"
#include "platform/ui_dispatcher.hpp"
#include "support/run_async.hpp"

namespace yelt::link::test {

class RecordingPage final : public platform::UiDispatcher {
  public:
    struct Event {
        std::string name;
        std::string payload;
    };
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

class LinkFixture : public ::testing::Test {
  protected:
    LinkFixture() {
        auto [sender, receiver] = async::make_unbounded<RouterMessage>();
        router_inbox = std::make_unique<RouterReceiver>(std::move(receiver));
        link = std::make_shared<LinkState>(page, nullptr, std::move(sender),
                                           [] { return std::string(kOwnId); });
    }

    // Registers a session and returns the receiving end of its outgoing queue.
    SessionReceiver connect(const std::string& device_id, const std::string& pubkey,
                            std::string name = "Phone") {
        auto [sender, receiver] = async::make_unbounded<std::string>();
        link->register_session(DeviceConnection{device_id, std::move(name), pubkey,
                                                std::move(sender), link->take_connection_serial()});
        return std::move(receiver);
    }

    template <typename T>
    static std::expected<T, async::Closed> take(async::UnboundedReceiver<T>& receiver) {
        return test_support::run_async(receiver.receive());
    }
    template <typename T>
    static std::expected<T, async::Closed> take(async::OneshotReceiver<T> receiver) {
        return test_support::run_async(std::move(receiver).receive());
    }

    std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
    std::unique_ptr<RouterReceiver> router_inbox;
    std::shared_ptr<LinkState> link;
};

}  // namespace yelt::link::test
