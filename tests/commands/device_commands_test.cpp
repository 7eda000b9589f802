// The device commands: the device list, renaming and retyping the first device with a key,
// unpairing (saved, its sessions ended) and save failures.

#include "commands/device_commands.hpp"

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"

namespace yelt::commands {
namespace {

using DeviceCommandsTest = test::CommandFixture;

// The reply of commands that answer with no value.
const platform::CommandResult kNull = std::string("null");

// Devices are matched to sessions by public key. p1 is listed under its live session's id and
// name, "p1-now" and "Work phone", but keeps its stored type, tablet. p2 has no session and shows
// its saved record, marked not connected.
TEST_F(DeviceCommandsTest, ListShowsPairedDevicesWithTheirConnectionState) {
    EXPECT_EQ(call("list_devices"), std::string("[]"));
    pair("p1", "Slate", "KEY-1", "tablet");
    pair("p2", "Other", "KEY-2");
    auto live = connect("p1-now", "KEY-1", "Work phone");
    EXPECT_EQ(call("list_devices"),
              std::string(R"([{"device_id":"p1-now","name":"Work phone","pubkey_b64":"KEY-1",)"
                          R"("connected":true,"device_type":"tablet"},)"
                          R"({"device_id":"p2","name":"Other","pubkey_b64":"KEY-2",)"
                          R"("connected":false,"device_type":"phone"}])"));
}

// The name is trimmed of whitespace, including U+3000 and tabs, even down to an empty name, and
// only the first record with that key changes. A key that matches nothing, here by case, still
// answers null and changes nothing.
TEST_F(DeviceCommandsTest, RenameTrimsAndChangesOnlyTheFirstDeviceWithTheKey) {
    pair("a", "Old", "KEY");
    pair("b", "Twin", "KEY");
    EXPECT_EQ(call("rename_device", R"({"pubkeyB64":"KEY","name":"  Kitchen tablet  "})"), kNull);
    auto paired = saved().paired;
    ASSERT_EQ(paired.size(), 2u);
    EXPECT_EQ(paired[0].name, "Kitchen tablet");
    EXPECT_EQ(paired[1].name, "Twin");

    EXPECT_EQ(call("rename_device", R"({"pubkeyB64":"KEY","name":" \u3000\t "})"), kNull);
    EXPECT_EQ(saved().paired[0].name, "");
    // The key is matched byte for byte.
    EXPECT_EQ(call("rename_device", R"({"pubkeyB64":"key","name":"X"})"), kNull);
    EXPECT_EQ(saved().paired[0].name, "");
}

// Only exactly "phone" or "tablet" is stored as given. Any other text, including "Tablet", "
// phone" and "", is stored as "other". An unknown key still answers null.
TEST_F(DeviceCommandsTest, DeviceTypesOtherThanPhoneAndTabletAreStoredAsOther) {
    pair("a", "A", "KEY", "phone");
    struct Case {
        const char* requested;
        const char* stored;
    };
    for (auto c : {Case{"tablet", "tablet"}, Case{"Tablet", "other"}, Case{"desktop", "other"},
                   Case{"", "other"}, Case{"phone", "phone"}, Case{" phone", "other"},
                   Case{"other", "other"}}) {
        std::string args =
            R"({"pubkeyB64":"KEY","deviceType":")" + std::string(c.requested) + "\"}";
        EXPECT_EQ(call("set_device_type", args), kNull);
        EXPECT_EQ(saved().paired[0].device_type, c.stored) << c.requested;
    }
    EXPECT_EQ(call("set_device_type", R"({"pubkeyB64":"NONE","deviceType":"tablet"})"), kNull);
}

// Unpairing drops every record with KEY-A and ends every session with that key, whatever its
// device id, then answers true. KEY-B's record and session are untouched.
TEST_F(DeviceCommandsTest, UnpairRemovesEveryRecordOfTheKeyAndEndsItsSessions) {
    pair("a", "A", "KEY-A");
    pair("a2", "A again", "KEY-A");
    pair("b", "B", "KEY-B");
    auto a = connect("a", "KEY-A");
    auto a_other = connect("a-second", "KEY-A");
    auto b = connect("b", "KEY-B");
    EXPECT_EQ(call("unpair_device", R"({"pubkeyB64":"KEY-A"})"), std::string("true"));
    EXPECT_TRUE(ended(a));
    EXPECT_TRUE(ended(a_other));
    EXPECT_EQ(link->first_connected_device(), "b");
    auto paired = saved().paired;
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].device_id, "b");
    EXPECT_EQ(call("list_devices"),
              std::string(R"([{"device_id":"b","name":"Phone","pubkey_b64":"KEY-B",)"
                          R"("connected":true,"device_type":"phone"}])"));

    // A key that is not paired: false, and its stray session still ends.
    auto stray = connect("s", "KEY-S");
    // false means no record was removed; the session with that key is ended all the same.
    EXPECT_EQ(call("unpair_device", R"({"pubkeyB64":"KEY-S"})"), std::string("false"));
    EXPECT_TRUE(ended(stray));
}

// With the settings file replaced by a folder, each command answers an error starting with "cannot
// write config: ". Even unpair leaves the session of a connected.
TEST_F(DeviceCommandsTest, AFailedSaveIsReportedAndNoSessionIsTouched) {
    pair("a", "A", "KEY-A");
    auto a = connect("a", "KEY-A");
    break_saves();
    for (const char* command : {"rename_device", "set_device_type", "unpair_device"}) {
        auto result = call(command, R"({"pubkeyB64":"KEY-A","name":"N","deviceType":"tablet"})");
        ASSERT_FALSE(result.has_value()) << command;
        EXPECT_TRUE(result.error().starts_with("cannot write config: ")) << result.error();
    }
    EXPECT_EQ(link->first_connected_device(), "a");
    // The changes stay in memory for the next save.
    EXPECT_TRUE(store::list_paired(*store).empty());
}

// Arguments are read only by their camelCase keys, so snake_case spellings count as missing and
// nothing is removed.
TEST_F(DeviceCommandsTest, ArgumentsUseTheCamelCaseWireKeys) {
    pair("a", "A", "KEY-A");
    EXPECT_EQ(call("unpair_device", R"({"pubkey_b64":"KEY-A"})"),
              std::unexpected(std::string("invalid args `pubkeyB64` for command `unpair_device`: "
                                          "command unpair_device missing required key pubkeyB64")));
    EXPECT_EQ(call("set_device_type", R"({"pubkeyB64":"KEY-A","device_type":"tablet"})"),
              std::unexpected(std::string("invalid args `deviceType` for command "
                                          "`set_device_type`: command set_device_type missing "
                                          "required key deviceType")));
    EXPECT_EQ(call("rename_device", R"({"pubkeyB64":"KEY-A"})"),
              std::unexpected(std::string("invalid args `name` for command `rename_device`: "
                                          "command rename_device missing required key name")));
    EXPECT_EQ(store::list_paired(*store).size(), 1u);
}

}  // namespace
}  // namespace yelt::commands
