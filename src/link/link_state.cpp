/*
 * Keeps the link's shared tables under separate mutexes: live sessions by device id, candidate
 * connections by public key that wait to take a session's place, reply waiters, transfer sinks and
 * the single pairing token. A connection enters through admit_session, either straight into the
 * session table or as a candidate that promote_candidate later moves in, displacing or replacing
 * whatever holds its id or key. Serials on connections, waiters and sinks let a late call from an
 * ended or replaced entry miss its successor. Senders look the device up on every send and queue
 * on its session's writer; send_text_when_room waits for room while the session lasts.
 */
#include "link/link_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/limited_wait.hpp"
#include "link/admission.hpp"
#include "link/roster.hpp"
#include "store/settings_store.hpp"

namespace yelt::link {

// The shared error text for a send to a device id that has no session entry at all, proven or not.
std::string not_connected_error(std::string_view device_id) {
    return fmt::format("device {} is not connected", device_id);
}

LinkState::LinkState(std::shared_ptr<platform::UiDispatcher> ui,
                     std::shared_ptr<store::SettingsStore> store, RouterSender router,
                     DeviceIdSource own_device_id)
    : ui_(std::move(ui)),
      store_(std::move(store)),
      router_(std::move(router)),
      own_device_id_(std::move(own_device_id)) {}

// Empty when no id source was given.
std::string LinkState::own_device_id() const {
    return own_device_id_ ? own_device_id_() : std::string();
}

// Values leaving a table are destroyed after its lock is released (they are declared before the
// lock): closing a channel wakes its other end, which is no work for a lock holder.

namespace {

// Stores `value` under `key`; returns the value it replaced.
template <typename Table, typename V = typename Table::mapped_type>
std::optional<V> put(Table& table, std::string_view key, V value) {
    // The key is copied into a std::string only on insertion; the lookup itself uses the
    // string_view.
    auto it = table.find(key);
    if (it == table.end()) {
        table.emplace(std::string(key), std::move(value));
        return std::nullopt;
    }
    // The old value is moved out before it is overwritten, so the caller can let it die outside
    // the lock.
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
}

// Removes and returns the value under `key`, if any.
template <typename Table, typename V = typename Table::mapped_type>
std::optional<V> take(Table& table, std::string_view key) {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    table.erase(it);
    return old;
}

// One device's transfer id: the device id's length keeps any two pairs apart.
std::string transfer_stream_key(std::string_view device_id, std::string_view transfer_id) {
    // Example: device "ab" with transfer "c" gives "2:abc", and device "a" with transfer "bc"
    // gives "1:abc", so the two pairs that plain concatenation would merge stay apart.
    return fmt::format("{}:{}{}", device_id.size(), device_id, transfer_id);
}

}  // namespace

std::uint64_t LinkState::take_connection_serial() {
    // fetch_add returns the value before the increment, so each call gets a distinct serial even
    // across threads.
    return next_connection_serial_.fetch_add(1);
}

// Takes the device id's slot with no admission check and returns true when an entry was already
// there. That entry is destroyed after the lock is released.
bool LinkState::register_session(DeviceConnection connection) {
    std::optional<DeviceConnection> replaced;
    std::unique_lock lock(sessions_mutex_);
    const std::string key = connection.device_id;
    replaced = put(sessions_, key, std::move(connection));
    return replaced.has_value();
}

void LinkState::unregister_session(std::string_view device_id, std::uint64_t serial) {
    std::optional<DeviceConnection> removed;
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(device_id);
    // The serial check keeps a connection that ends late from removing the connection that has
    // since taken its device id.
    if (it == sessions_.end() || it->second.connection_serial != serial) return;
    removed = take(sessions_, device_id);
}

// A linear scan by public key; callers hold sessions_mutex_. Returns end() when no session uses
// the key.
LinkState::Table<DeviceConnection>::iterator LinkState::session_of_key(
    std::string_view pubkey_b64) {
    return std::find_if(sessions_.begin(), sessions_.end(),
                        [&](const auto& entry) { return entry.second.pubkey_b64 == pubkey_b64; });
}

std::vector<store::PairedDevice> LinkState::paired_devices() const {
    // Under the session lock: session lock first, settings lock second, as everywhere.
    if (!store_) return {};
    return store::list_paired(*store_);
}

// Turns a table lookup into the pointer that check_admission and id_kept_from take: null when the
// id has no session.
const DeviceConnection* LinkState::held_by(Table<DeviceConnection>::const_iterator it) const {
    return it == sessions_.end() ? nullptr : &it->second;
}

// Returns a refusal, or nullopt to admit. The pairing check runs only when there is a store;
// without one every key passes and only the id rule of id_kept_from applies.
std::optional<SessionAdmission> LinkState::check_admission(const DeviceConnection& connection,
                                                           const DeviceConnection* holder) const {
    const auto paired = paired_devices();
    if (store_ && std::none_of(paired.begin(), paired.end(), [&](const auto& device) {
            return device.pubkey_b64 == connection.pubkey_b64;
        }))
        return SessionAdmission::NotPaired;
    if (id_kept_from(connection.device_id, connection.pubkey_b64, paired, holder))
        return SessionAdmission::DeviceIdTaken;
    return std::nullopt;
}

// Decides under the exclusive session lock whether a new connection goes straight into the table
// or waits. It goes straight in only when its key has no session anywhere and the id is not held
// by that same key. Otherwise it queues under its key as a candidate, one per address, for
// promote_candidate to move in later.
SessionAdmission LinkState::admit_session(DeviceConnection connection, CandidateCloser close,
                                          std::string_view address) {
    std::optional<Candidate> given_way;
    std::optional<DeviceConnection> displaced;
    {
        std::unique_lock lock(sessions_mutex_);
        auto holder = sessions_.find(connection.device_id);
        // On refusal nothing has changed and nothing is displaced.
        if (const auto refused = check_admission(connection, held_by(holder))) return *refused;
        const bool own_holder =
            holder != sessions_.end() && holder->second.pubkey_b64 == connection.pubkey_b64;
        if (!own_holder && session_of_key(connection.pubkey_b64) == sessions_.end()) {
            // An unproven session of another key under this id gives way at once.
            if (holder != sessions_.end()) {
                displaced.emplace(std::move(holder->second));
                sessions_.erase(holder);
            }
            const std::string key = connection.device_id;
            sessions_.emplace(key, std::move(connection));
            return SessionAdmission::Registered;
        }
        // Creates the key's list on first use; take_candidate erases the list again once it is
        // empty.
        Candidates& of_key = candidates_[connection.pubkey_b64];
        auto same = std::find_if(of_key.begin(), of_key.end(),
                                 [&](const Candidate& c) { return c.address == address; });
        Candidate candidate{std::move(connection), std::move(close), std::string(address)};
        // A second candidate from the same address takes the first one's place. The first is
        // closed below, only after the lock is released.
        if (same == of_key.end()) {
            of_key.push_back(std::move(candidate));
        } else {
            given_way.emplace(std::move(*same));
            *same = std::move(candidate);
        }
    }
    if (given_way && given_way->close) given_way->close();
    return SessionAdmission::Candidate;
}

// Caller holds sessions_mutex_. Matches by connection serial within the key's list and erases the
// list once it empties, so candidates_ never keeps an empty list.
std::optional<LinkState::Candidate> LinkState::take_candidate(std::string_view pubkey_b64,
                                                              std::uint64_t serial) {
    auto found = candidates_.find(pubkey_b64);
    if (found == candidates_.end()) return std::nullopt;
    Candidates& of_key = found->second;
    auto it = std::find_if(of_key.begin(), of_key.end(), [&](const Candidate& c) {
        return c.connection.connection_serial == serial;
    });
    if (it == of_key.end()) return std::nullopt;
    std::optional<Candidate> taken(std::move(*it));
    of_key.erase(it);
    if (of_key.empty()) candidates_.erase(found);
    return taken;
}

// Moves one waiting candidate into the session table. Superseded means it is no longer listed: it
// was withdrawn, outbid from its address, cleared by a proven promotion, or cleared by a
// disconnect. Admission is checked again, since pairings and holders may have changed while it
// waited. A holder of the id with another key is displaced. A session of the same key under any id
// is replaced and, when handed_back is given, returned to the caller.
SessionAdmission LinkState::promote_candidate(std::string_view pubkey_b64, std::uint64_t serial,
                                              std::optional<DeviceConnection>* handed_back,
                                              bool proven) {
    std::optional<DeviceConnection> replaced;
    std::optional<DeviceConnection> displaced;
    std::optional<Candidate> candidate;
    Candidates yielding;
    SessionAdmission how = SessionAdmission::Registered;
    {
        std::unique_lock lock(sessions_mutex_);
        candidate = take_candidate(pubkey_b64, serial);
        if (!candidate) return SessionAdmission::Superseded;
        DeviceConnection& connection = candidate->connection;
        auto holder = sessions_.find(connection.device_id);
        // A refused candidate has already left the list; it is not closed here, and the caller
        // gets the refusal.
        if (const auto refused = check_admission(connection, held_by(holder))) return *refused;
        if (holder != sessions_.end() && holder->second.pubkey_b64 != connection.pubkey_b64) {
            displaced.emplace(std::move(holder->second));
            sessions_.erase(holder);
        }
        // This runs after the displacement, so a holder of the same key under this id is found
        // here and reported as Replaced.
        if (auto live = session_of_key(connection.pubkey_b64); live != sessions_.end()) {
            replaced.emplace(std::move(live->second));
            sessions_.erase(live);
            how = SessionAdmission::Replaced;
        }
        connection.proven = proven;
        const std::string key = connection.device_id;
        sessions_.emplace(key, std::move(connection));
        // Only a proven promotion clears the key's other candidates, closing them once the lock is
        // released. An unproven one leaves them waiting.
        if (proven) {
            if (auto rest = candidates_.find(pubkey_b64); rest != candidates_.end()) {
                yielding = std::move(rest->second);
                candidates_.erase(rest);
            }
        }
    }
    for (auto& other : yielding)
        if (other.close) other.close();
    // Without handed_back, the replaced session is destroyed on return, after the lock is
    // released.
    if (replaced && handed_back) *handed_back = std::move(replaced);
    return how;
}

// Marks the session proven only while this connection still holds the id; a connection that was
// replaced gets Superseded.
SessionAdmission LinkState::prove_session(std::string_view device_id, std::uint64_t serial) {
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(device_id);
    if (it == sessions_.end() || it->second.connection_serial != serial)
        return SessionAdmission::Superseded;
    it->second.proven = true;
    return SessionAdmission::Registered;
}

// Drops the candidate without calling its close; a serial that is no longer listed is ignored.
void LinkState::withdraw_candidate(std::string_view pubkey_b64, std::uint64_t serial) {
    std::optional<Candidate> removed;
    std::unique_lock lock(sessions_mutex_);
    removed = take_candidate(pubkey_b64, serial);
}

// Looks across all sessions, proven or not, and returns the probe of the first session whose key
// matches. Returns nullopt when the key has no session.
std::optional<std::shared_ptr<SessionProbe>> LinkState::live_session_probe(
    std::string_view pubkey_b64) const {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_)
        if (session.pubkey_b64 == pubkey_b64) return session.probe;
    return std::nullopt;
}

