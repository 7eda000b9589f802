#include "link/file_receive.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/cleanup.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "common/runtime.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "fakes/fake_known_folders.hpp"
#include "link/inbound_dispatch.hpp"
#include "link/link_server.hpp"
#include "link/link_state.hpp"
#include "link/paired_store.hpp"
#include "link/roster.hpp"
#include "link/wire_frame.hpp"
#include "support/run_async.hpp"
#include "support/scripted_phone.hpp"
#include "support/temp_dir.hpp"

namespace yelt::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedPhone;
using Saved = std::expected<fs::path, std::string>;

json::Value offer_payload(std::string_view transfer_id, std::string_view name,
                          std::optional<std::uint64_t> size = std::nullopt,
                          std::optional<std::string> sha256 = std::nullopt) {
    json::Object offer{{"transfer_id", transfer_id}, {"name", name}, {"mime", "text/plain"}};
    if (size) offer.emplace("size", *size);
    if (sha256) offer.emplace("sha256", *sha256);
    return json::Value(std::move(offer));
}

json::Value chunk_payload(std::string_view transfer_id, std::uint64_t seq, std::string_view bytes) {
    return json::Value(
        json::Object{{"transfer_id", transfer_id}, {"seq", seq}, {"b64", base64::encode(bytes)}});
}

json::Value complete_payload(std::string_view transfer_id, json::Value ok = true) {
    return json::Value(json::Object{{"transfer_id", transfer_id}, {"ok", std::move(ok)}});
}

class FileReceiveTest : public ::testing::Test {
  protected:
    FileReceiveTest() {
        folders->folder = temp.path() / "Downloads" / "YELT";
        auto [sender, receiver] = async::make_unbounded<RouterMessage>();
        inbox = std::make_unique<RouterReceiver>(std::move(receiver));
        link = std::make_shared<LinkState>(nullptr, nullptr, std::move(sender),
                                           [] { return std::string("pc-own-id"); });
        phone.emplace(link, runtime.executor(), "phone-1");
    }

    // Starts a reception of `offer` from `from` (phone-1 by default) on the runtime.
    std::future<Saved> start(json::Value offer, ReceiveOptions options = {},
                             const ScriptedPhone* from = nullptr) {
        if (!from) from = &*phone;
        auto frame = new_wire_frame(from->identity().device_id, "pc", MsgKind::FileOffer,
                                    std::string("task-9"), std::move(offer));
        auto promise = std::make_shared<std::promise<Saved>>();
        auto future = promise->get_future();
        async::spawn(runtime.executor(), "test reception",
                     run(link, from->identity().device_id, std::move(frame), folders, slots,
                         options, promise));
        return future;
    }

    static Saved result(std::future<Saved>& future) {
        if (future.wait_for(30s) != std::future_status::ready) return std::unexpected("hung");
        return future.get();
    }

    // Every name in the received-files folder, sorted.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folders->folder, ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Receives `content` whole under `name`; the saved path.
    Saved receive_whole(std::string_view transfer_id, std::string_view name,
                        std::string_view content) {
        const std::size_t accepts = phone->frames_of(MsgKind::FileAccept).size();
        auto saved =
            start(offer_payload(transfer_id, name, content.size(), crypto::sha256_hex(content)));
        EXPECT_TRUE(phone->wait_for(MsgKind::FileAccept, accepts + 1));
        EXPECT_EQ(phone->send(MsgKind::FileChunk, chunk_payload(transfer_id, 0, content)),
                  Dispatched::TransferStream);
        return result(saved);
    }

    test_support::TempDir temp;
    std::shared_ptr<fakes::FakeKnownFolders> folders = std::make_shared<fakes::FakeKnownFolders>();
    std::shared_ptr<ReceptionSlots> slots = std::make_shared<ReceptionSlots>();
    std::unique_ptr<RouterReceiver> inbox;
    std::shared_ptr<LinkState> link;
    std::optional<ScriptedPhone> phone;
    async::Runtime runtime{2};  // last: its coroutines go before what they use

