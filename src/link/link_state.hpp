#pragma once
// The device link's shared state: the live device sessions, the replies tasks wait for, the streams
// of running file receptions, the pairing token and the bound port. Built once at start-up and
// shared by the commands, the phone-message router, the scheduler, the link server and the relay.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/awaitable.hpp"
#include "common/oneshot.hpp"
#include "common/unbounded_channel.hpp"
#include "link/bridge_ports.hpp"
#include "link/device_connection.hpp"
#include "link/msg_kind.hpp"
#include "link/roster.hpp"
#include "link/wire_frame.hpp"
#include "platform/ui_dispatcher.hpp"

namespace yelt::store {
class SettingsStore;
}

namespace yelt::link {

class SessionLines;

// A message from a connected phone for the router: the sender's device id and the frame, and the
// WARN budget of the session it came through (none: every line is written), which the lines about
// the work it starts share.
struct RouterMessage {
    std::string device_id;
    WireFrame frame;
    std::shared_ptr<SessionLines> lines;
};

using RouterSender = async::UnboundedSender<RouterMessage>;
using RouterReceiver = async::UnboundedReceiver<RouterMessage>;

// The one-time pairing token, when it was issued (on the monotonic clock) and the pairing
// generation it was issued under.
struct PairingToken {
    std::string token;
    std::chrono::steady_clock::time_point issued_at;
    std::uint64_t generation = 0;
};

// Reads the PC's own device id (from the settings store).
using DeviceIdSource = std::function<std::string()>;

// What a transfer sink asks of the session that handed it a frame: nothing (empty), or to await
// this before the session reads its next message, because the reception has no room for more
// until its disk has caught up. The session then reads nothing meanwhile, which holds the phone
// back through the connection itself.
using RoomWait = std::function<asio::awaitable<void>()>;

// Takes the frames of one incoming transfer in arrival order, on the thread of the session that
// read them, so that a piece needs no hand-off to another thread. It must neither block nor wait;
// two sessions of one device (the one being replaced and its successor) may call it at once, and
// a call may still come just after the sink left the table.
using TransferSink = std::function<RoomWait(WireFrame)>;

inline constexpr std::string_view kPeerConnectionClosed = "peer connection closed";
// "device {} is not connected" with the device id.
[[nodiscard]] std::string not_connected_error(std::string_view device_id);

enum class SessionAdmission : std::uint8_t {
    Registered,
    Replaced,
    NotPaired,
    DeviceIdTaken,
    Candidate,   // the key has a session: the connection must prove that it holds the key
    Superseded,  // no longer the key's (another proved itself first, or the key was unpaired)
};

// A session's queue found over its bound: the wait for its room (true once it has room, false
// once its writer is gone), the session's end, which ends that wait too, and the session's
// connection serial. The wait holds no sender of the queue, so a waiter keeps no replaced
// session's connection open.
struct FullQueue {
    asio::awaitable<bool> room;
    async::CancelToken ended;
    std::uint64_t serial = 0;
};

// Ends a candidate's connection; called from any thread, outside the link state's locks.
using CandidateCloser = std::function<void()>;

inline constexpr std::string_view kPeerNotReading = "peer not reading";

// Queues a frame's text on a session by the frame's kind: a device list or a schedule update takes
// the place of an unsent one of its kind (only the latest matters); any other frame is queued
// unless the queue is over its bound, and is then dropped ("peer not reading"; a frame that must
// arrive goes through send_when_room instead). Error "peer connection closed" when the session's
// writer is gone.
[[nodiscard]] std::expected<void, std::string> queue_frame_text(const SessionSender& outgoing,
                                                                MsgKind kind, std::string text);

// Every table has its own lock, held only inside one operation and never across a wait; no
// operation holds two of them at once. Nothing here waits or logs, so every operation may be
// called from any thread or coroutine.
class LinkState {
  public:
    LinkState(std::shared_ptr<platform::UiDispatcher> ui,
              std::shared_ptr<store::SettingsStore> store, RouterSender router,
              DeviceIdSource own_device_id = {});
    LinkState(const LinkState&) = delete;
    LinkState& operator=(const LinkState&) = delete;

