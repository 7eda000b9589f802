// The pairing password and lock commands: length rule, the stored record, unlocking, the lock's
// time left on a substituted clock, save failures and the revocation of every pairing.

#include "commands/pairing_commands.hpp"

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "store/pairing.hpp"

namespace yelt::commands {
namespace {

using PairingCommandsTest = test::CommandFixture;

// Successful replies are JSON text, so a command that returns nothing answers "null" and a yes/no
// command answers "true" or "false"; refusals come back as the unexpected error string.
const platform::CommandResult kNull = std::string("null");
const platform::CommandResult kTrue = std::string("true");
const platform::CommandResult kFalse = std::string("false");

TEST_F(PairingCommandsTest, PasswordsUnderFourBytesAreRefusedAndNothingIsStored) {
    // Nothing is stored before the first set, so the check starts at false.
    EXPECT_EQ(call("has_pairing_password"), kFalse);
    // Three bytes are one short of the four-byte minimum.
    EXPECT_EQ(call("set_pairing_password", R"({"password":"abc"})"),
              std::unexpected(std::string("password must be at least 4 characters")));
    // The empty password gets the same refusal as any other short one, given here through its
    // named constant.
    EXPECT_EQ(call("set_pairing_password", R"({"password":""})"),
              std::unexpected(std::string(kPasswordTooShort)));
    // Neither refusal wrote a record.
    EXPECT_EQ(call("has_pairing_password"), kFalse);
    // With no password ever accepted, the lock has no deadline, and its time left reads 0 seconds.
    EXPECT_EQ(call("pairing_unlock_status"), std::string("0"));
    // Two letters of two bytes each count as four.
    EXPECT_EQ(call("set_pairing_password", R"({"password":"éé"})"), kNull);
    // The four-byte password was accepted and recorded.
    EXPECT_EQ(call("has_pairing_password"), kTrue);
}

TEST_F(PairingCommandsTest, SettingStoresASaltedHashAndOpensTheLockForFifteenMinutes) {
    // A successful set also opens the lock, so its time left must start at the full window.
    ASSERT_EQ(call("set_pairing_password", R"({"password":"open sesame"})"), kNull);
    auto status = call("pairing_unlock_status");
    // The clock may tick between the set and the status read, so one second less is also accepted.
    EXPECT_TRUE(status == std::string("900") || status == std::string("899")) << *status;

    auto record = saved().pairing_password;
    ASSERT_TRUE(record.has_value());
    // The salt is stored as base64 text: 16 bytes make 24 characters with padding.
    EXPECT_EQ(record->salt.size(), 24u);
    auto salt = base64::decode(record->salt);
    ASSERT_TRUE(salt);
    EXPECT_EQ(salt->size(), 16u);
    // Hashing the decoded salt with the plain password gives the stored hash again, so the hash
    // depends only on these two inputs.
    EXPECT_EQ(record->hash, store::hash_password(*salt, "open sesame"));
    // The file holds no trace of the password itself.
    std::ifstream file(data_dir() / store::kStoreFileName);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("open sesame"), std::string::npos);