  private:
    static asio::awaitable<void> run(std::shared_ptr<LinkState> link, std::string device_id,
                                     WireFrame offer,
                                     std::shared_ptr<platform::KnownFolders> folders,
                                     std::shared_ptr<ReceptionSlots> slots, ReceiveOptions options,
                                     std::shared_ptr<std::promise<Saved>> promise) {
        auto receiving = receive_file(std::move(link), std::move(device_id), std::move(offer),
                                      std::move(folders), std::move(slots), options);
        promise->set_value(co_await std::move(receiving));
    }
};

TEST_F(FileReceiveTest, AcceptsStreamsChecksAndSavesUnderTheFirstFreeName) {
    const std::string content = "first piece|2nd|and a third piece, the longest";
    auto saved =
        start(offer_payload("tr-1", "report.pdf", std::nullopt, crypto::sha256_hex(content)));
    ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept));
    const WireFrame accept = phone->frames_of(MsgKind::FileAccept)[0];
    EXPECT_EQ(accept.from, "pc-own-id");
    EXPECT_EQ(accept.to, "phone-1");
    EXPECT_EQ(accept.task_id, "task-9");
    EXPECT_EQ(accept.payload, json::Value(json::Object{{"transfer_id", "tr-1"}}));

    // Without a size only "file.complete" ends the data; a piece without "seq" counts as 0.
    // Pieces of any size follow each other, shorter and longer ones.
    json::Value first = chunk_payload("tr-1", 0, "first piece|");
    first.as_object()->erase("seq");
    EXPECT_EQ(phone->send(MsgKind::FileChunk, first), Dispatched::TransferStream);
    EXPECT_EQ(phone->send(MsgKind::FileChunk, chunk_payload("tr-1", 1, "2nd|")),
              Dispatched::TransferStream);
    EXPECT_EQ(
        phone->send(MsgKind::FileChunk, chunk_payload("tr-1", 2, "and a third piece, the longest")),
        Dispatched::TransferStream);
    EXPECT_EQ(phone->send(MsgKind::FileComplete, complete_payload("tr-1", "yes")),
              Dispatched::TransferStream);
    auto path = result(saved);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, folders->folder / "report.pdf");
    EXPECT_EQ(test_support::read_file(*path), content);
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The stream is gone with the reception.
    EXPECT_EQ(phone->send(MsgKind::FileChunk, chunk_payload("tr-1", 3, "late")),
              Dispatched::Unexpected);

    // The same name again takes the next free number; the events' names are the ones used.
    for (const char* expected : {"report (1).pdf", "report (2).pdf"}) {
        auto again = receive_whole(std::string("tr-") + expected, "report.pdf", "again");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->filename(), expected);
    }
    auto nested = receive_whole("tr-tar", "archive.tar.gz", "x");
    auto nested_again = receive_whole("tr-tar2", "archive.tar.gz", "y");
    ASSERT_TRUE(nested && nested_again);
    EXPECT_EQ(nested_again->filename(), "archive.tar (1).gz");
    EXPECT_EQ(listing(),
              (std::vector<std::string>{"archive.tar (1).gz", "archive.tar.gz", "report (1).pdf",
                                        "report (2).pdf", "report.pdf"}));
}

TEST_F(FileReceiveTest, AnnouncedSizeEndsTheDataAndEarlyCompleteSavesWhatCame) {
    // Size 10, pieces of 6 and 6: saved after the second piece, without "file.complete".
    auto whole = start(offer_payload("tr-size", "twelve.bin", 10));
    ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept));
    (void)phone->send(MsgKind::FileChunk, chunk_payload("tr-size", 0, "abcdef"));
    (void)phone->send(MsgKind::FileChunk, chunk_payload("tr-size", 1, "ghijkl"));
    auto saved = result(whole);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(test_support::read_file(*saved), "abcdefghijkl");

    auto early = start(offer_payload("tr-early", "short.bin", 100));
    ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept, 2));
    (void)phone->send(MsgKind::FileChunk, chunk_payload("tr-early", 0, "only this"));
    (void)phone->send(MsgKind::FileComplete,
                      json::Value(json::Object{{"transfer_id", "tr-early"}}));
    auto short_file = result(early);
    ASSERT_TRUE(short_file) << short_file.error();
    EXPECT_EQ(test_support::read_file(*short_file), "only this");
}

