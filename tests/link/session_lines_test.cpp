// A paired phone decides how many of its frames are refused: however many, its session writes a
// few lines a second about them, says how many more there were, and goes on.

#include "link/session_lines.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "link/link_server.hpp"
#include "link/link_server_fixture.hpp"
#include "link/paired_store.hpp"
#include "link/wire_frame.hpp"
#include "support/fake_phone.hpp"
#include "support/temp_dir.hpp"

namespace yelt::link {
namespace {

using test::eventually;
using test::kPcId;
using test_support::FakePhone;

class SessionLinesTest : public test::LinkServerFixture {
  protected:
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        for (const auto& entry : std::filesystem::directory_iterator(logs))
            for (auto& line : test_support::read_lines(entry.path()))
                lines.push_back(std::move(line));
        return lines;
    }

    // A ping frame answered by the PC's "ping", whatever comes before it.
    static void expect_pong(FakePhone& phone) {
        ASSERT_TRUE(phone.send_frame(wire_frame_to_json(new_wire_frame(
            "phone-1", kPcId, MsgKind::Ping, std::nullopt, json::Value(json::Object{})))));
        for (;;) {
            auto frame = phone.read_frame();
            ASSERT_TRUE(frame) << frame.error();
            if (nlohmann::json::parse(*frame)["type"] == "ping") return;
        }
    }

    std::filesystem::path logs = temp.path() / "logs";
};

TEST_F(SessionLinesTest, JunkFramesOfAProvenSessionWriteAFewLinesAndTheSessionGoesOn) {
    auto guard = log::start_logging(logs);
    ASSERT_TRUE(guard) << guard.error();
    start();
    const auto keys = test_support::PhoneKeyPair::generate();
    pair(keys, "phone-1");
    test_support::HelloOptions hello;
    hello.device_id = "phone-1";
    auto phone = connected(keys, hello);
    expect_pong(*phone);  // proven

    const std::size_t before = log_lines().size();
    std::string junk;
    for (int i = 0; i < 20'000; ++i)
        junk += FakePhone::frame_text("garbage");
    ASSERT_TRUE(phone->send_frames(junk));
    // Frames are handled in order: the answer comes once the junk has been read.
    expect_pong(*phone);
    // Every junk frame is accounted for, written or counted, within a second or so.
    std::size_t written = 0;
    std::uint64_t left_out = 0;
    auto accounted = [&] {
        written = 0;
        left_out = 0;
        constexpr std::string_view kSummary = "link: frames from phone-1: ";
        for (const auto& line : log_lines()) {
            if (line.find("link: non-envelope frame from phone-1: ") != std::string::npos)
                ++written;
            const auto at = line.find(kSummary);
            if (at != std::string::npos) left_out += std::stoull(line.substr(at + kSummary.size()));
        }
        return written + left_out == 20'000;
    };
    EXPECT_TRUE(eventually(accounted)) << written << " written, " << left_out << " left out";
    runtime.stop();
    guard->release();

    EXPECT_GT(written, 0u);
    EXPECT_LT(log_lines().size() - before, 100u);
}

}  // namespace
}  // namespace yelt::link
