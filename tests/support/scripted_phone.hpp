#pragma once
// A phone on a session channel of a real link state: it records every frame the PC queues for it,
// answers requests by a script, and sends its own frames through the inbound dispatch, as its
// session's read loop would.

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json_value.hpp"
#include "common/spawn.hpp"
#include "common/unbounded_channel.hpp"
#include "link/inbound_dispatch.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"
#include "support/fake_model_server.hpp"

namespace yelt::test_support {

class ScriptedPhone {
  public:
    struct Script {
        bool approve = true;  // the answer to confirm.request
        // The observation sent for observation.request and after each action.
        json::Value observation = json::Object{
            {"app_state", json::Object{{"foreground", "Launcher"}}},
        };
        // False: the observation after an action does not read, so the PC asks for one.
        bool readable_follow_up = true;
        // False: actions are taken in but never answered.
        bool answers_actions = true;
        // A phone that reads slowly: waits this long before taking each frame off its queue.
        std::chrono::microseconds read_pause{0};
        // A phone that falls behind now and then: after every `stall_every` frames it stops
        // reading until this many bytes wait in its queue (or a second has passed).
        std::size_t stall_every = 0;
        std::size_t stall_until_backlog = 0;
        // False: file chunks are only counted and hashed (received_file), not kept with the
        // other frames, so that a large file costs the test nothing to hold.
        bool keeps_file_chunks = true;
    };

    // The data of every file chunk received so far, in order: its length and SHA-256.
    struct ReceivedFile {
        std::uint64_t bytes = 0;
        std::string sha256;
    };

    // Registers the phone's session under `device_id` (public key "KEY-" + the id) and reads its
    // queue on `executor`.
    ScriptedPhone(std::shared_ptr<link::LinkState> link, const async::Executor& executor,
                  std::string device_id)
        : ScriptedPhone(std::move(link), executor, std::move(device_id), Script()) {}
    ScriptedPhone(std::shared_ptr<link::LinkState> link, const async::Executor& executor,
                  std::string device_id, Script script)
        : state_(std::make_shared<State>()) {
        state_->link = std::move(link);
        state_->identity = {std::move(device_id), ""};
        state_->identity.pubkey_b64 = "KEY-" + state_->identity.device_id;
        state_->script = std::move(script);
        auto [sender, receiver] = link::make_session_queue();
        state_->link->register_session(link::DeviceConnection{
            state_->identity.device_id, "Test Phone", state_->identity.pubkey_b64,
            std::move(sender), state_->link->take_connection_serial()});
        auto queue = std::make_shared<link::SessionReceiver>(std::move(receiver));
        async::spawn(executor, "scripted phone", run(state_, queue));
    }

    [[nodiscard]] const link::DeviceIdentity& identity() const { return state_->identity; }

    // Sends a frame of this phone to the PC, through a session with the WARN budget `lines` when
    // one is given; where it went.
    link::Dispatched send(link::MsgKind kind, json::Value payload,
                          std::optional<std::string> task_id = std::nullopt,
                          link::SessionLines* lines = nullptr) const {
        auto frame = link::new_wire_frame(state_->identity.device_id, "pc", kind,
                                          std::move(task_id), std::move(payload));
        return link::dispatch_inbound_frame(*state_->link, state_->identity, std::move(frame),
                                            nullptr, lines);
    }

    // The frames the PC sent, in order.
    [[nodiscard]] std::vector<link::WireFrame> frames() const {
        std::lock_guard lock(state_->mutex);
        return state_->frames;
    }
    [[nodiscard]] std::vector<link::WireFrame> frames_of(link::MsgKind kind) const {
        std::vector<link::WireFrame> out;
        for (auto& f : frames())
            if (f.type == kind) out.push_back(f);
        return out;
    }
    [[nodiscard]] bool wait_for(link::MsgKind kind, std::size_t count = 1) const {
        return FakeModelServer::wait_until([&] { return frames_of(kind).size() >= count; },
                                           std::chrono::seconds(30));
    }
    // The most bytes of frame text ever waiting in this phone's queue when it took a frame.
    [[nodiscard]] std::size_t largest_backlog() const {
        std::lock_guard lock(state_->mutex);
        return state_->largest_backlog;
    }
    // A phone put in the background: it takes nothing off its queue until it reads again.
    void stop_reading() const { state_->paused = true; }
    void read_again() const { state_->paused = false; }
    // Stops reading once it has answered a file offer.
    void stop_reading_after_offer() const { state_->pause_after_offer = true; }
    // The bytes of frame text waiting in its queue now.
    [[nodiscard]] std::size_t backlog() const { return state_->queued_bytes.load(); }