// Pieces reach the disk in batches: a file of several batches and a part of one arrives whole.
TEST_F(FileReceiveTest, AFileOfManyPiecesArrivesWholeAndChecked) {
    const auto bytes = crypto::random_bytes(1024 * 1024 + 300'000);
    const std::string content(bytes.begin(), bytes.end());
    auto saved =
        start(offer_payload("tr-big", "big.bin", content.size(), crypto::sha256_hex(content)));
    ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept));
    constexpr std::size_t kPiece = 200'000;
    std::uint64_t seq = 0;
    for (std::size_t at = 0; at < content.size(); at += kPiece)
        ASSERT_EQ(phone->send(MsgKind::FileChunk,
                              chunk_payload("tr-big", seq++, content.substr(at, kPiece))),
                  Dispatched::TransferStream);
    auto path = result(saved);
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(test_support::read_file(*path) == content);
}

// The phone is told with "file.complete" and "ok" false when the PC gives up, not when the phone
// gave up itself.
bool told_failed(const ScriptedPhone& phone, std::string_view transfer_id, std::size_t count) {
    if (!phone.wait_for(MsgKind::FileComplete, count)) return false;
    const WireFrame told = phone.frames_of(MsgKind::FileComplete)[count - 1];
    return told.payload == json::Value(json::Object{{"transfer_id", transfer_id}, {"ok", false}}) &&
           told.task_id == "task-9";
}

TEST_F(FileReceiveTest, EveryFailureLeavesNothingBehindAndTellsThePhoneWhenThePcGaveUp) {
    struct Case {
        std::string name;
        json::Value offer;
        std::vector<std::pair<MsgKind, json::Value>> frames;
        std::string error;
    };
    const std::string data = "the content";
    std::string upper = crypto::sha256_hex(data);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::vector<Case> cases = {
        {"bad hash",
         offer_payload("tr", "a.txt", data.size(), crypto::sha256_hex("other")),
         {{MsgKind::FileChunk, chunk_payload("tr", 0, data)}},
         std::string(kShaMismatch)},
        {"upper-case hash",
         offer_payload("tr", "a.txt", data.size(), upper),
         {{MsgKind::FileChunk, chunk_payload("tr", 0, data)}},
         std::string(kShaMismatch)},
        {"cancelled by the sender",
         offer_payload("tr", "a.txt", kMaxReceivedFileBytes),
         {{MsgKind::FileChunk, chunk_payload("tr", 0, data)},
          {MsgKind::FileComplete, complete_payload("tr", false)}},
         std::string(kSenderAborted)},
        {"out of order",
         offer_payload("tr", "a.txt"),
         {{MsgKind::FileChunk, chunk_payload("tr", 0, "a")},
          {MsgKind::FileChunk, chunk_payload("tr", 2, "b")}},
         "out-of-order chunk (got 2, expected 1)"},
        {"no b64",
         offer_payload("tr", "a.txt"),
         {{MsgKind::FileChunk, json::Value(json::Object{{"transfer_id", "tr"}, {"seq", 0}})}},
         std::string(kChunkWithoutB64)},
        {"bad base64",
         offer_payload("tr", "a.txt"),
         {{MsgKind::FileChunk,
           json::Value(json::Object{{"transfer_id", "tr"}, {"seq", 0}, {"b64", "YQ"}})}},
         std::string(kBadChunkBase64)},
        // A batch has already gone to the disk, and the next one is under way.
        {"bad piece after a written batch",
         offer_payload("tr", "a.txt"),
         {{MsgKind::FileChunk, chunk_payload("tr", 0, std::string(1'200'000, 'x'))},
          {MsgKind::FileChunk, chunk_payload("tr", 1, data)},
          {MsgKind::FileChunk,
           json::Value(json::Object{{"transfer_id", "tr"}, {"seq", 2}, {"b64", "!!!!"}})}},
         std::string(kBadChunkBase64)},
    };
    std::size_t told = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t accepts = phone->frames_of(MsgKind::FileAccept).size();
        auto reception = start(c.offer);
        ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept, accepts + 1));
        for (const auto& [kind, payload] : c.frames)
            EXPECT_EQ(phone->send(kind, payload), Dispatched::TransferStream);
        auto saved = result(reception);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(listing(), std::vector<std::string>{});
        if (c.error != kSenderAborted) {
            ++told;
            EXPECT_TRUE(told_failed(*phone, "tr", told));
        }
    }
    // Acceptances, and the failures the PC decided.
    EXPECT_EQ(phone->frames().size(), phone->frames_of(MsgKind::FileAccept).size() + told);

    // Refused before anything is accepted.
    auto too_large = start(offer_payload("tr-big", "big.iso", kMaxReceivedFileBytes + 1));
    auto refused = result(too_large);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refusing transfer of 536870913 bytes (too large)");
    auto anonymous = start(json::Value(json::Object{{"transfer_id", 7}, {"name", "x"}}));
    auto unnamed = result(anonymous);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error(), kOfferWithoutTransferId);
    EXPECT_EQ(phone->frames_of(MsgKind::FileAccept).size(), cases.size());

    // More data than the limit: nothing beyond it reaches the disk, and the part file goes.
    auto over = start(offer_payload("tr-over", "o.txt"), ReceiveOptions{kChunkWaitLimit, 8});
    ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept, cases.size() + 1));
    (void)phone->send(MsgKind::FileChunk, chunk_payload("tr-over", 0, "12345"));
    (void)phone->send(MsgKind::FileChunk, chunk_payload("tr-over", 1, "6789"));
    auto exceeded = result(over);
    ASSERT_FALSE(exceeded);
    EXPECT_EQ(exceeded.error(), kTransferTooLarge);
    EXPECT_EQ(listing(), std::vector<std::string>{});
    EXPECT_TRUE(told_failed(*phone, "tr-over", ++told));

    // A phone that goes quiet.
    auto quiet = start(offer_payload("tr-quiet", "q.txt"), ReceiveOptions{50ms});
    auto stalled = result(quiet);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), kTransferStalled);
    EXPECT_EQ(listing(), std::vector<std::string>{});
    EXPECT_TRUE(told_failed(*phone, "tr-quiet", ++told));
}