    // A new password replaces the old one, with a new salt.
    ASSERT_EQ(call("set_pairing_password", R"({"password":"second one"})"), kNull);
    // Each set draws a fresh salt, so the record changes even apart from the hash.
    EXPECT_NE(saved().pairing_password->salt, record->salt);
    // Only the newest password unlocks.
    EXPECT_EQ(call("unlock_pairing", R"({"password":"open sesame"})"), kFalse);
    EXPECT_EQ(call("unlock_pairing", R"({"password":"second one"})"), kTrue);
}

TEST_F(PairingCommandsTest, UnlockingTakesOnlyTheRightPassword) {
    EXPECT_EQ(call("unlock_pairing", R"({"password":"anything"})"), kFalse);
    // Without a stored record every password is refused, and the deadline stays 0.
    EXPECT_EQ(state->pairing_unlocked_until_ms.load(), 0);

    ASSERT_EQ(call("set_pairing_password", R"({"password":"hunter22"})"), kNull);
    // A known deadline of 1,000 lets the next checks show that a refusal leaves it alone.
    state->pairing_unlocked_until_ms.store(1'000);
    // A prefix of the password and a change of case both fail, so the compare is exact.
    EXPECT_FALSE(unlock_pairing(*state, "hunter2", 50'000));
    EXPECT_FALSE(unlock_pairing(*state, "Hunter22", 50'000));
    EXPECT_EQ(state->pairing_unlocked_until_ms.load(), 1'000) << "a wrong password moves nothing";
    EXPECT_TRUE(unlock_pairing(*state, "hunter22", 50'000));
    // The new deadline is the given clock plus the window: 50,000 + 900,000 = 950,000 ms.
    EXPECT_EQ(state->pairing_unlocked_until_ms.load(), 950'000);
    EXPECT_EQ(call("unlock_pairing", R"({"password":"hunter22"})"), kTrue);
    // The command path reads the real clock, so the deadline is checked against now with 5,000 ms
    // of slack.
    EXPECT_GE(state->pairing_unlocked_until_ms.load(),
              static_cast<std::int64_t>(now_ms()) + kPairingUnlockWindowMs - 5'000);
}

TEST_F(PairingCommandsTest, TimeLeftCountsDownToZeroAtTheDeadline) {
    ASSERT_EQ(call("set_pairing_password", R"({"password":"hunter22"})"), kNull);
    const std::int64_t t = 1'700'000'000'000;
    ASSERT_TRUE(unlock_pairing(*state, "hunter22", t));
    // Time left is the remaining milliseconds divided by 1,000 and rounded down: at t it is
    // 900,000 / 1,000 = 900, and one millisecond later 899,999 gives 899.
    EXPECT_EQ(pairing_unlock_status(*state, t), 900u);
    EXPECT_EQ(pairing_unlock_status(*state, t + 1), 899u);
    // 1,500 ms left gives 1, and 999 ms left already gives 0.
    EXPECT_EQ(pairing_unlock_status(*state, t + 900'000 - 1'500), 1u);
    EXPECT_EQ(pairing_unlock_status(*state, t + 900'000 - 999), 0u);
    EXPECT_EQ(pairing_unlock_status(*state, t + 900'000), 0u);
    // Past the deadline the answer stays 0 rather than going negative.
    EXPECT_EQ(pairing_unlock_status(*state, t + 3'600'000), 0u);
    // Extreme clocks neither overflow into an open lock nor crash.
    EXPECT_EQ(pairing_unlock_status(*state, std::numeric_limits<std::int64_t>::min()), 0u);
    // The lowest possible deadline against the highest possible clock still reads as closed.
    state->pairing_unlocked_until_ms.store(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(pairing_unlock_status(*state, std::numeric_limits<std::int64_t>::max()), 0u);
}

TEST_F(PairingCommandsTest, SettingWithAFakeClockOpensTheLockFromThatInstant) {
    // The clock is passed in as a function; run_async drives the command to its end on the test
    // thread.
    auto done = test_support::run_async(set_pairing_password(state, crypto::SecretText("hunter22"),
                                                             [] { return std::int64_t{5'000}; }));
    ASSERT_TRUE(done);
    // The lock opens from the given instant: 5,000 + 900,000 = 905,000 ms.
    EXPECT_EQ(state->pairing_unlocked_until_ms.load(), 905'000);
}

TEST_F(PairingCommandsTest, AFailedSaveIsReportedAndLeavesTheLockAsItWas) {
    // From here every save to the store file fails.
    break_saves();
    auto result = call("set_pairing_password", R"({"password":"hunter22"})");
    ASSERT_FALSE(result.has_value());
    // The failure is reported with a fixed prefix ahead of the cause.
    EXPECT_TRUE(result.error().starts_with("cannot write config: ")) << result.error();
    // The password never appears in the error text.
    EXPECT_EQ(result.error().find("hunter22"), std::string::npos);
    // A failed save opens no lock.
    EXPECT_EQ(state->pairing_unlocked_until_ms.load(), 0);
    // The record is in effect in memory.
    EXPECT_EQ(call("has_pairing_password"), kTrue);
    EXPECT_EQ(call("unlock_pairing", R"({"password":"hunter22"})"), kTrue);
}

TEST_F(PairingCommandsTest, RevokingForgetsThePasswordAndEveryDeviceAndEndsEverySession) {
    ASSERT_EQ(call("set_pairing_password", R"({"password":"hunter22"})"), kNull);
    // Two devices are paired but only one will be connected.
    pair("a", "Phone A", "KEY-A");
    pair("b", "Phone B", "KEY-B");
    auto a = connect("a", "KEY-A");
    // This key was never paired, so this session is known only to the link state.
    auto stranger = connect("s", "KEY-S");
    // Only paired devices are listed, each with its connected flag; the unpaired session is
    // absent.
    ASSERT_EQ(call("list_devices"),
              std::string(R"([{"device_id":"a","name":"Phone","pubkey_b64":)"
                          R"("KEY-A","connected":true,"device_type":"phone"},)"
                          R"({"device_id":"b","name":"Phone B","pubkey_b64":)"
                          R"("KEY-B","connected":false,"device_type":"phone"}])"));

    // Revoking drops the password, the paired list, the lock deadline and every open session in
    // one command.
    EXPECT_EQ(call("revoke_pairing_password"), kNull);
    EXPECT_EQ(call("has_pairing_password"), kFalse);
    EXPECT_EQ(call("list_devices"), std::string("[]"));
    EXPECT_EQ(call("pairing_unlock_status"), std::string("0"));
    EXPECT_TRUE(ended(a));
    // Even the session that was never paired is ended.
    EXPECT_TRUE(ended(stranger));
    EXPECT_FALSE(link->first_connected_device());
    // The file on disk matches memory, with no password and no paired device.
    auto data = saved();
    EXPECT_FALSE(data.pairing_password);
    EXPECT_TRUE(data.paired.empty());

    // Nothing to revoke is no error.
    EXPECT_EQ(call("revoke_pairing_password"), kNull);
}

TEST_F(PairingCommandsTest, ARevocationWhoseSaveFailsTouchesNoDeviceAndNoSession) {
    ASSERT_EQ(call("set_pairing_password", R"({"password":"hunter22"})"), kNull);
    pair("a", "Phone A", "KEY-A");
    auto a = connect("a", "KEY-A");
    // The deadline is kept so the test can show that the failed revoke leaves it unchanged.
    const auto deadline = state->pairing_unlocked_until_ms.load();
    break_saves();
    auto result = call("revoke_pairing_password");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("cannot write config: ")) << result.error();
    // The password is gone from memory even though the save failed.
    EXPECT_EQ(call("has_pairing_password"), kFalse);
    // The paired device, the lock deadline and the live session all stay as they were.
    EXPECT_EQ(store::list_paired(*store).size(), 1u);
    EXPECT_EQ(state->pairing_unlocked_until_ms.load(), deadline);
    EXPECT_EQ(link->first_connected_device(), "a");
}

TEST_F(PairingCommandsTest, PasswordArgumentIsRequiredText) {
    // Argument keys are case-sensitive, so "Password" does not count as "password".
    EXPECT_EQ(call("set_pairing_password", R"({"Password":"hunter22"})"),
              std::unexpected(std::string("invalid args `password` for command "
                                          "`set_pairing_password`: command set_pairing_password "
                                          "missing required key password")));
    // A number is refused where text is required.
    auto wrong_type = call("unlock_pairing", R"({"password":1234})");
    ASSERT_FALSE(wrong_type.has_value());
    EXPECT_TRUE(
        wrong_type.error().starts_with("invalid args `password` for command "
                                       "`unlock_pairing`: invalid type"))
        << wrong_type.error();
}

}  // namespace
}  // namespace yelt::commands
