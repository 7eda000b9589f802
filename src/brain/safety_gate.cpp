/*
 * Decides for each action whether it runs freely, needs the user's confirmation, or is refused.
 * safety_gate visits the action with Rules: PC-side actions (shell, file write, program launch,
 * URL, clipboard, MCP tool) always ask for confirmation with a prompt naming the target. Taps and
 * long presses ask only when the tapped node's label holds a risky word, and typing is refused
 * when the target node's label looks like a credential field. Every other kind reaches the
 * template overload and passes; nodes are found by id in the observation's accessibility tree.
 */
#include "brain/safety_gate.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "common/text.hpp"

namespace yelt::brain {
namespace {

namespace dio = desktop_io;

struct TapRule {
    std::string_view kind;
    std::span<const std::string_view> words;
    std::string_view reason;
};

constexpr std::string_view kSendWords[] = {"send", "reply", "post", "share"};
constexpr std::string_view kPurchaseWords[] = {
    "pay",         "buy",       "purchase",        "checkout",
    "place order", "order now", "confirm payment", "subscribe"};
// Uninstall is tried before install because "uninstall" contains "install"; in the other order
// every uninstall label would be tagged install_app.
constexpr std::string_view kUninstallWords[] = {"uninstall"};
constexpr std::string_view kInstallWords[] = {"install"};
constexpr std::string_view kDeleteWords[] = {"delete", "remove", "empty trash", "clear data",
                                             "erase"};
constexpr std::string_view kSystemWords[] = {"factory reset", "reset phone", "reset all settings"};

// Tried in this order; the first list with a matching word decides.
constexpr std::array<TapRule, 6> kTapRules = {{
    {"send_message", kSendWords, "This sends a message/content on your behalf."},
    {"purchase", kPurchaseWords, "This looks like a purchase/payment."},
    {"uninstall_app", kUninstallWords, "This uninstalls an app."},
    {"install_app", kInstallWords, "This installs an app."},
    {"delete_data", kDeleteWords, "This may delete data."},
    {"system_settings", kSystemWords, "This changes system settings destructively."},
}};

// Matched against the lowercased node label, the same way as the tap word lists.
constexpr std::string_view kCredentialWords[] = {"password",    "passcode", "passwort", "otp",
                                                 "one-time",    "2fa",      "cvv",      "cvc",
                                                 "card number", "pin"};

// Linear scan by id; null when the observation has no tree or no node carries the id, which both
// gates treat as ungated.
const dio::A11yNode* find_node(const dio::Observation& observation, std::int64_t id) {
    if (!observation.a11y_tree) return nullptr;
    for (const dio::A11yNode& node : observation.a11y_tree->nodes) {
        if (node.id == id) return &node;
    }
    return nullptr;
}

// Plain case-sensitive substring search, so callers lowercase the label first; e.g. "Send now"
// becomes "send now", which contains "send".
bool contains_any(std::string_view haystack, std::span<const std::string_view> words) {
    for (std::string_view word : words) {
        if (haystack.find(word) != std::string_view::npos) return true;
    }
    return false;
}

GateDecision tap_gate(const std::optional<std::int64_t>& node_id,
                      const dio::Observation& observation) {
    if (!node_id) return GateNone{};  // taps by x and y are never gated
    const dio::A11yNode* node = find_node(observation, *node_id);
    if (!node) return GateNone{};
    std::string label = node_label(*node);
    // The lowercased copy is only for matching; the prompt quotes the label in its original case.
    std::string lower = text::to_lower(label);
    // First matching rule wins; e.g. "Buy and share" lowercased contains "share", so it is gated
    // as send_message even though "buy" is a purchase word.
    for (const TapRule& rule : kTapRules) {
        if (contains_any(lower, rule.words)) return make_gate(rule.kind, label, rule.reason);
    }
    return GateNone{};
}

GateDecision type_gate(const dio::Type& action, const dio::Observation& observation) {
    if (!action.node_id) return GateNone{};
    const dio::A11yNode* node = find_node(observation, *action.node_id);
    if (!node) return GateNone{};
    std::string label = node_label(*node);
    // A credential field is refused outright, never offered for confirmation.
    if (!contains_any(text::to_lower(label), kCredentialWords)) return GateNone{};
    return GateBlocked{fmt::format(
        "refusing to type into a credential field (\"{}\") \u2014 the agent never enters "
        "passwords/OTPs/payment data",
        label)};
}

struct Rules {
    const dio::Observation& observation;

    GateDecision operator()(const dio::Tap& a) const { return tap_gate(a.node_id, observation); }
    GateDecision operator()(const dio::LongPress& a) const {
        return tap_gate(a.node_id, observation);
    }
    GateDecision operator()(const dio::Type& a) const { return type_gate(a, observation); }
    GateDecision operator()(const dio::ShellConfirmed& a) const {
        return SafetyGate{"shell_command",
                          fmt::format("Run shell command on this PC: `{}`?", a.cmd)};
    }
    GateDecision operator()(const dio::WriteFile& a) const {
        return SafetyGate{"write_file", fmt::format("Write to a file on this PC: {}?", a.path)};
    }
    GateDecision operator()(const dio::RunApp& a) const {
        return SafetyGate{"run_app", fmt::format("Launch a program on this PC: {}?", a.path)};
    }
    GateDecision operator()(const dio::OpenUrl& a) const {
        return SafetyGate{"open_url", fmt::format("Open a URL in the browser: {}?", a.url)};
    }
    GateDecision operator()(const dio::ClipboardWrite&) const {
        return SafetyGate{"clipboard_write", "Replace this PC's clipboard contents?"};
    }
    GateDecision operator()(const dio::McpTool& a) const {
        return SafetyGate{"mcp_tool", fmt::format("Run MCP tool `{}`?", a.tool)};
    }
    // Any action kind without an overload above passes ungated.
    template <typename Other>
    GateDecision operator()(const Other&) const {
        return GateNone{};
    }
};

}  // namespace

std::string node_label(const desktop_io::A11yNode& node) {
    // An empty text falls through to desc; a node with neither yields "", which contains none of
    // the listed words.
    if (node.text && !node.text->empty()) return *node.text;
    return node.desc.value_or("");
}

SafetyGate make_gate(std::string_view kind, std::string_view label, std::string_view reason) {
    // e.g. kind "purchase", label "Buy now" gives the prompt: Activate "Buy now"? This looks like
    // a purchase/payment.
    return SafetyGate{std::string(kind), fmt::format("Activate \"{}\"? {}", label, reason)};
}

GateDecision safety_gate(const desktop_io::Action& action,
                         const desktop_io::Observation& observation) {
    return std::visit(Rules{observation}, action);
}

}  // namespace yelt::brain