TEST_F(FileReceiveTest, AReusedTransferIdClosesTheEarlierReception) {
    auto first = start(offer_payload("tr-same", "one.txt"));
    ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept));
    // Closed with a batch written and more data on its way to the disk.
    EXPECT_EQ(
        phone->send(MsgKind::FileChunk, chunk_payload("tr-same", 0, std::string(1'500'000, 'y'))),
        Dispatched::TransferStream);
    auto second = start(offer_payload("tr-same", "two.txt"));
    auto closed = result(first);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), kLinkClosedMidTransfer);
    // Removing the entry under that id took the second reception's stream too.
    auto also_closed = result(second);
    ASSERT_FALSE(also_closed);
    EXPECT_EQ(also_closed.error(), kLinkClosedMidTransfer);
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

// Pieces that only fill the current batch still count as frames for the wait limit: a phone that
// sends slowly but steadily is not taken for a stalled one.
TEST_F(FileReceiveTest, APhoneThatSendsSlowlyButSteadilyIsNotStalled) {
    const std::string content = "slow|and|steady";
    auto saved =
        start(offer_payload("tr-slow", "slow.txt", std::nullopt, crypto::sha256_hex(content)),
              ReceiveOptions{1s});
    ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept));
    std::uint64_t seq = 0;
    for (std::string_view piece : {"slow|", "and|", "steady"}) {
        // Paced so that the pieces together take longer than the limit.
        std::this_thread::sleep_for(450ms);
        ASSERT_EQ(phone->send(MsgKind::FileChunk, chunk_payload("tr-slow", seq++, piece)),
                  Dispatched::TransferStream);
    }
    std::this_thread::sleep_for(450ms);
    (void)phone->send(MsgKind::FileComplete, complete_payload("tr-slow"));
    auto path = result(saved);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(test_support::read_file(*path), content);
}

// Holds one thread of the blocking pool until `gate` opens.
asio::awaitable<void> hold_blocking_thread(std::shared_future<void> gate,
                                           std::shared_ptr<std::atomic<unsigned>> held) {
    auto hold = [gate, held] {
        ++*held;
        gate.wait();
    };
    co_await async::run_blocking(std::move(hold));
}

