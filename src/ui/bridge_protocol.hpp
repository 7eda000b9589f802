#pragma once
// The native half of the bridge between the page and the program; the page half is
// src/ui/page/bridge.js, whose BRIDGE_PROTOCOL names the same values (its key `fooBar` is `kFooBar`
// here, and a test compares the two).
//
// The web view carries the bridge as two script message handlers in the page's main world:
//
// - kCommandHandler, registered with reply. The page calls
//     window.webkit.messageHandlers.yelt_command.postMessage(text)
//   where `text` is the JSON text {"command": name, "args": {...}} (args always an object), and
//   awaits the promise it returns. The native side answers every call exactly once with a JSON text
//   string (never with WebKit's error reply): command_reply_ok(result JSON) or
//   command_reply_error(error text). The page resolves with "value" or rejects with "error",
//   unchanged. Only the 30 commands of the dispatcher arrive here; a name it does not handle is
//   answered with an error reply.
//
// - kWindowHandler, registered without reply: requests of the frameless window that are not
//   commands. The page sends the JSON text {"op": "move"} on a primary-button press on an element
//   with the drag-region attribute, data-drag-region (answer: gtk_window_begin_move_drag), or
//   {"op": "resize", "edge": E} on a press on the thin window border (answer:
//   gtk_window_begin_resize_drag with the GdkWindowEdge named by E), both with button 1 at the
//   pointer's current position. parse_window_request reads it.
//
// Events go the other way: the native side calls the page's global kDeliverEvent function with
// the event's name and the payload's JSON text, always on the GTK main thread and in emission order,
// and the function hands {payload} to every handler the page subscribed to that name. Every event
// goes through the same calling code, passing its name and text as values, so the page's script
// engine compiles that code once: a script of its own per event would be compiled each time, and
// its text and code kept in the engine's code cache, tens of MiB over a long task. Events are pushed
// whether or not the page listens; the page keeps its own subscriptions (they last as long as the
// page).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_repeated_key.hpp"
#include "common/json_value.hpp"

namespace yelt::ui {

inline constexpr std::string_view kCommandHandler = "yelt_command";
inline constexpr std::string_view kWindowHandler = "yelt_window";
inline constexpr std::string_view kDeliverEvent = "__yeltDeliverEvent";

// Keys of the command message and of its reply.
inline constexpr std::string_view kKeyCommand = "command";
inline constexpr std::string_view kKeyArgs = "args";
inline constexpr std::string_view kKeyOk = "ok";
inline constexpr std::string_view kKeyValue = "value";
inline constexpr std::string_view kKeyError = "error";

// Keys and values of a window request.
inline constexpr std::string_view kKeyOp = "op";
inline constexpr std::string_view kKeyEdge = "edge";
inline constexpr std::string_view kOpMove = "move";
inline constexpr std::string_view kOpResize = "resize";
inline constexpr std::string_view kEdgeNorthWest = "north-west";
inline constexpr std::string_view kEdgeNorth = "north";
inline constexpr std::string_view kEdgeNorthEast = "north-east";
inline constexpr std::string_view kEdgeWest = "west";
inline constexpr std::string_view kEdgeEast = "east";
inline constexpr std::string_view kEdgeSouthWest = "south-west";
inline constexpr std::string_view kEdgeSouth = "south";
inline constexpr std::string_view kEdgeSouthEast = "south-east";

// In the order of GdkWindowEdge, so a value converts directly.
enum class WindowEdge : std::uint8_t {
    NorthWest,
    North,
    NorthEast,
    West,
    East,
    SouthWest,
    South,
    SouthEast,
};

struct WindowRequest {
    enum class Op : std::uint8_t { Move, Resize };
    Op op = Op::Move;
    WindowEdge edge = WindowEdge::NorthWest;  // for Resize
};

// A message of the command handler, read.
struct BridgeMessage {
    std::string command;
    json::Value args;  // an object
    // A key given twice inside the arguments, which `args` cannot show (it keeps the last one); the
    // path starts below "args". The command refuses that argument.
    std::optional<json::RepeatedKey> repeated_arg;
};

// Reads a message of the command handler. A key given twice anywhere outside the arguments
// refuses the whole message ("duplicate field `command`"), whatever else is repeated and wherever.
[[nodiscard]] std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text);

// Reads a message of the window handler.
[[nodiscard]] std::expected<WindowRequest, std::string> parse_window_request(std::string_view text);

// The reply text for a command that succeeded with this JSON text (the caller's own writer made
// it, "null" for a command without result).
[[nodiscard]] std::string command_reply_ok(std::string_view result_json);

// The reply text for a command that failed with this error text (any bytes; invalid UTF-8 is
// replaced).
[[nodiscard]] std::string command_reply_error(std::string_view error_text);

}  // namespace yelt::ui