    // Emits page events; may be empty in tests.
    [[nodiscard]] const std::shared_ptr<platform::UiDispatcher>& ui() const { return ui_; }
    [[nodiscard]] const std::shared_ptr<store::SettingsStore>& store() const { return store_; }
    // Where frames for the phone-message router go.
    [[nodiscard]] const RouterSender& router() const { return router_; }
    // The PC's own device id; empty when no source was given.
    [[nodiscard]] std::string own_device_id() const;

    // Sessions.

    // This connection's serial; serials start at 1 and are never shared.
    [[nodiscard]] std::uint64_t take_connection_serial();
    // Stores the session under its device id, dropping an older one; true when one was replaced.
    bool register_session(DeviceConnection connection);
    // register_session for a connection that has just passed its handshake, checked again under
    // the session lock: its key must still be paired (an unpairing may have run meanwhile) and its
    // device id must not be kept from it (admission.hpp: by the paired list, or by a proven
    // session). A HELLO is no proof that the key's secret is held, so arrival order decides
    // nothing: a connection whose key has no session is registered as it is, unproven
    // (Registered), and an unproven session of another key under its device id (one that the
    // paired list does not keep for that key) gives way to it; otherwise it waits as one of the
    // key's candidates (Candidate), which receive nothing and displace nothing. A key has at most
    // one candidate per address: a newer one from the same address closes the older (its `close`
    // is called); candidates from other addresses stay.
    [[nodiscard]] SessionAdmission admit_session(DeviceConnection connection,
                                                 CandidateCloser close = {},
                                                 std::string_view address = {});
    // The key's candidate of `serial` takes the place of the key's session, under whatever device
    // id that one had (Replaced; the replaced entry goes to `replaced` when given, and its session
    // ends once the caller drops it), or of none (Registered); an unproven session of another key
    // that holds its device id is dropped. When `proven` (its first frame opened), the key's other
    // candidates are closed. Superseded when it is no longer a candidate of the key; NotPaired and
    // DeviceIdTaken as for admit_session, and the candidate is then gone as well.
    [[nodiscard]] SessionAdmission promote_candidate(
        std::string_view pubkey_b64, std::uint64_t serial,
        std::optional<DeviceConnection>* replaced = nullptr, bool proven = true);
    // The unproven session of `serial` under `device_id` has shown that it holds its key: it is
    // proven from now on. It replaces nothing, so the key's candidates stay (a reconnect of the
    // same phone may be among them). Superseded when that session has left the table meanwhile.
    [[nodiscard]] SessionAdmission prove_session(std::string_view device_id, std::uint64_t serial);
    // Removes the key's candidate of `serial`, if it is still there; its `close` is not called.
    void withdraw_candidate(std::string_view pubkey_b64, std::uint64_t serial);
    // How to ask the key's live session for a sign of life: none when the key has no live
    // session; an empty probe when its session has no socket of its own.
    [[nodiscard]] std::optional<std::shared_ptr<SessionProbe>> live_session_probe(
        std::string_view pubkey_b64) const;
    // Removes the entry of `device_id` only while it still carries `serial`, so that a newer
    // connection of the same device keeps its place.
    void unregister_session(std::string_view device_id, std::uint64_t serial);
    // Whether a connection of `pubkey_b64` is kept from `device_id` (admission.hpp): by the paired
    // list, unless the connection is a `pairing` the user allowed, or by the session under it.
    [[nodiscard]] bool device_id_held(std::string_view device_id, std::string_view pubkey_b64,
                                      bool pairing = false) const;
    // The connected device under this id (its session proven), with its session's public key.
    [[nodiscard]] std::optional<DeviceIdentity> connected_device(std::string_view device_id) const;
    // The proven session under this id, for a request that waits for its answer; none when the
    // device has no session or only an unproven one.
    [[nodiscard]] std::optional<SessionRef> proven_session(std::string_view device_id) const;
    // The device id of every session, proven or not, of a paired key, in the paired list's order:
    // the addressees of frames that need no answer.
    [[nodiscard]] std::vector<std::string> session_devices() const;
    // Queues the frame's JSON text on the device's session as queue_frame_text does. Success only
    // means it is queued. Errors: "device {} is not connected", "peer connection closed", "peer
    // not reading".
    [[nodiscard]] std::expected<void, std::string> send_to_device(std::string_view device_id,
                                                                  const WireFrame& frame);
    // Queues `text` on the device's session unless its queue is over its bound; then the text
    // stays with the caller, who gets the wait for the session's room. Given a `serial`, only that
    // session of the device will do. Errors "device {} is not connected", "peer connection
    // closed" (also when the device's session is no longer the one of `serial`).
    [[nodiscard]] std::expected<std::optional<FullQueue>, std::string> queue_unless_full(
        std::string_view device_id, std::string& text, std::uint64_t serial = 0);
    // Some device with a proven session (which one, with several, is not defined); none when none
    // has.
    [[nodiscard]] std::optional<std::string> first_connected_device() const;
    // connected_device_info of every proven session, in the table's iteration order; the paired
    // list is copied from the settings store while the table is locked.
    [[nodiscard]] std::vector<RosterCandidate> connected_devices() const;
    // One entry per paired device, in the paired list's order, merged with the first proven
    // session of the same public key; the paired list is copied while the session table is locked.
    [[nodiscard]] std::vector<DeviceListEntry> list_link_devices() const;
    // Ends every session whose public key is byte-for-byte `pubkey_b64`, and the key's candidates,
    // then pushes the roster whether anything was removed or not.
    void disconnect_device(std::string_view pubkey_b64);
    // Ends every session and candidate (all pairings were revoked). Pushes nothing: the caller
    // does.
    void disconnect_all_devices();