asio::awaitable<void> await_room(RoomWait room, std::shared_ptr<std::promise<void>> done) {
    auto caught_up = room();
    co_await std::move(caught_up);
    done->set_value();
}

// A disk slower than the link: once four batches wait to be written, the piece that completes the
// fourth asks its session to wait before it reads on, instead of the batches piling up in memory;
// the wait ends when the disk has caught up, and the file then arrives whole.
TEST_F(FileReceiveTest, ADiskSlowerThanTheLinkHoldsThePhoneBackUntilItCatchesUp) {
    const auto bytes = crypto::random_bytes(5 * 1024 * 1024);
    const std::string content(bytes.begin(), bytes.end());
    auto saved =
        start(offer_payload("tr-disk", "disk.bin", content.size(), crypto::sha256_hex(content)));
    ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept));

    // Nothing is written while every thread of the blocking pool is held. The gate opens on every
    // way out, so that a failed expectation does not leave the pool held for good.
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    bool gate_open = false;
    auto open_gate = [&] {
        if (!std::exchange(gate_open, true)) gate.set_value();
    };
    const Cleanup open_on_exit(open_gate);
    auto held = std::make_shared<std::atomic<unsigned>>(0);
    const unsigned pool = async::blocking_pool_threads();
    for (unsigned i = 0; i < pool; ++i)
        async::spawn(runtime.executor(), "test disk hold", hold_blocking_thread(opened, held));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (held->load() < pool && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(held->load(), pool);

    constexpr std::size_t kPiece = 256 * 1024;  // four to a batch
    auto piece = [&](std::uint64_t seq) {
        return new_wire_frame("phone-1", "pc", MsgKind::FileChunk, std::nullopt,
                              chunk_payload("tr-disk", seq, content.substr(seq * kPiece, kPiece)));
    };
    RoomWait room;
    std::uint64_t seq = 0;
    for (; seq < 16 && !room; ++seq)
        ASSERT_EQ(dispatch_inbound_frame(*link, phone->identity(), piece(seq), &room),
                  Dispatched::TransferStream);
    EXPECT_EQ(seq, 16u);  // the sixteenth piece filled the fourth batch
    ASSERT_TRUE(room);

    auto done = std::make_shared<std::promise<void>>();
    auto caught_up = done->get_future();
    async::spawn(runtime.executor(), "test room wait", await_room(std::move(room), done));
    EXPECT_EQ(caught_up.wait_for(50ms), std::future_status::timeout);
    open_gate();
    ASSERT_EQ(caught_up.wait_for(30s), std::future_status::ready);

    for (; seq * kPiece < content.size(); ++seq)
        ASSERT_EQ(dispatch_inbound_frame(*link, phone->identity(), piece(seq), &room),
                  Dispatched::TransferStream);
    auto path = result(saved);
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(test_support::read_file(*path) == content);
}

// A session of a real link server whose phone sends a file.
class ReceptionSessionTest : public test::PairedStoreFixture {
  protected:
    ReceptionSessionTest() { folders->folder = temp.path() / "Downloads" / "YELT"; }
    ~ReceptionSessionTest() override { runtime.stop(); }

    std::size_t roster_pushes() const {
        std::size_t pushes = 0;
        for (const auto& event : page->events())
            pushes += event.name == kDevicesChangedEvent;
        return pushes;
    }

    std::shared_ptr<fakes::FakeKnownFolders> folders = std::make_shared<fakes::FakeKnownFolders>();
    async::Runtime runtime{2};
};

asio::awaitable<void> receive_in_background(std::shared_ptr<LinkState> link, WireFrame offer,
                                            std::shared_ptr<platform::KnownFolders> folders) {
    auto receiving = receive_file(std::move(link), "phone-1", std::move(offer), std::move(folders),
                                  nullptr, ReceiveOptions{1s});
    auto received = co_await std::move(receiving);
    (void)received;
}

