#pragma once
// The fixed safety rules an action passes before it runs: typing into a credential field is
// refused, taps on controls that send, pay, install or delete and the desktop actions with side
// effects need the user's approval.

#include <string>
#include <string_view>
#include <variant>

#include "desktop_io/action.hpp"
#include "desktop_io/observation.hpp"

namespace yelt::brain {

// A confirm-class action's question: `kind` goes to the page and the phone as "reason".
struct SafetyGate {
    std::string kind;
    std::string description;
    friend bool operator==(const SafetyGate&, const SafetyGate&) = default;
};

struct GateNone {
    friend bool operator==(const GateNone&, const GateNone&) = default;
};
struct GateBlocked {
    std::string reason;  // the refusal text
    friend bool operator==(const GateBlocked&, const GateBlocked&) = default;
};
using GateDecision = std::variant<GateNone, GateBlocked, SafetyGate>;

// The gate values recorded in a step event.
inline constexpr std::string_view kGateBlocked = "blocked";
inline constexpr std::string_view kGateAuto = "auto";
inline constexpr std::string_view kGateConfirmed = "confirmed";
inline constexpr std::string_view kGateDenied = "denied";

// The node's text when present and not empty, else its desc, else "".
[[nodiscard]] std::string node_label(const desktop_io::A11yNode& node);

// A gate whose description is 'Activate "{label}"? {reason}'.
[[nodiscard]] SafetyGate make_gate(std::string_view kind, std::string_view label,
                                   std::string_view reason);

[[nodiscard]] GateDecision safety_gate(const desktop_io::Action& action,
                                       const desktop_io::Observation& observation);

}  // namespace yelt::brain
