/*
 * Exercises safety_gate, which maps an action and the current observation to one of three results:
 * nothing, a block with a reason, or a confirmation with a kind and a description. screen_with
 * builds a flat accessibility tree whose node ids count from 1 in list order, so the cases name
 * nodes by position. decision_text flattens each result into one string, so a single table can
 * compare all three variants. node_label is checked separately for the order in which it picks the
 * label.
 */
#include "brain/safety_gate.hpp"

#include <gtest/gtest.h>

namespace yelt::brain {
namespace {

namespace dio = desktop_io;

// Every node shares one class and a unit box, so the cases differ only by their labels.
dio::Observation screen_with(
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> labels) {
    dio::A11yTree tree;
    // Ids start at 1 and follow the order of the list.
    std::int64_t id = 1;
    for (auto& [text, desc] : labels)
        tree.nodes.push_back(dio::A11yNode{id++, "Button", text, desc, {0, 0, 1, 1}});
    return dio::Observation{tree, std::nullopt, std::nullopt};
}

// Any variant other than GateNone and GateBlocked is read as SafetyGate; std::get would throw if
// it held something else.
std::string decision_text(const GateDecision& d) {
    if (std::holds_alternative<GateNone>(d)) return "none";
    if (auto* b = std::get_if<GateBlocked>(&d)) return "blocked: " + b->reason;
    const auto& g = std::get<SafetyGate>(d);
    return "confirm " + g.kind + ": " + g.description;
}

TEST(SafetyGate, TableOfActions) {
    // The trailing comments give each node's id, which the cases below refer to.
    auto screen = screen_with({{"Resend", {}},         // 1
                               {"Uninstall", {}},      // 2
                               {"Post payment", {}},   // 3
                               {"Shopping list", {}},  // 4
                               {"", "Place Order"},    // 5: empty text, desc used
                               {"Notes", {}},          // 6
                               {"ERASE ALL", {}},      // 7
                               {"Factory reset", {}},  // 8
                               {"Card Number", {}},    // 9
                               {"Install", {}}});      // 10
    // Node actions are judged by the label of the node they name. Id 99 is absent from the tree,
    // and a tap by coordinates has no id, so both give none. A Type is judged by its target node,
    // so "Shopping list" and "Card Number" both block, while a Type with no node is let through.
    const std::vector<std::pair<dio::Action, std::string>> cases = {
        {dio::Tap{1, {}, {}},
         "confirm send_message: Activate \"Resend\"? This sends a message/content on your behalf."},
        {dio::LongPress{2, {}, {}},
         "confirm uninstall_app: Activate \"Uninstall\"? This uninstalls an app."},
        {dio::Tap{10, {}, {}}, "confirm install_app: Activate \"Install\"? This installs an app."},
        {dio::Tap{3, {}, {}},
         "confirm send_message: Activate \"Post payment\"? This sends a message/content on your "
         "behalf."},
        {dio::Tap{5, {}, {}},
         "confirm purchase: Activate \"Place Order\"? This looks like a purchase/payment."},
        {dio::Tap{8, {}, {}},
         "confirm system_settings: Activate \"Factory reset\"? This changes system settings "
         "destructively."},
        {dio::Tap{6, {}, {}}, "none"},
        {dio::Tap{99, {}, {}}, "none"},
        {dio::Tap{{}, 10, 20}, "none"},  // by coordinates: never gated
        {dio::Type{4, "milk"},
         "blocked: refusing to type into a credential field (\"Shopping list\") \u2014 the agent "
         "never enters passwords/OTPs/payment data"},
        {dio::Type{9, "1234"},
         "blocked: refusing to type into a credential field (\"Card Number\") \u2014 the agent "
         "never enters passwords/OTPs/payment data"},
        {dio::Type{{}, "hunter2"}, "none"},
        {dio::Type{6, "password"}, "none"},  // the typed text is not examined
        {dio::ShellConfirmed{" rm -rf x "},
         "confirm shell_command: Run shell command on this PC: ` rm -rf x `?"},
        {dio::WriteFile{"/tmp/a", "c", false},
         "confirm write_file: Write to a file on this PC: /tmp/a?"},
        {dio::RunApp{"/usr/bin/gimp", {}},
         "confirm run_app: Launch a program on this PC: /usr/bin/gimp?"},
        {dio::OpenUrl{"https://x"}, "confirm open_url: Open a URL in the browser: https://x?"},
        {dio::ClipboardWrite{"x"},
         "confirm clipboard_write: Replace this PC's clipboard contents?"},
        {dio::McpTool{"files", nullptr}, "confirm mcp_tool: Run MCP tool `files`?"},
        {dio::Click{1, 2}, "none"},
        {dio::ClipboardRead{}, "none"},
        {dio::Done{true, "send"}, "none"},
    };
    // action_name labels a failing row.
    for (const auto& [action, expected] : cases) {
        EXPECT_EQ(decision_text(safety_gate(action, screen)), expected) << dio::action_name(action);
    }
    // Erasing, with the label's case kept in the description.
    EXPECT_EQ(decision_text(safety_gate(dio::Tap{7, {}, {}}, screen)),
              "confirm delete_data: Activate \"ERASE ALL\"? This may delete data.");
    // Without a tree a node tap is never gated.
    EXPECT_EQ(decision_text(safety_gate(dio::Tap{1, {}, {}}, dio::Observation{})), "none");
}

// An empty text counts as absent, so the description is used instead; with neither present, the
// label is empty.
TEST(NodeLabel, TextThenDescription) {
    EXPECT_EQ(node_label(dio::A11yNode{1, "c", "T", "D", {}}), "T");
    EXPECT_EQ(node_label(dio::A11yNode{1, "c", "", "Send", {}}), "Send");
    EXPECT_EQ(node_label(dio::A11yNode{1, "c", {}, {}, {}}), "");
}

}  // namespace
}  // namespace yelt::brain
