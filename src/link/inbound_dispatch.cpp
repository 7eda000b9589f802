/*
 * Routes one opened frame from a session. Transfer pieces go first to their transfer stream, then
 * a pending waiter for the frame's kind and correlation gets it, then task and offer messages go
 * to the router; pings are answered and error envelopes shown, and anything else is logged.
 * receive_sealed_text comes before that: it opens the envelope, refuses replays by nonce, parses
 * the frame, dispatches it and reports when the session's nonce memory is full. WARN lines caused
 * by the peer are rationed by the session's SessionLines.
 */
#include "link/inbound_dispatch.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "link/link_state.hpp"
#include "link/session_lines.hpp"

namespace yelt::link {

namespace {

bool is_transfer_piece(MsgKind kind) {
    return kind == MsgKind::FileChunk || kind == MsgKind::FileComplete;
}

bool goes_to_router(MsgKind kind) {
    return kind == MsgKind::TaskRequest || kind == MsgKind::TaskCancel ||
           kind == MsgKind::FileOffer;
}

void answer_ping(LinkState& link, const DeviceIdentity& sender) {
    WireFrame pong = new_wire_frame(link.own_device_id(), sender.device_id, MsgKind::Ping,
                                    std::nullopt, json::Value(json::Object{}));
    // Goes to the device's current session; a gone or closed one gets no answer.
    (void)link.send_to_device(sender.device_id, pong);
}

// Whether a WARN line that the session's peer caused is written.
bool within(SessionLines* lines) {
    // With no SessionLines every line is written; otherwise take() decides and uses up one line of
    // the allowance.
    return !lines || lines->take();
}

void show_error(LinkState& link, const DeviceIdentity& sender, const json::Value& payload,
                SessionLines* lines) {
    std::string text = json::to_string(payload);
    if (within(lines))
        log::warn(kServerLogTarget,
                  fmt::format("link: error envelope from {}: {}", sender.device_id, text));
    if (link.ui()) (void)link.ui()->emit_page_event(kLinkErrorEvent, std::move(text));
}

}  // namespace

Dispatched dispatch_inbound_frame(LinkState& link, const DeviceIdentity& sender, WireFrame frame,
                                  RoomWait* room, SessionLines* lines) {
    // Taken before the frame is moved anywhere, since each route below may consume it.
    const std::string correlation = correlation_of(frame);

    // A transfer piece that no stream takes falls through to the waiter and router checks like any
    // other frame.
    if (is_transfer_piece(frame.type) &&
        link.queue_on_transfer_stream(correlation, sender, frame, room))
        return Dispatched::TransferStream;

    // The waiter is looked up by kind, correlation and sender.
    if (auto waiter = link.take_waiter(waiter_key(frame.type, correlation), sender)) {
        // A waiter that gave up loses the frame.
        (void)waiter->send(std::move(frame));
        return Dispatched::Waiter;
    }

    if (goes_to_router(frame.type)) {
        // The router gets a shared handle to the same allowance, so lines it writes for this
        // session count against it.
        std::shared_ptr<SessionLines> budget = lines ? lines->shared() : nullptr;
        (void)link.router().send(RouterMessage{sender.device_id, std::move(frame), std::move(budget)});
        return Dispatched::Router;
    }
    switch (frame.type) {
        case MsgKind::Ping:
            answer_ping(link, sender);
            return Dispatched::PingAnswered;
        case MsgKind::Error:
            show_error(link, sender, frame.payload, lines);
            return Dispatched::ErrorShown;
        default:
            if (within(lines))
                log::warn(kServerLogTarget,
                          fmt::format("link: unexpected {} from {} (no pending waiter)",
                                      kind_name(frame.type), sender.device_id));
            return Dispatched::Unexpected;
    }
}

// Convenience form: fresh buffers on each call and no RoomWait.
InboundText receive_sealed_text(LinkState& link, const DeviceIdentity& sender,
                                crypto::Bytes client_to_server, NonceMemory& nonces,
                                SessionLines& lines, std::string_view text) {
    OpenBuffers buffers;
    return receive_sealed_text(link, sender, client_to_server, nonces, lines, buffers, text);
}

InboundText receive_sealed_text(LinkState& link, const DeviceIdentity& sender,
                                crypto::Bytes client_to_server, NonceMemory& nonces,
                                SessionLines& lines, OpenBuffers& buffers, std::string_view text,
                                RoomWait* room) {
    auto opened = open_envelope_text(client_to_server, text, buffers);
    if (!opened) {
        const EnvelopeRefusal& refusal = opened.error();
        if (lines.take())
            log::warn(kServerLogTarget,
                      refusal.not_envelope
                          ? fmt::format("link: non-envelope frame from {}: {}", sender.device_id,
                                        refusal.reason)
                          : fmt::format("link: failed to decrypt frame from {}: {}",
                                        sender.device_id, refusal.reason));
        return InboundText::Skipped;
    }
    // Only a frame that opened is remembered; a replay is dropped before it is parsed or
    // dispatched.
    if (!nonces.remember(*opened)) {
        if (lines.take())
            log::warn(kServerLogTarget,
                      fmt::format("link: replayed frame from {} dropped", sender.device_id));
        return InboundText::Replayed;
    }
    // A frame whose JSON is bad has still used its nonce.
    auto frame = read_wire_frame(buffers.plaintext);
    if (!frame) {
        if (lines.take())
            log::warn(kServerLogTarget, fmt::format("link: bad envelope JSON from {}: {}",
                                                    sender.device_id, frame.error()));
    } else {
        (void)dispatch_inbound_frame(link, sender, std::move(*frame), room, &lines);
    }
    // Checked after dispatch, so the frame that fills the memory is still delivered;
    // NonceMemoryFull is returned even when that frame did not parse.
    if (nonces.full()) {
        if (lines.take())
            log::warn(kServerLogTarget,
                  fmt::format("link: session of {} has used its frame allowance — closing it so "
                              "that the phone reconnects with fresh keys",
                              sender.device_id));
        return InboundText::NonceMemoryFull;
    }
    // A frame that opened but did not parse counts as Skipped.
    return frame ? InboundText::Dispatched : InboundText::Skipped;
}

}  // namespace yelt::link
