// Everything of one session runs on its connection's strand (the writer, the read loop, the
// stall watch, the proof timer and the pings), so the stream is never touched from two threads
// at once and the session's own fields need no lock. What others may touch (the session's entry
// and its candidacy) sits in the link state behind its session lock.
#include "link/device_session.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/crypto.hpp"
#include "common/limited_wait.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "link/admission.hpp"
#include "link/envelope.hpp"
#include "link/inbound_dispatch.hpp"
#include "link/roster.hpp"
#include "link/session_lines.hpp"
#include "link/session_ping.hpp"
#include "link/stall_watch.hpp"

namespace yelt::link {

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using Keys = std::shared_ptr<const SessionKeys>;

// A connection past its WELCOME: who it is, its keys and queue. Until it is in the session table
// it is one of its key's candidates, and receives nothing; until it is proven it is not shown as
// connected and logs no device line.
struct Session {
    Session(std::shared_ptr<LinkState> l, std::shared_ptr<LinkConnection> c, LinkServerOptions o,
            SessionOrigin from, GuestPlace p)
        : link(std::move(l)),
          conn(std::move(c)),
          options(std::move(o)),
          origin(std::move(from)),
          place(std::move(p)),
          proof_timer(conn->executor()) {}

    std::shared_ptr<LinkState> link;
    std::shared_ptr<LinkConnection> conn;
    LinkServerOptions options;
    SessionOrigin origin;
    // Held until the proof: an unproven connection is a guest (admission.hpp).
    GuestPlace place;
    Keys keys;
    DeviceIdentity identity;
    std::string name;
    std::uint64_t serial = 0;
    std::shared_ptr<SessionReceiver> queue;
    bool in_table = false;
    bool proven = false;
    // Why a candidate was closed by this side.
    std::optional<std::string> end_text;
    asio::steady_timer proof_timer;
    // Closes the connection once its entry has left the link state, however it left (a
    // reconnect's proof replaced it, another connection displaced it, the device was unpaired):
    // what is still queued for a phone that stopped reading holds it open no longer.
    std::optional<std::stop_callback<std::function<void()>>> close_at_end;
};

// Held while a device's connect or disconnect lines are written, so that they reach the log in
// the order of the events although sessions end on any of the runtime's threads.
std::mutex& device_lines_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Seals every queued frame text and sends it, in queue order, until the queue closes or a send
// fails; then closes the connection, which ends the session's read loop too.
asio::awaitable<void> connection_writer(std::shared_ptr<LinkConnection> conn,
                                        std::shared_ptr<SessionReceiver> outgoing, Keys keys) {
    std::string envelope;  // reused for every message
    for (;;) {
        auto next = co_await outgoing->receive();
        if (!next) break;
        EnvelopeNonce nonce{};
        crypto::random_fill(nonce);
        auto sealed = seal_envelope_into(keys->server_to_client.span(), nonce, *next, envelope);
        if (!sealed) {
            log::error(kServerLogTarget, fmt::format("link: seal failed: {}", sealed.error()));
            continue;
        }
        auto writing = conn->write_text(envelope);
        const ErrorCode ec = co_await std::move(writing);
        if (ec) break;
    }
    conn->close();
}

// Closes the session of a phone that has stopped reading: its queue stayed over its bound, or one
// write waited, for `limit`. Closing wakes every sender that waits for room. Ends with the session.
// The queue is shared with the writer, but only senders keep it open: the writer still ends when
// the session's entry goes, and closes the connection, which ends this watch.
asio::awaitable<void> watch_session(std::shared_ptr<LinkConnection> conn,
                                    std::shared_ptr<SessionReceiver> outgoing, std::string id,
                                    std::chrono::milliseconds limit) {
    StallProbe probe{
        [conn] { return conn->closed_by_us(); },
        [conn, outgoing] { return earliest(outgoing->over_bound_since(), conn->write_began()); }};
    const bool stalled = co_await stalled_for(std::move(probe), limit);
    if (!stalled) co_return;
    log::warn(kServerLogTarget, fmt::format("link: closing session of {}: peer not reading", id));
    conn->close();
}

// In the session table: its writer and its stall watch start.
void serve(Session& s) {
    s.in_table = true;
    const async::Executor executor = s.conn->executor();
    async::spawn(executor, "link session writer", connection_writer(s.conn, s.queue, s.keys));
    async::spawn(executor, "link session watch",
                 watch_session(s.conn, s.queue, s.identity.device_id, s.options.stall_limit));
}

// Proven: from now on it is shown and logged, it is a guest no more, and its messages may be as
// large as any. A session it replaced ends once `replaced` is dropped, and then logs
// "disconnected": it is kept until this one has logged "connected", so the lines come in the order
// of the events.
void announce(Session& s, std::optional<DeviceConnection>& replaced) {
    s.proven = true;
    s.place.release();
    s.conn->limit_messages(kMaxMessageBytes);
    s.conn->mark_proven();
    const std::string& id = s.identity.device_id;
    {
        // Another session's "disconnected", written on another thread, never falls between a
        // "reconnected" and its "connected".
        std::lock_guard lines(device_lines_mutex());
        if (replaced && replaced->proven)
            log::info(
                kServerLogTarget,
                fmt::format("link: device '{}' ({}) reconnected — replacing session", s.name, id));
        log::info(kServerLogTarget, fmt::format("link: device '{}' ({}) connected", s.name, id));
    }
    replaced.reset();
}

std::string refusal(SessionAdmission how, const std::string& id) {
    switch (how) {
        case SessionAdmission::NotPaired:
            return fmt::format("device {} is no longer paired", id);
        case SessionAdmission::DeviceIdTaken:
            return device_id_held_text(id);
        default:
            break;
    }
    return fmt::format("new connection of {} gave way to one that proved itself first", id);
}

// The candidate takes its key's session's place (or an empty one): proven when its first frame
// opened, unproven when it sent nothing and the session was found dead.
std::expected<void, std::string> promote(Session& s, bool proven) {
    std::optional<DeviceConnection> replaced;
    const auto how = s.link->promote_candidate(s.identity.pubkey_b64, s.serial, &replaced, proven);
    if (how != SessionAdmission::Registered && how != SessionAdmission::Replaced)
        return std::unexpected(refusal(how, s.identity.device_id));
    serve(s);
    // The page's list changes with the session that left; this one gets its first list.
    push_roster(*s.link);
    if (proven) announce(s, replaced);
    return {};
}

// The unproven session that was served at once proves itself: its own list is as it was.
std::expected<void, std::string> prove(Session& s) {
    const auto how = s.link->prove_session(s.identity.device_id, s.serial);
    if (how != SessionAdmission::Registered)
        return std::unexpected(refusal(how, s.identity.device_id));
    RosterAudience others;
    others.all_but = s.identity.device_id;
    push_roster(*s.link, others);
    std::optional<DeviceConnection> none;
    announce(s, none);
    return {};
}

// A candidate that has sent no frame by the proof limit: the key's session's phone is asked
// whether it is still there. If it answers, the candidate is closed; if not, the session is the
// dead one and the candidate takes its place, unproven.
asio::awaitable<void> await_proof(std::shared_ptr<Session> s) {
    s->proof_timer.expires_after(s->options.proof_limit);
    auto [ec] = co_await s->proof_timer.async_wait(kUseTuple);
    // Checked whatever the timer says: its completion may have been queued before the candidate
    // proved itself or ended.
    if (ec || s->in_table || s->conn->closed_by_us()) co_return;
    bool answers = false;
    if (auto probe = s->link->live_session_probe(s->identity.pubkey_b64)) {
        answers = true;
        if (*probe) {
            auto asked = (*probe)->answers_within(s->options.ping_limit);
            answers = co_await std::move(asked);
        }
        if (s->in_table || s->conn->closed_by_us()) co_return;
    }
    if (answers) {
        s->end_text = fmt::format(
            "new connection of {} closed: it sent no frame and the device's session answers",
            s->identity.device_id);
        s->link->withdraw_candidate(s->identity.pubkey_b64, s->serial);
        s->conn->close();
        co_return;
    }
    auto promoted = promote(*s, false);
    if (!promoted) {
        s->end_text = std::move(promoted).error();
        s->conn->close();
    }
}

// The session's read loop: every text message is opened and dispatched before the next is read.
// An unproven connection's first text message must open under its keys; then it is proven.
asio::awaitable<std::expected<void, std::string>> read_loop(std::shared_ptr<Session> s) {
    LinkState& link = *s->link;
    LinkConnection& conn = *s->conn;
    const DeviceIdentity& device = s->identity;
    const crypto::Bytes key = s->keys->client_to_server.span();
    NonceMemory nonces;
    // Shared with the router's messages, so that the work a frame starts logs within the budget too.
    auto lines = std::make_shared<SessionLines>(conn.executor(), device.device_id);
    OpenBuffers opening;
    RoomWait room;
    for (;;) {
        auto reading = conn.read();
        const LinkConnection::Read got = co_await std::move(reading);
        // A connection that this side closed (its session was replaced or removed, or a send
        // failed) ends normally.
        if (conn.closed_by_us()) co_return std::expected<void, std::string>();
        if (LinkConnection::closed_by_peer(got.ec) || LinkConnection::stream_ended(got.ec))
            co_return std::expected<void, std::string>();
        if (got.ec) co_return std::unexpected(websocket_error(got.ec));
        if (!got.text) continue;
        const std::string_view text = conn.message();
        if (!s->proven) {
            if (s->options.before_proof) s->options.before_proof();
            auto proof = open_envelope_text(key, text, opening);
            if (!proof)
                co_return std::unexpected(fmt::format(
                    "new connection of {} closed: its first frame does not open under its keys "
                    "({}){}",
                    device.device_id, proof.error().reason,
                    s->in_table ? "" : "; the device's session stays"));
            auto proved = s->in_table ? prove(*s) : promote(*s, true);
            if (!proved) co_return std::unexpected(std::move(proved).error());
        }
        const InboundText outcome =
            receive_sealed_text(link, device, key, nonces, *lines, opening, text, &room);
        if (outcome == InboundText::NonceMemoryFull)
            co_return std::unexpected("too many frames in one session: reconnect for fresh keys");
        // A file reception whose disk lags behind: nothing more is read until it has caught up,
        // or until the session is closed (replaced, unpaired, or its writer gone) meanwhile.
        if (room) {
            auto caught_up = std::exchange(room, RoomWait())();
            conn.set_waiting_for_room(true);
            auto waited = co_await async::unless_cancelled(std::move(caught_up), conn.ended());
            conn.set_waiting_for_room(false);
            if (!waited) co_return std::expected<void, std::string>();
        }
    }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_session(std::shared_ptr<LinkState> link,
                                                              std::shared_ptr<LinkConnection> conn,
                                                              AdmittedDevice admitted,
                                                              LinkServerOptions options,
                                                              SessionOrigin origin,
                                                              GuestPlace place) {
    const bool bridged = origin.bridged;
    auto s = std::make_shared<Session>(link, conn, std::move(options), std::move(origin),
                                       std::move(place));
    auto keys = std::make_shared<SessionKeys>();
    keys->server_to_client = std::move(admitted.keys.server_to_client);
    keys->client_to_server = std::move(admitted.keys.client_to_server);
    s->keys = std::move(keys);
    s->identity = DeviceIdentity{admitted.device_id, admitted.pubkey_b64};
    s->name = admitted.name;
    s->serial = link->take_connection_serial();
    const std::string id = admitted.device_id;

    auto [sender, receiver] = make_session_queue();
    s->queue = std::make_shared<SessionReceiver>(std::move(receiver));
    std::shared_ptr<SessionProbe> probe = std::make_shared<SessionPing>(conn, bridged);
    DeviceConnection entry{id, s->name, admitted.pubkey_b64, std::move(sender), s->serial, probe,
                           false, {}};
    s->close_at_end.emplace(entry.end.token().stop_token(), LinkConnection::closer(conn));
    const auto admission =
        link->admit_session(std::move(entry), LinkConnection::closer(conn), s->origin.address);
    switch (admission) {
        case SessionAdmission::Candidate:
            async::spawn(conn->executor(), "link candidate proof", await_proof(s));
            break;
        case SessionAdmission::Registered: {
            // Served at once, unproven: nothing that is shown changes, but the phone gets its
            // first device list unasked.
            serve(*s);
            RosterAudience itself;
            itself.page = false;
            itself.only = id;
            push_roster(*link, itself);
            break;
        }
        default:
            co_return std::unexpected(refusal(admission, id));
    }

    auto result = co_await read_loop(s);

    if (!s->in_table) {
        link->withdraw_candidate(s->identity.pubkey_b64, s->serial);
        conn->close();
        s->proof_timer.cancel();
        if (s->end_text) co_return std::unexpected(*s->end_text);
        co_return result;
    }
    link->unregister_session(id, s->serial);
    conn->close();  // stops the writer, whether or not it has ended
    s->proof_timer.cancel();
    if (s->proven) {
        push_roster(*link);
        std::lock_guard lines(device_lines_mutex());
        log::info(kServerLogTarget,
                  fmt::format("link: device '{}' ({}) disconnected", s->name, id));
    }
    co_return result;
}

}  // namespace yelt::link