    [[nodiscard]] ReceivedFile received_file() const {
        std::lock_guard lock(state_->mutex);
        crypto::Sha256 copy = state_->file_hash;
        return {state_->file_bytes, copy.finish_hex()};
    }

  private:
    struct State {
        std::shared_ptr<link::LinkState> link;
        link::DeviceIdentity identity;
        Script script;
        mutable std::mutex mutex;
        std::vector<link::WireFrame> frames;
        std::size_t largest_backlog = 0;
        std::uint64_t file_bytes = 0;
        crypto::Sha256 file_hash;
        std::atomic<bool> paused{false};
        std::atomic<bool> pause_after_offer{false};
        std::atomic<std::size_t> queued_bytes{0};

        void reply(const link::WireFrame& to, link::MsgKind kind, json::Value payload) {
            auto frame = link::new_wire_frame(identity.device_id, to.from, kind, to.task_id,
                                              std::move(payload));
            (void)link::dispatch_inbound_frame(*link, identity, std::move(frame));
        }

        void take_chunk(const link::WireFrame& frame) {
            const json::Value* field = frame.payload.find("b64");
            const std::string* b64 = field ? field->as_string() : nullptr;
            auto data = base64::decode_public(b64 ? *b64 : std::string_view("!"));
            std::lock_guard lock(mutex);
            if (data) {
                file_bytes += data->size();
                file_hash.update(crypto::Bytes(data->data(), data->size()));
            }
            if (script.keeps_file_chunks) frames.push_back(frame);
        }

        void answer(const link::WireFrame& frame) {
            if (frame.type == link::MsgKind::FileChunk) {
                take_chunk(frame);
                return;
            }
            {
                std::lock_guard lock(mutex);
                frames.push_back(frame);
            }
            using link::MsgKind;
            switch (frame.type) {
                case MsgKind::ObservationRequest:
                    reply(frame, MsgKind::Observation, script.observation);
                    break;
                case MsgKind::Action:
                    if (!script.answers_actions) break;
                    reply(frame, MsgKind::ActionResult, json::Object{{"ok", true}});
                    reply(frame, MsgKind::Observation,
                          script.readable_follow_up ? script.observation : json::Value("blurred"));
                    break;
                case MsgKind::ConfirmRequest:
                    reply(frame, MsgKind::ConfirmResponse,
                          json::Object{{"approved", script.approve}});
                    break;
                case MsgKind::FileOffer:
                    // Any payload accepts; this one names the transfer.
                    reply(frame, MsgKind::FileAccept, frame.payload);
                    if (pause_after_offer) paused = true;
                    break;
                default:
                    break;
            }
        }
    };

    static asio::awaitable<void> run(std::shared_ptr<State> state,
                                     std::shared_ptr<link::SessionReceiver> queue) {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        std::size_t taken = 0;
        for (;;) {
            while (state->paused) {
                state->queued_bytes = queue->queued_bytes();
                pause.expires_after(std::chrono::milliseconds(2));
                auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)ec;
            }
            if (state->script.read_pause.count() > 0) {
                pause.expires_after(state->script.read_pause);
                auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)ec;
            }
            if (state->script.stall_every > 0 && ++taken % state->script.stall_every == 0) {
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (queue->queued_bytes() < state->script.stall_until_backlog &&
                       std::chrono::steady_clock::now() < give_up) {
                    pause.expires_after(std::chrono::milliseconds(2));
                    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                    (void)ec;
                }
            }
            {
                const std::size_t backlog = queue->queued_bytes();
                state->queued_bytes = backlog;
                std::lock_guard lock(state->mutex);
                state->largest_backlog = std::max(state->largest_backlog, backlog);
            }
            auto text = co_await queue->receive();
            if (!text) co_return;
            auto frame = link::read_wire_frame(*text);
            if (frame) state->answer(*frame);
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace yelt::test_support