// Makes one entry per paired device, in the paired list's order, so sessions of unpaired keys
// never appear. A matching session supplies the live device id and name and marks the entry
// connected. With unproven_too, sessions that do not take requests count as well.
std::vector<DeviceListEntry> LinkState::merge_device_list(
    const Table<DeviceConnection>& sessions, const std::vector<store::PairedDevice>& paired,
    bool unproven_too) {
    std::vector<DeviceListEntry> entries;
    entries.reserve(paired.size());
    for (const auto& device : paired) {
        DeviceListEntry entry{device.device_id, device.name, device.pubkey_b64, device.device_type,
                              false};
        for (const auto& [id, session] : sessions) {
            if ((unproven_too || takes_requests(session)) &&
                session.pubkey_b64 == device.pubkey_b64) {
                entry.device_id = session.device_id;
                entry.name = session.name;
                entry.connected = true;
                break;
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<DeviceListEntry> LinkState::list_link_devices() const {
    std::shared_lock lock(sessions_mutex_);
    return merge_device_list(sessions_, paired_devices());
}

// pairing is passed through to id_kept_from, which applies the rule.
bool LinkState::device_id_held(std::string_view device_id, std::string_view pubkey_b64,
                               bool pairing) const {
    std::shared_lock lock(sessions_mutex_);
    return id_kept_from(device_id, pubkey_b64, paired_devices(), held_by(sessions_.find(device_id)),
                        pairing);
}

// nullopt unless the id's session takes requests.
std::optional<DeviceIdentity> LinkState::connected_device(std::string_view device_id) const {
    auto session = proven_session(device_id);
    if (!session) return std::nullopt;
    return std::move(session->device);
}

std::optional<SessionRef> LinkState::proven_session(std::string_view device_id) const {
    std::shared_lock lock(sessions_mutex_);
    auto it = sessions_.find(device_id);
    if (it == sessions_.end() || !takes_requests(it->second)) return std::nullopt;
    // The reference is built under the shared lock, so the entry cannot be removed while it is
    // read.
    return it->second.ref();
}

// Ids of connected paired devices, counting sessions that are not yet proven.
std::vector<std::string> LinkState::session_devices() const {
    std::shared_lock lock(sessions_mutex_);
    std::vector<std::string> ids;
    for (auto& entry : merge_device_list(sessions_, paired_devices(), true))
        if (entry.connected) ids.push_back(std::move(entry.device_id));
    return ids;
}

std::expected<void, std::string> queue_frame_text(const SessionSender& outgoing, MsgKind kind,
                                                  std::string text) {
    // These two kinds go through send_latest, each under its own slot, and are never refused as
    // full; only a closed writer fails them.
    if (kind == MsgKind::DevicesRoster || kind == MsgKind::ScheduleUpdate) {
        // Kinds are numbered from 1 here: 0 is "never replaced".
        if (!outgoing.send_latest(std::move(text), static_cast<std::uint32_t>(kind) + 1))
            return std::unexpected(std::string(kPeerConnectionClosed));
        return {};
    }
    // Any other kind fails at once when the queue is full. send_text_when_room is the path that
    // waits.
    switch (outgoing.try_send(text)) {
        case async::TrySend::Queued:
            return {};
        case async::TrySend::Full:
            return std::unexpected(std::string(kPeerNotReading));
        case async::TrySend::Closed:
            break;
    }
    return std::unexpected(std::string(kPeerConnectionClosed));
}

std::expected<void, std::string> LinkState::send_to_device(std::string_view device_id,
                                                           const WireFrame& frame) {
    // The frame is serialized before the lock is taken, so the JSON work does not hold up writers
    // of the table.
    std::string text = wire_frame_to_json(frame);
    std::shared_lock lock(sessions_mutex_);
    // Any session under the id accepts the frame, proven or not.
    auto it = sessions_.find(device_id);
    if (it == sessions_.end()) return std::unexpected(not_connected_error(device_id));
    return queue_frame_text(it->second.outgoing, frame.type, std::move(text));
}

// Does the same lookup as send_to_device, but a full queue returns what to wait on instead of an
// error: the writer's room signal, the session's end token and the serial of the session found.
// text is taken by reference so the caller keeps it for the next attempt.
std::expected<std::optional<FullQueue>, std::string> LinkState::queue_unless_full(
    std::string_view device_id, std::string& text, std::uint64_t serial) {
    std::shared_lock lock(sessions_mutex_);
    auto it = sessions_.find(device_id);
    if (it == sessions_.end()) return std::unexpected(not_connected_error(device_id));
    // A serial of 0 accepts whichever session holds the id; any other serial ties the send to one
    // connection.
    if (serial != 0 && it->second.connection_serial != serial)
        return std::unexpected(std::string(kPeerConnectionClosed));
    const SessionSender& outgoing = it->second.outgoing;
    switch (outgoing.try_send(text)) {
        case async::TrySend::Queued:
            return std::optional<FullQueue>();
        case async::TrySend::Full:
            return std::optional<FullQueue>(FullQueue{
                outgoing.wait_for_room(), it->second.end.token(), it->second.connection_serial});
        case async::TrySend::Closed:
            break;
    }
    return std::unexpected(std::string(kPeerConnectionClosed));
}

asio::awaitable<std::expected<void, std::string>> send_when_room(std::shared_ptr<LinkState> link,
                                                                 std::string device_id,
                                                                 WireFrame frame) {
    return send_text_when_room(std::move(link), std::move(device_id), wire_frame_to_json(frame));
}

namespace {

// True once the queue has room; false once its writer is gone or its session has ended
// (replaced, removed or closed), whichever comes first.
asio::awaitable<bool> room_while_session_lasts(FullQueue full) {
    // unless_cancelled yields nullopt when the session's end fires first, and value_or maps that
    // to false.
    auto waited = co_await async::unless_cancelled(std::move(full.room), std::move(full.ended));
    co_return waited.value_or(false);
}

}  // namespace

// Example: the queue of serial 7 is full and its session ends. With a serial of 0, the loop
// records 7 and retries. If serial 8 now holds the id, the frame goes there or waits on it. If
// serial 7 is still listed and full, the attempt returns closed. If no session remains,
// not_connected_error comes back.
asio::awaitable<std::expected<void, std::string>> send_text_when_room(
    std::shared_ptr<LinkState> link, std::string device_id, std::string text,
    std::uint64_t serial) {
    // The session whose end ended the last wait: never waited on again, so nothing spins on a
    // session that has ended but not yet left the table.
    std::optional<std::uint64_t> ended;
    for (;;) {
        // The device is looked up again each time, as every send does.
        auto attempt = link->queue_unless_full(device_id, text, serial);
        if (!attempt) co_return std::unexpected(std::move(attempt).error());
        // An engaged result that holds an empty optional means the frame was queued.
        if (!attempt->has_value()) co_return std::expected<void, std::string>();
        const std::uint64_t full = (*attempt)->serial;
        if (full == ended) co_return std::unexpected(std::string(kPeerConnectionClosed));
        auto waiting = room_while_session_lasts(std::move(**attempt));
        const bool room = co_await std::move(waiting);
        if (room) continue;
        // A request's frames end with their session; any other frame goes to the session that
        // replaced it, if there is one.
        if (serial != 0) co_return std::unexpected(std::string(kPeerConnectionClosed));
        ended = full;
    }
}

// Returns the first request-taking session the table yields; which one that is depends on the
// table's iteration order.
std::optional<std::string> LinkState::first_connected_device() const {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_)
        if (takes_requests(session)) return id;
    return std::nullopt;
}

// The paired list is read once, under the session lock, and joined to each request-taking session.
std::vector<RosterCandidate> LinkState::connected_devices() const {
    std::vector<RosterCandidate> candidates;
    std::shared_lock lock(sessions_mutex_);
    const auto paired = paired_devices();
    candidates.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_)
        if (takes_requests(session)) candidates.push_back(connected_device_info(session, paired));
    return candidates;
}

// Removes every session and candidate of the key. Removed sessions are destroyed when the inner
// block ends, after the lock is released, and candidates are closed after that.
void LinkState::disconnect_device(std::string_view pubkey_b64) {
    {
        std::optional<Candidates> candidates;
        {
            std::vector<DeviceConnection> removed;
            std::unique_lock lock(sessions_mutex_);
            for (auto it = sessions_.begin(); it != sessions_.end();) {
                if (it->second.pubkey_b64 == pubkey_b64) {
                    removed.push_back(std::move(it->second));
                    it = sessions_.erase(it);
                } else {
                    ++it;
                }
            }
            candidates = take(candidates_, pubkey_b64);
        }
        if (candidates)
            for (auto& candidate : *candidates)
                if (candidate.close) candidate.close();
    }
    // The roster goes out only after every lock here is released and the candidates are closed.
    push_roster(*this);
}

// Swaps both tables out whole, so the lock is held only for the swaps. Unlike disconnect_device,
// it pushes no roster.
void LinkState::disconnect_all_devices() {
    Table<Candidates> candidates;
    {
        Table<DeviceConnection> removed;
        std::unique_lock lock(sessions_mutex_);
        removed.swap(sessions_);
        candidates.swap(candidates_);
    }
    for (auto& [key, of_key] : candidates)
        for (auto& candidate : of_key)
            if (candidate.close) candidate.close();
}

async::OneshotReceiver<WireFrame> LinkState::register_waiter(MsgKind kind,
                                                             std::string_view correlation,
                                                             std::string_view device_id) {
    // Ties the reply to the device's current proven identity. For a device that is not proven,
    // expected is empty; an empty optional compares unequal to any identity, so take_waiter never
    // hands that waiter a reply.
    return add_waiter(kind, correlation, connected_device(device_id)).first;
}

std::pair<async::OneshotReceiver<WireFrame>, std::uint64_t> LinkState::add_waiter(
    MsgKind kind, std::string_view correlation, std::optional<DeviceIdentity> expected) {
    auto [sender, receiver] = async::make_oneshot<WireFrame>();
    const std::string key = waiter_key(kind, correlation);
    const std::uint64_t serial = next_waiter_serial_.fetch_add(1);
    std::optional<Waiter> replaced;
    std::lock_guard lock(waiters_mutex_);
    // A second waiter under the same kind and correlation takes the key's place. The serial lets
    // the first waiter's remove_waiter leave the newcomer alone.
    replaced = put(waiters_, key, Waiter{std::move(expected), std::move(sender), serial});
    return {std::move(receiver), serial};
}

void LinkState::remove_waiter(std::string_view key, std::uint64_t serial) {
    std::optional<Waiter> removed;
    std::lock_guard lock(waiters_mutex_);
    auto it = waiters_.find(key);
    if (it == waiters_.end() || it->second.serial != serial) return;
    removed = take(waiters_, key);
}

// Registers the waiter first and then hooks its removal onto the session's end, so a session that
// has already ended removes it at once.
ReplyWaiter::ReplyWaiter(std::shared_ptr<LinkState> link, MsgKind kind,
                         std::string_view correlation, const SessionRef& session)
    : link_(std::move(link)), key_(waiter_key(kind, correlation)) {
    auto [receiver, serial] = link_->add_waiter(kind, correlation, session.device);
    reply_.emplace(std::move(receiver));
    serial_ = serial;
    // Runs at once when the session has ended already, else on the thread that drops its entry
    // (never under the session lock). The link state outlives every waiter of it.
    on_session_end_.emplace(session.ended.stop_token(), [link = link_.get(), key = key_, serial] {
        link->remove_waiter(key, serial);
    });
}

ReplyWaiter::~ReplyWaiter() {
    // Waits for a session end that is running the callback on another thread.
    on_session_end_.reset();
    // Removes by serial, so a waiter that has since replaced this one under the same key stays.
    link_->remove_waiter(key_, serial_);
}

// Hands the receiver over; reply_ is left empty afterwards.
async::OneshotReceiver<WireFrame> ReplyWaiter::take_reply() {
    auto reply = std::move(*reply_);
    reply_.reset();
    return reply;
}

// Removes whatever waiter holds the key, with no serial check.
void LinkState::cancel_waiter(MsgKind kind, std::string_view correlation) {
    const std::string key = waiter_key(kind, correlation);
    std::optional<Waiter> removed;
    std::lock_guard lock(waiters_mutex_);
    removed = take(waiters_, key);
}

std::optional<async::OneshotSender<WireFrame>> LinkState::take_waiter(
    std::string_view key, const DeviceIdentity& sender) {
    std::lock_guard lock(waiters_mutex_);
    auto it = waiters_.find(key);
    // A frame from another device leaves the waiter in place, so it can still be answered by the
    // device it expects.
    if (it == waiters_.end() || it->second.expected != sender) return std::nullopt;
    auto reply = std::move(it->second.reply);
    waiters_.erase(it);
    return reply;
}

// Returns the sink's address as its name, so remove_transfer_stream can remove this sink only and
// not one that later took the same key.
const void* LinkState::insert_transfer_sink(std::string_view transfer_id,
                                            std::string_view device_id, TransferSink sink) {
    // As with waiters, a device that is not proven gets an empty expected identity, which
    // queue_on_transfer_stream never matches.
    auto expected = connected_device(device_id);
    std::optional<TransferStream> replaced;
    const std::string key = transfer_stream_key(device_id, transfer_id);
    auto shared = std::make_shared<const TransferSink>(std::move(sink));
    const void* name = shared.get();
    std::lock_guard lock(streams_mutex_);
    replaced = put(streams_, key, TransferStream{std::move(expected), std::move(shared)});
    return name;
}

async::UnboundedReceiver<WireFrame> LinkState::insert_transfer_stream(std::string_view transfer_id,
                                                                      std::string_view device_id) {
    auto [sender, receiver] = async::make_unbounded<WireFrame>();
    // A reception that has already ended loses the frame, as it would have ignored it.
    insert_transfer_sink(transfer_id, device_id,
                         [frames = std::move(sender)](WireFrame frame) -> RoomWait {
                             (void)frames.send(std::move(frame));
                             // The channel is unbounded, so this sink returns an empty RoomWait
                             // and never asks the sender to wait.
                             return {};
                         });
    return std::move(receiver);
}

void LinkState::remove_transfer_stream(std::string_view transfer_id, std::string_view device_id,
                                       const void* only) {
    std::optional<TransferStream> removed;
    const std::string key = transfer_stream_key(device_id, transfer_id);
    std::lock_guard lock(streams_mutex_);
    // A null only removes whatever sink holds the key.
    if (only) {
        auto it = streams_.find(key);
        if (it == streams_.end() || it->second.sink.get() != only) return;
    }
    removed = take(streams_, key);
}

// Returns false, with frame untouched, when no sink is registered for this sender's device and
// transfer or when the identity differs. The frame is moved only into a matching sink.
bool LinkState::queue_on_transfer_stream(std::string_view transfer_id, const DeviceIdentity& sender,
                                         WireFrame& frame, RoomWait* room) {
    const std::string key = transfer_stream_key(sender.device_id, transfer_id);
    std::shared_ptr<const TransferSink> sink;
    {
        std::lock_guard lock(streams_mutex_);
        auto it = streams_.find(key);
        if (it == streams_.end() || it->second.expected != sender) return false;
        // The shared_ptr copy keeps the sink alive even if it is removed while it runs outside the
        // lock.
        sink = it->second.sink;
    }
    // The sink's work (a piece decoded and hashed) holds no lock that other receptions need.
    RoomWait wait = (*sink)(std::move(frame));
    if (room) *room = std::move(wait);
    return true;
}

// Accepts a token only for the current generation, replacing any token already held; a token made
// before advance_pairing_generation is refused.
bool LinkState::issue_pairing_token(PairingToken token) {
    std::lock_guard lock(token_mutex_);
    if (token.generation != pairing_generation_.load()) return false;
    pairing_token_ = std::move(token);
    return true;
}

void LinkState::clear_pairing_token() {
    std::lock_guard lock(token_mutex_);
    pairing_token_.reset();
}

// Single use: a valid token is cleared in the same locked step, so two pairings cannot both
// consume it. valid runs under token_mutex_.
std::optional<std::uint64_t> LinkState::consume_pairing_token(
    const std::function<bool(const PairingToken&)>& valid) {
    std::lock_guard lock(token_mutex_);
    if (!pairing_token_ || !valid(*pairing_token_)) return std::nullopt;
    const std::uint64_t generation = pairing_token_->generation;
    pairing_token_.reset();
    return generation;
}

// The generation is bumped and the token cleared under token_mutex_, the lock that
// issue_pairing_token checks the generation under. So no token of the old generation can be issued
// or consumed afterwards.
void LinkState::advance_pairing_generation() {
    std::lock_guard lock(token_mutex_);
    pairing_generation_.fetch_add(1);
    pairing_token_.reset();
}

}  // namespace yelt::link
