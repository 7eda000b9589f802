#pragma once
// The device link's shared state: built once at start-up and shared by the commands, the router of
// phone messages, the scheduler, the link server and the relay supervisor. The tables of connected
// devices, reply waiters and transfers join it with the link server.

#include <memory>
#include <string>
#include <utility>

#include "common/json_value.hpp"
#include "common/unbounded_channel.hpp"
#include "platform/ui_dispatcher.hpp"

namespace yelt::store {
class SettingsStore;
}

namespace yelt::link {

// A message from a connected phone that the router handles: the sender's device id and the frame.
struct RouterMessage {
    std::string device_id;
    json::Value frame;
};

using RouterSender = async::UnboundedSender<RouterMessage>;
using RouterReceiver = async::UnboundedReceiver<RouterMessage>;

class LinkState {
  public:
    LinkState(std::shared_ptr<platform::UiDispatcher> ui,
              std::shared_ptr<store::SettingsStore> store, RouterSender router)
        : ui_(std::move(ui)), store_(std::move(store)), router_(std::move(router)) {}
    LinkState(const LinkState&) = delete;
    LinkState& operator=(const LinkState&) = delete;

    // Emits page events.
    [[nodiscard]] const std::shared_ptr<platform::UiDispatcher>& ui() const { return ui_; }
    [[nodiscard]] const std::shared_ptr<store::SettingsStore>& store() const { return store_; }
    // Where frames for the router go.
    [[nodiscard]] RouterSender& router() { return router_; }

  private:
    std::shared_ptr<platform::UiDispatcher> ui_;
    std::shared_ptr<store::SettingsStore> store_;
    RouterSender router_;
};

}  // namespace yelt::link