// A session that waits for its reception's disk to catch up, and is unpaired meanwhile, ends at
// once: it logs its end and pushes the device list without waiting for the disk.
TEST_F(ReceptionSessionTest, ASessionClosedWhileItWaitsForDiskRoomEndsAtOnce) {
    LinkServerOptions options;
    options.address = "127.0.0.1";
    options.first_port = 0;
    spawn_link_server(runtime.executor(), link, options);
    ASSERT_TRUE(test::eventually([&] { return link->link_port() != 0; }));
    const auto keys = test_support::PhoneKeyPair::generate();
    pair(keys, "phone-1");
    test_support::FakePhone phone(link->link_port(), keys);
    phone.send_whole_messages();
    ASSERT_TRUE(phone.connect());
    test_support::HelloOptions hello;
    hello.device_id = "phone-1";
    hello.device_name = "Slate";
    auto welcome = phone.handshake(hello, pc.public_b64());
    ASSERT_TRUE(welcome) << welcome.error();

    auto frame = [](MsgKind kind, json::Value payload) {
        return wire_frame_to_json(new_wire_frame("phone-1", test::kPcId, kind,
                                                 std::string("task-9"), std::move(payload)));
    };
    ASSERT_TRUE(phone.send_frame(frame(MsgKind::FileOffer, offer_payload("tr-room", "room.bin"))));
    auto offered = test_support::run_async(router_inbox->receive());
    ASSERT_TRUE(offered);
    async::spawn(runtime.executor(), "test reception",
                 receive_in_background(link, std::move(offered->frame), folders));
    bool accepted = false;
    while (!accepted) {
        auto next = phone.read_frame();
        ASSERT_TRUE(next) << next.error();
        accepted = next->find("file.accept") != std::string::npos;
    }

    // Nothing is written while every thread of the blocking pool is held.
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    const Cleanup open_on_exit([&] { gate.set_value(); });
    auto held = std::make_shared<std::atomic<unsigned>>(0);
    const unsigned pool = async::blocking_pool_threads();
    for (unsigned i = 0; i < pool; ++i)
        async::spawn(runtime.executor(), "test disk hold", hold_blocking_thread(opened, held));
    ASSERT_TRUE(test::eventually([&] { return held->load() == pool; }));

    // Four batches of pieces: the session then waits for the disk before it reads on.
    const std::string piece(256 * 1024, 'r');
    for (std::uint64_t seq = 0; seq < 16; ++seq)
        ASSERT_TRUE(
            phone.send_frame(frame(MsgKind::FileChunk, chunk_payload("tr-room", seq, piece))));
    std::this_thread::sleep_for(300ms);  // for the session to read them

    const std::size_t pushes = roster_pushes();
    link->disconnect_device(keys.public_b64());
    // One push by the unpairing, one by the session's own end.
    EXPECT_TRUE(test::eventually([&] { return roster_pushes() == pushes + 2; }, 2s))
        << roster_pushes() - pushes;
}