    // Reply waiters.

    // Awaits one reply of `kind` under `correlation` from `device_id`. Only frames from that
    // device, with the public key its proven session has now, are handed over; a device that is
    // not connected can answer nothing. A waiter already under the same key is dropped: its
    // receiver sees the channel closed.
    [[nodiscard]] async::OneshotReceiver<WireFrame> register_waiter(MsgKind kind,
                                                                    std::string_view correlation,
                                                                    std::string_view device_id);
    // Drops the waiter under this kind and correlation, if there is one. A wait in a task holds a
    // ReplyWaiter instead, which drops only its own.
    void cancel_waiter(MsgKind kind, std::string_view correlation);
    // Removes and returns the waiter under `key` when it expects `sender`; a waiter for another
    // device stays where it is.
    [[nodiscard]] std::optional<async::OneshotSender<WireFrame>> take_waiter(
        std::string_view key, const DeviceIdentity& sender);

    // Transfer streams.

    // A stream for the frames of one incoming transfer from `device_id` (with the public key its
    // session has now). Transfer ids are the phones' own, so each device has its own: a stream
    // replaces only an earlier one of the same device and transfer id, and the replaced one's
    // sink is dropped. The result names this sink for remove_transfer_stream.
    const void* insert_transfer_sink(std::string_view transfer_id, std::string_view device_id,
                                     TransferSink sink);
    // The same with a channel as the sink: every frame is queued on it.
    [[nodiscard]] async::UnboundedReceiver<WireFrame> insert_transfer_stream(
        std::string_view transfer_id, std::string_view device_id);
    // Removes the stream of `transfer_id` from `device_id`; given `only` (what
    // insert_transfer_sink returned), only while that sink is still the one registered.
    void remove_transfer_stream(std::string_view transfer_id, std::string_view device_id,
                                const void* only = nullptr);
    // Hands the frame to the sink of `transfer_id` when there is one for `sender` (true; a
    // reception that has already ended ignores it); false leaves the frame untouched. The sink
    // runs on the calling thread, outside the table's lock. What it asks the session to await goes
    // to `room` when given (a caller without one lets the reception's batches grow).
    [[nodiscard]] bool queue_on_transfer_stream(std::string_view transfer_id,
                                                const DeviceIdentity& sender, WireFrame& frame,
                                                RoomWait* room = nullptr);

