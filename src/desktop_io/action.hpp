/*
 * Each kind is a plain struct with defaulted equality, and each std::optional member is one the
 * JSON form may leave out. The order of Action's alternatives is shared with kActionNames, which
 * action_name and the reader index by variant position, and PhoneKey's order is shared with
 * kPhoneKeyNames in the same way. Reordering either side alone silently maps names to the wrong
 * kind or key; the static_assert checks only that the counts of names and alternatives match.
 */
#pragma once
// The one thing the task agent does in a step: 26 kinds, each a struct with the fields the model
// gives. `action_to_value` writes the JSON form (the tag "kind" beside the fields).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_value.hpp"

namespace yelt::desktop_io {

// The underlying values 0 to 4 index kPhoneKeyNames, so a new key must be added in the same place
// in both.
enum class PhoneKey : std::uint8_t { Back, Home, Recents, Enter, Notifications };

[[nodiscard]] std::string_view phone_key_name(PhoneKey key);

// Every member is optional: the type itself does not say whether node_id or x and y identify the
// target.
struct Tap {
    std::optional<std::int64_t> node_id;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    friend bool operator==(const Tap&, const Tap&) = default;
};
struct LongPress {
    std::optional<std::int64_t> node_id;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    friend bool operator==(const LongPress&, const LongPress&) = default;
};
// All eight members may be absent; ms is an unsigned 64-bit count.
struct Swipe {
    std::optional<std::int64_t> node_id;
    std::optional<std::string> dir;
    std::optional<std::int32_t> amount;
    std::optional<std::int32_t> x1;
    std::optional<std::int32_t> y1;
    std::optional<std::int32_t> x2;
    std::optional<std::int32_t> y2;
    std::optional<std::uint64_t> ms;
    friend bool operator==(const Swipe&, const Swipe&) = default;
};
// text is always present, even when node_id is given.
struct Type {
    std::optional<std::int64_t> node_id;
    std::string text;
    friend bool operator==(const Type&, const Type&) = default;
};
// Defaults to Back, so the default-constructed Key that the reader fills in is already a valid
// value.
struct Key {
    PhoneKey key = PhoneKey::Back;
    friend bool operator==(const Key&, const Key&) = default;
};
struct OpenApp {
    std::string query;
    friend bool operator==(const OpenApp&, const OpenApp&) = default;
};
struct Wait {
    std::uint64_t ms = 0;
    friend bool operator==(const Wait&, const Wait&) = default;
};
// success defaults to false.
struct Done {
    bool success = false;
    std::string summary;
    friend bool operator==(const Done&, const Done&) = default;
};
struct AskUser {
    std::string question;
    friend bool operator==(const AskUser&, const AskUser&) = default;
};
struct Click {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Click&, const Click&) = default;
};
struct DoubleClick {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const DoubleClick&, const DoubleClick&) = default;
};
struct RightClick {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const RightClick&, const RightClick&) = default;
};
// The keys are free strings kept in their given order, not PhoneKey values.
struct Hotkey {
    std::vector<std::string> keys;
    friend bool operator==(const Hotkey&, const Hotkey&) = default;
};
// dy is always present; x and y only when given.
struct Scroll {
    std::int32_t dy = 0;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct ShellConfirmed {
    std::string cmd;
    friend bool operator==(const ShellConfirmed&, const ShellConfirmed&) = default;
};
struct ListDir {
    std::string path;
    friend bool operator==(const ListDir&, const ListDir&) = default;
};
// An absent max_results is left out of the JSON form rather than written as a number.
struct SearchFiles {
    std::string root;
    std::string query;
    std::optional<std::uint32_t> max_results;
    friend bool operator==(const SearchFiles&, const SearchFiles&) = default;
};
// max_bytes is unsigned 64-bit; an absent one is left out of the JSON form.
struct ReadFile {
    std::string path;
    std::optional<std::uint64_t> max_bytes;
    friend bool operator==(const ReadFile&, const ReadFile&) = default;
};
struct TakeScreenshot {
    friend bool operator==(const TakeScreenshot&, const TakeScreenshot&) = default;
};
struct ShareFile {
    std::string path;
    friend bool operator==(const ShareFile&, const ShareFile&) = default;
};
// append defaults to false, which is also what the reader leaves when the member is missing.
struct WriteFile {
    std::string path;
    std::string content;
    bool append = false;
    friend bool operator==(const WriteFile&, const WriteFile&) = default;
};
struct RunApp {
    std::string path;
    std::vector<std::string> args;
    friend bool operator==(const RunApp&, const RunApp&) = default;
};
struct OpenUrl {
    std::string url;
    friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};
struct ClipboardRead {
    friend bool operator==(const ClipboardRead&, const ClipboardRead&) = default;
};
struct ClipboardWrite {
    std::string text;
    friend bool operator==(const ClipboardWrite&, const ClipboardWrite&) = default;
};
// args may hold any JSON value; equality compares it with json::Value's own operator.
struct McpTool {
    std::string tool;
    json::Value args;
    friend bool operator==(const McpTool&, const McpTool&) = default;
};

// The kinds in their fixed order (the index is the kind's number).
using Action = std::variant<Tap, LongPress, Swipe, Type, Key, OpenApp, Wait, Done, AskUser, Click,
                            DoubleClick, RightClick, Hotkey, Scroll, ShellConfirmed, ListDir,
                            SearchFiles, ReadFile, TakeScreenshot, ShareFile, WriteFile, RunApp,
                            OpenUrl, ClipboardRead, ClipboardWrite, McpTool>;

// The wire names of the kinds, in the order of `Action`'s alternatives.
inline constexpr std::string_view kActionNames[] = {
    "tap",
    "long_press",
    "swipe",
    "type",
    "key",
    "open_app",
    "wait",
    "done",
    "ask_user",
    "click",
    "double_click",
    "right_click",
    "hotkey",
    "scroll",
    "shell_confirmed",
    "list_dir",
    "search_files",
    "read_file",
    "take_screenshot",
    "share_file",
    "write_file",
    "run_app",
    "open_url",
    "clipboard_read",
    "clipboard_write",
    "mcp_tool",
};
// This catches a kind added without a name, or a name without a kind, but not two names in swapped
// order.
static_assert(std::size(kActionNames) == std::variant_size_v<Action>);

// In PhoneKey's order: "back" is 0 and "notifications" is 4; the reader maps a name back to a key
// by its position here.
inline constexpr std::string_view kPhoneKeyNames[] = {"back", "home", "recents", "enter",
                                                      "notifications"};

// The wire name of the action's kind, the same text as its "kind" member.
[[nodiscard]] std::string_view action_name(const Action& action);

// The JSON object of the action: "kind" and the kind's fields; absent optional fields are left out.
[[nodiscard]] json::Value action_to_value(const Action& action);

}  // namespace yelt::desktop_io