// A write that fails once batches have reached the disk (a full disk) ends the reception with the
// system's error and takes the part file away; the phone is told, and the pieces still coming are
// dropped with one line for them all.
TEST_F(FileReceiveTest, AWriteFailureMidFileLeavesNothingBehindAndTellsThePhone) {
    const auto logs = temp.path() / "logs";
    auto guard = log::start_logging(logs);
    ASSERT_TRUE(guard) << guard.error();
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = 1'500'000;  // the second batch crosses it
    auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    const std::string piece(400'000, 'z');
    auto reception =
        start(offer_payload("tr-full", "full.bin", 10 * piece.size()), ReceiveOptions{1s});
    ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept));
    std::size_t delivered = 0;
    for (std::uint64_t seq = 0; seq < 10; ++seq)
        delivered += phone->send(MsgKind::FileChunk, chunk_payload("tr-full", seq, piece)) ==
                     Dispatched::TransferStream;
    auto saved = result(reception);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "cannot save file: File too large");
    EXPECT_EQ(listing(), std::vector<std::string>{});
    EXPECT_GE(delivered, 6u);  // the failure came after the second batch
    EXPECT_TRUE(told_failed(*phone, "tr-full", 1));
    for (std::uint64_t seq = 10; seq < 40; ++seq)
        EXPECT_EQ(phone->send(MsgKind::FileChunk, chunk_payload("tr-full", seq, "late")),
                  Dispatched::TransferStream);
    // Once the pieces stop, the stream goes, with one line for what it dropped.
    const std::string summary =
        "WARN yelt_desktop::link::transfer: transfer tr-full from phone-1: "
        "dropped ";
    auto log_text = [&] {
        std::string text;
        for (const auto& entry : fs::directory_iterator(logs))
            text += test_support::read_file(entry.path());
        return text;
    };
    // The logger is the process's first only (a test run repeated in one process has another).
    const std::string marker = "logger of this test";
    log::warn(kTransferLogTarget, marker);
    auto marked = std::chrono::steady_clock::now() + 5s;
    while (log_text().find(marker) == std::string::npos &&
           std::chrono::steady_clock::now() < marked)
        std::this_thread::sleep_for(10ms);
    if (log_text().find(marker) == std::string::npos) return;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (log_text().find(summary) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(phone->send(MsgKind::FileChunk, chunk_payload("tr-full", 40, "later")),
              Dispatched::Unexpected);
    runtime.stop();
    guard->release();
    const std::string text = log_text();
    EXPECT_NE(text.find(summary), std::string::npos) << text;
    EXPECT_EQ(text.find("unexpected file.chunk"), text.rfind("unexpected file.chunk"))
        << "one line for the piece after the stream went, none before: " << text;
}

// Transfer ids are each phone's own: another phone offering the id of a running reception starts
// a reception of its own, and both receive their own pieces.
TEST_F(FileReceiveTest, AnotherPhoneWithTheSameTransferIdLeavesTheRunningReceptionAlone) {
    ScriptedPhone other(link, runtime.executor(), "phone-2");
    auto mine = start(offer_payload("tr-same", "mine.txt", std::nullopt, crypto::sha256_hex("A")));
    ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept));
    auto theirs = start(
        offer_payload("tr-same", "theirs.txt", std::nullopt, crypto::sha256_hex("B")), {}, &other);
    ASSERT_TRUE(other.wait_for(MsgKind::FileAccept));
    for (auto [from, content] : {std::pair{&*phone, "A"}, std::pair{&other, "B"}}) {
        EXPECT_EQ(from->send(MsgKind::FileChunk, chunk_payload("tr-same", 0, content)),
                  Dispatched::TransferStream);
        EXPECT_EQ(from->send(MsgKind::FileComplete, complete_payload("tr-same")),
                  Dispatched::TransferStream);
    }
    auto saved_mine = result(mine);
    auto saved_theirs = result(theirs);
    ASSERT_TRUE(saved_mine) << saved_mine.error();
    ASSERT_TRUE(saved_theirs) << saved_theirs.error();
    EXPECT_EQ(test_support::read_file(*saved_mine), "A");
    EXPECT_EQ(test_support::read_file(*saved_theirs), "B");
}

TEST_F(FileReceiveTest, AFifthOfferOfOneDeviceIsRefusedBeforeItIsAccepted) {
    std::vector<std::future<Saved>> running;
    for (int i = 0; i < 4; ++i)
        running.push_back(start(offer_payload(fmt::format("tr-{}", i), "f")));
    ASSERT_TRUE(phone->wait_for(MsgKind::FileAccept, 4));
    auto fifth = start(offer_payload("tr-4", "f"));
    auto refused = result(fifth);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kTooManyReceptions);
    EXPECT_EQ(phone->frames_of(MsgKind::FileAccept).size(), 4u);

    // Another device has places of its own.
    ScriptedPhone other(link, runtime.executor(), "phone-2");
    auto others = start(offer_payload("tr-other", "g"), {}, &other);
    ASSERT_TRUE(other.wait_for(MsgKind::FileAccept));
    // Its pieces do not reach a stream of phone-1, nor phone-1's pieces its stream.
    EXPECT_EQ(other.send(MsgKind::FileChunk, chunk_payload("tr-0", 0, "x")),
              Dispatched::Unexpected);
    EXPECT_EQ(phone->send(MsgKind::FileChunk, chunk_payload("tr-other", 0, "x")),
              Dispatched::Unexpected);
    (void)other.send(MsgKind::FileComplete, complete_payload("tr-other"));
    EXPECT_TRUE(result(others));

    // An ended reception frees its place.
    (void)phone->send(MsgKind::FileComplete, complete_payload("tr-0", false));
    EXPECT_FALSE(result(running[0]));
    auto next = start(offer_payload("tr-5", "f"));
    EXPECT_TRUE(phone->wait_for(MsgKind::FileAccept, 5));
    for (const char* id : {"tr-1", "tr-2", "tr-3", "tr-5"})
        (void)phone->send(MsgKind::FileComplete, complete_payload(id, false));
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(result(running[i]));
    EXPECT_FALSE(result(next));
}