    // The local ports of the relay bridges' connections to the link server.
    [[nodiscard]] BridgePorts& bridge_ports() const { return *bridge_ports_; }

    // The link server's listening port; 0 until it is bound.
    [[nodiscard]] std::uint16_t link_port() const { return port_.load(); }
    void set_link_port(std::uint16_t port) { port_.store(port); }

    // Pairing token: a new token replaces the old one, but only while the pairing generation is
    // still the token's (false, and nothing changes, once a revoke or a new password came in
    // between); consuming removes it only when `valid` accepts it (checked under the lock, so one
    // token admits at most one connection) and gives the generation it was issued under.
    [[nodiscard]] bool issue_pairing_token(PairingToken token);
    // Empties the slot: a code shown before can pair nothing any more.
    void clear_pairing_token();
    [[nodiscard]] std::optional<std::uint64_t> consume_pairing_token(
        const std::function<bool(const PairingToken&)>& valid);

    // The pairing generation: revoking the pairing password or setting a new one advances it (and
    // empties the token slot), so that whatever was started under the old password (a code being
    // made, a phone pairing with a token taken before) can no longer pair a phone.
    [[nodiscard]] std::uint64_t pairing_generation() const { return pairing_generation_.load(); }
    void advance_pairing_generation();

  private:
    friend void push_roster(LinkState& link, const RosterAudience& audience);
    friend class ReplyWaiter;

    // A waiter for a reply from `expected` (none: nobody can answer), with the serial that tells
    // this waiter from a later one under its key.
    [[nodiscard]] std::pair<async::OneshotReceiver<WireFrame>, std::uint64_t> add_waiter(
        MsgKind kind, std::string_view correlation, std::optional<DeviceIdentity> expected);
    // Drops the waiter under `key` only while it is the one of `serial`.
    void remove_waiter(std::string_view key, std::uint64_t serial);

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    template <typename V>
    using Table = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

    // The device list of list_link_devices, from a locked session table; `unproven_too` counts a
    // session that has not proven its key as connected as well.
    [[nodiscard]] static std::vector<DeviceListEntry> merge_device_list(
        const Table<DeviceConnection>& sessions, const std::vector<store::PairedDevice>& paired,
        bool unproven_too = false);

    // The device a reply or transfer must come from; none: nobody can answer.
    struct Waiter {
        std::optional<DeviceIdentity> expected;
        async::OneshotSender<WireFrame> reply;
        std::uint64_t serial = 0;
    };
    struct TransferStream {
        std::optional<DeviceIdentity> expected;
        std::shared_ptr<const TransferSink> sink;
    };
    // A connection waiting to prove that it holds its key, with the entry it will be registered
    // under and the address it came from. Dropped without its `close` only by its own connection.
    struct Candidate {
        DeviceConnection connection;
        CandidateCloser close;
        std::string address;
    };
    using Candidates = std::vector<Candidate>;  // of one key, one per address

