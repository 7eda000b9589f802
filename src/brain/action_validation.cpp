/*
 * Checks one decoded action against rules its JSON shape cannot express, and returns the first
 * rule broken as the text the model is shown. validate_action visits the action variant with
 * Checks, which has one overload per checked kind. Kinds without an overload fall to the template
 * and always pass. Point actions share check_point and path actions share check_path, so each
 * message names its kind by the string passed in.
 */
#include "brain/action_validation.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace yelt::brain {
namespace {

using Result = std::expected<void, std::string>;
namespace dio = desktop_io;

// Whitespace-only counts as empty here. Type's text uses plain empty() instead, so a text of only
// spaces passes that check.
bool blank(std::string_view s) {
    return text::trim(s).empty();
}

Result fail(std::string text) {
    return std::unexpected(std::move(text));
}

template <typename PointAction>
Result check_point(const PointAction& a, std::string_view kind) {
    // A node id on its own is enough. Without one, both coordinates must be set, so x without y
    // fails.
    if (a.node_id || (a.x && a.y)) return {};
    return fail(fmt::format("'{}' needs either node_id or both x and y", kind));
}

Result check_path(std::string_view path, std::string_view kind) {
    if (!blank(path)) return {};
    return fail(fmt::format("'{}' path must not be empty", kind));
}

struct Checks {
    Result operator()(const dio::Tap& a) const { return check_point(a, "tap"); }
    Result operator()(const dio::LongPress& a) const { return check_point(a, "long_press"); }
    Result operator()(const dio::Type& a) const {
        if (a.text.empty()) return fail("'type' text must not be empty");
        return {};
    }
    Result operator()(const dio::Wait& a) const {
        // The limit is inclusive: 10000 passes and 10001 fails.
        if (a.ms > 10000) return fail("'wait' ms must be <= 10000");
        return {};
    }
    Result operator()(const dio::Hotkey& a) const {
        if (a.keys.empty()) return fail("'hotkey' keys must not be empty");
        return {};
    }
    Result operator()(const dio::ShellConfirmed& a) const {
        if (blank(a.cmd)) return fail("'shell_confirmed' cmd must not be empty");
        return {};
    }
    Result operator()(const dio::SearchFiles& a) const {
        // A blank value in either field fails with the same message, so the text does not say
        // which one was missing.
        if (blank(a.root) || blank(a.query))
            return fail("'search_files' needs both root and query");
        return {};
    }
    Result operator()(const dio::ListDir& a) const { return check_path(a.path, "list_dir"); }
    Result operator()(const dio::ReadFile& a) const { return check_path(a.path, "read_file"); }
    Result operator()(const dio::ShareFile& a) const { return check_path(a.path, "share_file"); }
    Result operator()(const dio::RunApp& a) const { return check_path(a.path, "run_app"); }
    Result operator()(const dio::WriteFile& a) const { return check_path(a.path, "write_file"); }
    Result operator()(const dio::OpenUrl& a) const {
        if (blank(a.url)) return fail("'open_url' url must not be empty");
        return {};
    }
    Result operator()(const dio::McpTool& a) const {
        if (blank(a.tool)) return fail("'mcp_tool' tool must not be empty");
        return {};
    }
    // Every kind without its own overload above passes unchecked, Done, AskUser and Key among
    // them.
    template <typename Other>
    Result operator()(const Other&) const {
        return {};
    }
};

}  // namespace

std::expected<void, std::string> validate_action(const desktop_io::Action& action) {
    return std::visit(Checks{}, action);
}

}  // namespace yelt::brain