TEST_F(FileReceiveTest, NoLinkIsFollowedOrReplaced) {
    fs::create_directories(folders->folder);
    const fs::path outside = temp.path() / "outside.txt";
    { std::ofstream(outside) << "keep me"; }
    fs::create_symlink(outside, folders->folder / "notes.txt");
    fs::create_symlink(temp.path() / "missing", folders->folder / "notes (1).txt");
    auto saved = receive_whole("tr-link", "notes.txt", "new content");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->filename(), "notes (2).txt");
    EXPECT_EQ(test_support::read_file(outside), "keep me");
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));
    EXPECT_TRUE(fs::is_symlink(folders->folder / "notes.txt"));
}

TEST(ReceivedNames, AreCleanedIntoOneFileName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b\\c.txt", "a_b_c.txt"},
        {"..", "received-file"},
        {"   ", "received-file"},
        {"", "received-file"},
        {"..report.pdf.", "report.pdf"},
        {"tab\there", "tab_here"},
        {"q\"*:<>?|.md", "q_______.md"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"\u00a0caf\u00e9 \u2014 notes\x7f.txt ", "caf\u00e9 \u2014 notes\x7f.txt"},
    };
    for (const auto& [offered, cleaned] : cases)
        EXPECT_EQ(clean_received_name(offered), cleaned) << offered;
}

TEST(ReceivedNames, NumberedAndShortenedAtACharacterBoundaryKeepingTheExtension) {
    EXPECT_EQ(candidate_name("report.pdf", 0), "report.pdf");
    EXPECT_EQ(candidate_name("report.pdf", 3), "report (3).pdf");
    EXPECT_EQ(candidate_name("README", 1), "README (1)");

    // 300 bytes of two-byte characters and an extension, for a 255-byte limit.
    std::string stem;
    for (int i = 0; i < 150; ++i)
        stem += "\u00e9";
    const std::string long_name = stem + ".jpeg";
    for (unsigned n : {0u, 1u, 999u}) {
        const std::string name = candidate_name(long_name, n, 255);
        EXPECT_LE(name.size(), 255u);
        EXPECT_GE(name.size(), 250u);
        EXPECT_TRUE(name.ends_with(n == 0 ? ".jpeg" : fmt::format(" ({}).jpeg", n))) << name;
        EXPECT_TRUE(text::is_valid_utf8(name)) << name;
    }
    // An extension too long to keep is shortened with the name.
    const std::string odd = "x." + std::string(300, 'e');
    EXPECT_EQ(candidate_name(odd, 2, 255).size(), 255u);
    EXPECT_TRUE(candidate_name(odd, 2, 255).ends_with(" (2)"));
}

TEST(ReceivedOffers, ReadTheirMembersLeniently) {
    auto full = read_transfer_offer(offer_payload("t", "n.txt", 12, "ab"));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (TransferOffer{"t", "n.txt", 12, "ab"}));
    const std::vector<json::Value> unknown_sizes = {json::Value(-1), json::Value(1.5),
                                                    json::Value("12"), json::Value()};
    for (const auto& size : unknown_sizes) {
        json::Value payload(json::Object{{"transfer_id", ""}, {"size", size}, {"name", 3}});
        auto offer = read_transfer_offer(payload);
        ASSERT_TRUE(offer);
        EXPECT_EQ(*offer, (TransferOffer{"", "received-file", 0, ""}));
    }
    EXPECT_FALSE(read_transfer_offer(json::Value()));
}

}  // namespace
}  // namespace yelt::link
