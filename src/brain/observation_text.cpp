/*
 * Renders the task, its recent steps and the latest observation into the text the model reads on
 * each attempt. build_user_text writes the task and step counter, the kept history, the app state
 * (foreground, installed apps, up to 30 windows, keyboard flag), the accessibility tree (up to 120
 * nodes with flags and bounds), a screenshot line and a closing request that changes after an
 * invalid reply. shorten_text cuts labels, remember_step keeps history no longer than the prompt
 * shows, and foreground_title supplies the label that the loop guard also hashes.
 */
#include "brain/observation_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "brain/safety_gate.hpp"
#include "common/text.hpp"

namespace yelt::brain {
namespace {

// These caps keep the prompt bounded: extra nodes are counted in an "omitted" line, extra windows
// are dropped without a note.
constexpr std::size_t kWindowLines = 30;
constexpr std::size_t kNodeLines = 120;
constexpr std::size_t kShortChars = 80;

// A missing key or a non-string member gives an empty view; a found view points into `object` and
// lives only as long as it does.
std::string_view string_member(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    const std::string* s = member ? member->as_string() : nullptr;
    return s ? std::string_view(*s) : std::string_view();
}

void append_app_state(std::string& out, const json::Value& app_state) {
    if (const json::Value* fg = app_state.find("foreground")) {
        // A foreground that is not a string, or is empty, writes no line.
        if (const std::string* s = fg->as_string(); s && !s->empty())
            out += fmt::format("FOREGROUND: {}\n", *s);
    }
    if (const json::Value* apps = app_state.find("apps"); apps && apps->is_array()) {
        std::string names;
        bool any = false;
        // Entries that are not strings are skipped; if none is a string, no INSTALLED APPS line
        // appears at all. The doubled braces print literal braces through fmt.
        for (const json::Value& app : *apps->as_array()) {
            const std::string* s = app.as_string();
            if (!s) continue;
            if (any) names += ", ";
            names += *s;
            any = true;
        }
        if (any)
            out += fmt::format(
                "INSTALLED APPS (open any with {{\"kind\":\"open_app\",\"query\":\"<name>\"}}): "
                "{}\n",
                names);
    }
    if (const json::Value* windows = app_state.find("windows"); windows && windows->is_array()) {
        out += "OPEN WINDOWS:\n";
        const json::Array& list = *windows->as_array();
        for (std::size_t i = 0; i < list.size() && i < kWindowLines; ++i) {
            const json::Value& w = list[i];
            const json::Value* minimized = w.find("minimized");
            // Only an explicit true marks a window minimized; false, a missing key or a non-bool
            // value adds nothing.
            bool is_minimized = minimized && minimized->as_bool() == std::optional<bool>(true);
            // The title is cut to the short length, the app name is not.
            out += fmt::format("  - \"{}\" ({}{})\n", shorten_text(string_member(w, "title")),
                               string_member(w, "app"), is_minimized ? ", minimized" : "");
        }
    }
    if (const json::Value* kb = app_state.find("keyboard_visible")) {
        if (auto b = kb->as_bool()) out += fmt::format("KEYBOARD VISIBLE: {}\n", *b);
    }
}

void append_tree(std::string& out, const desktop_io::A11yTree& tree) {
    out += fmt::format("APP: {}{}\n", tree.app.value_or("unknown"),
                       tree.activity ? fmt::format(" ({})", *tree.activity) : std::string());
    out += "UI NODES (id, class, text, flags, bounds l,t,r,b):\n";
    // Flags are joined by commas in the fixed order clickable, editable, scrollable, focused; a
    // node with none leaves that field empty.
    for (std::size_t i = 0; i < tree.nodes.size() && i < kNodeLines; ++i) {
        const desktop_io::A11yNode& n = tree.nodes[i];
        std::string flags;
        auto flag = [&flags](bool on, std::string_view name) {
            if (!on) return;
            if (!flags.empty()) flags += ',';
            flags += name;
        };
        flag(n.clickable, "clickable");
        flag(n.editable, "editable");
        flag(n.scrollable, "scrollable");
        flag(n.focused, "focused");
        out += fmt::format("  [{}] {} \"{}\" {} bounds={},{},{},{}\n", n.id, n.cls,
                           shorten_text(node_label(n)), flags, n.bounds[0], n.bounds[1],
                           n.bounds[2], n.bounds[3]);
    }
    // With 150 nodes, the first 120 are listed and then "... 30 more nodes omitted".
    if (tree.nodes.size() > kNodeLines)
        out += fmt::format("  ... {} more nodes omitted\n", tree.nodes.size() - kNodeLines);
}

}  // namespace

// When the cut keeps the whole text it comes back unchanged; otherwise the ellipsis marks the cut.
std::string shorten_text(std::string_view text) {
    std::string_view head = text::cut_chars(text, kShortChars);
    if (head.size() == text.size()) return std::string(text);
    return std::string(head) + "\u2026";
}

// A foreground that is a string wins even when it is empty; only a missing or non-string
// foreground falls back to the tree's app.
std::string foreground_title(const desktop_io::Observation& observation) {
    if (observation.app_state) {
        if (const json::Value* fg = observation.app_state->find("foreground")) {
            if (const std::string* s = fg->as_string()) return *s;
        }
    }
    if (observation.a11y_tree && observation.a11y_tree->app) return *observation.a11y_tree->app;
    return {};
}

// Erases just enough of the oldest records that the push leaves at most kPromptHistorySteps: with
// 8 kept it erases 1 and ends with 8, with 10 it erases 3.
void remember_step(std::vector<StepRecord>& history, StepRecord record) {
    if (history.size() >= kPromptHistorySteps)
        history.erase(history.begin(),
                      history.begin() +
                          static_cast<std::ptrdiff_t>(history.size() - kPromptHistorySteps + 1));
    history.push_back(std::move(record));
}

std::string build_user_text(std::string_view instruction, std::uint32_t step,
                            std::uint32_t max_steps, std::span<const StepRecord> history,
                            const desktop_io::Observation& observation,
                            const std::optional<std::string>& last_error) {
    std::string out = fmt::format("TASK: {}\n", instruction);
    // A budget of 0 prints the step alone, without "of N".
    if (max_steps != 0) {
        out += fmt::format("STEP: {} of {}\n\n", step, max_steps);
    } else {
        out += fmt::format("STEP: {}\n\n", step);
    }
    if (!history.empty()) {
        out += "PREVIOUS STEPS:\n";
        // A span longer than the limit shows only its newest kPromptHistorySteps records, so a
        // caller's longer history is cut here too.
        std::size_t first =
            history.size() > kPromptHistorySteps ? history.size() - kPromptHistorySteps : 0;
        for (const StepRecord& record : history.subspan(first))
            out += fmt::format("  {}. {} -> {}\n", record.step, record.action, record.result);
        out += '\n';
    }
    if (observation.app_state) append_app_state(out, *observation.app_state);
    if (observation.a11y_tree) append_tree(out, *observation.a11y_tree);
    // Only the dimensions are written into the text.
    if (observation.screenshot) {
        out += fmt::format("SCREENSHOT: attached image, {}x{} px\n", observation.screenshot->w,
                           observation.screenshot->h);
    } else {
        out += "SCREENSHOT: unavailable this step\n";
    }
    // After an invalid reply the closing line asks again and names the error, instead of the plain
    // request.
    if (last_error) {
        out += fmt::format("\nYour previous reply was INVALID: {}\n", *last_error);
        out += "Reply again with exactly one valid JSON action.\n";
    } else {
        out += "\nReply with the single next action as one JSON object.\n";
    }
    return out;
}

}  // namespace yelt::brain