    // A copy of the paired list, taken while the session table is locked (none without a store).
    [[nodiscard]] std::vector<store::PairedDevice> paired_devices() const;
    // The session an iterator of the locked table points at; none at its end.
    [[nodiscard]] const DeviceConnection* held_by(Table<DeviceConnection>::const_iterator it) const;
    // Why `connection` may not take a place in the locked table (`holder`: the session under its
    // device id, if any): its key is no longer paired, or its device id is kept from it.
    [[nodiscard]] std::optional<SessionAdmission> check_admission(
        const DeviceConnection& connection, const DeviceConnection* holder) const;
    // The session of the key, from a locked session table.
    [[nodiscard]] Table<DeviceConnection>::iterator session_of_key(std::string_view pubkey_b64);
    // Takes the key's candidate of `serial` out of a locked table.
    [[nodiscard]] std::optional<Candidate> take_candidate(std::string_view pubkey_b64,
                                                          std::uint64_t serial);

    std::shared_ptr<platform::UiDispatcher> ui_;
    std::shared_ptr<store::SettingsStore> store_;
    RouterSender router_;
    DeviceIdSource own_device_id_;

    mutable std::shared_mutex sessions_mutex_;
    Table<DeviceConnection> sessions_;  // guarded by sessions_mutex_
    Table<Candidates> candidates_;      // by public key; guarded by sessions_mutex_
    std::mutex waiters_mutex_;
    Table<Waiter> waiters_;  // guarded by waiters_mutex_
    std::mutex streams_mutex_;
    Table<TransferStream> streams_;  // by transfer_stream_key; guarded by streams_mutex_
    std::mutex token_mutex_;
    std::optional<PairingToken> pairing_token_;  // guarded by token_mutex_
    // Advanced under token_mutex_, read anywhere.
    std::atomic<std::uint64_t> pairing_generation_{0};
    std::atomic<std::uint16_t> port_{0};
    const std::shared_ptr<BridgePorts> bridge_ports_ = std::make_shared<BridgePorts>();
    std::atomic<std::uint64_t> next_connection_serial_{1};
    std::atomic<std::uint64_t> next_waiter_serial_{1};
};

// A reply waiter owned by the wait that needs it: registered when made for a reply through one
// proven session, and taken out of the link state when it goes, however the wait ended; a newer
// waiter that has taken its key meanwhile stays. When the session ends (or has ended already) the
// waiter is taken out at once, and its receiver sees the channel closed.
class ReplyWaiter {
  public:
    ReplyWaiter(std::shared_ptr<LinkState> link, MsgKind kind, std::string_view correlation,
                const SessionRef& session);
    ReplyWaiter(const ReplyWaiter&) = delete;
    ReplyWaiter& operator=(const ReplyWaiter&) = delete;
    ~ReplyWaiter();

    // The reply's receiver; taken once.
    [[nodiscard]] async::OneshotReceiver<WireFrame> take_reply();

  private:
    std::shared_ptr<LinkState> link_;
    std::string key_;
    std::optional<async::OneshotReceiver<WireFrame>> reply_;
    std::uint64_t serial_ = 0;
    std::optional<std::stop_callback<std::function<void()>>> on_session_end_;
};

// send_to_device for a frame that must arrive: while the session's queue holds more than
// kSessionQueueBound bytes, waits on the calling coroutine, never blocking a thread, until the
// session's writer has taken it down to half, then queues the frame on the device's session of
// that moment. The wait ends with the session too, and holds no sender of its queue meanwhile, so
// it keeps no connection open; the frame then goes to the session that has replaced it (a
// reconnect), waiting for its room in turn, and fails when the device has none. Errors "device {}
// is not connected", "peer connection closed" (the writer of the device's session is gone).
// Cancellable through the awaiting operation's cancellation slot
// (async::unless_cancelled races it against a task's token).
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> send_when_room(
    std::shared_ptr<LinkState> link, std::string device_id, WireFrame frame);
// The same for a frame already written out as its JSON text. Given a `serial`, only that session
// of the device will do (as for queue_unless_full), and its end fails the send ("peer connection
// closed"): a request's frames never go to a session other than the one its answer is awaited
// from.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> send_text_when_room(
    std::shared_ptr<LinkState> link, std::string device_id, std::string text,
    std::uint64_t serial = 0);

}  // namespace yelt::link
