/*
 * Reads the two kinds of messages the page sends over the bridge and writes the replies to
 * commands. read_bridge_message parses a command message and scans the text for repeated keys,
 * refusing any outside "args" and keeping the first one inside. parse_window_request maps an op
 * name and an edge name to a WindowRequest through kEdges. The two reply writers build the reply
 * object by hand: they copy a success result as given and quote an error text through the JSON
 * writer.
 */
#include "ui/bridge_protocol.hpp"

#include <array>
#include <utility>

#include "common/json_errors.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace yelt::ui {
namespace {

// A JSON string literal; it is also a valid JavaScript string literal.
std::string quoted(std::string_view text) {
    std::string literal;
    json::append_quoted(literal, text);
    return literal;
}

// Searched in order by parse_window_request, with one entry for each of the eight WindowEdge
// values.
constexpr std::array<std::pair<std::string_view, WindowEdge>, 8> kEdges = {{
    {kEdgeNorthWest, WindowEdge::NorthWest},
    {kEdgeNorth, WindowEdge::North},
    {kEdgeNorthEast, WindowEdge::NorthEast},
    {kEdgeWest, WindowEdge::West},
    {kEdgeEast, WindowEdge::East},
    {kEdgeSouthWest, WindowEdge::SouthWest},
    {kEdgeSouth, WindowEdge::South},
    {kEdgeSouthEast, WindowEdge::SouthEast},
}};

}  // namespace

std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
    auto parsed = json::parse(text);
    // A parse error becomes the whole message's error.
    if (!parsed) return std::unexpected(std::move(parsed).error());
    const json::Value* command = parsed->find(kKeyCommand);
    const json::Value* args = parsed->find(kKeyArgs);
    // The command must be a string and the args an object; any other kind is refused.
    if (!command || !command->as_string()) return std::unexpected(std::string("no command name"));
    if (!args || !args->is_object())
        return std::unexpected(std::string("the arguments are not an object"));
    // The parsed message keeps the last of a repeated key, so every repetition is looked for in the
    // text: one that comes first must not hide another.
    std::optional<json::RepeatedKey> repeated_arg;
    // A top-level repeat has an empty path, and one inside the arguments has "args" first. So
    // {"command":"a","command":"b","args":{}} is refused, while a repeated "x" in args is kept
    // with "args" dropped from its path.
    for (json::RepeatedKey& repeated : json::find_repeated_keys(text)) {
        if (repeated.path.empty() || repeated.path.front() != kKeyArgs)
            return std::unexpected(json::duplicate_field(repeated.key));
        // Only the first repeat inside args is kept, but the loop goes on, so a later repeat
        // outside args still refuses the message.
        if (repeated_arg) continue;
        repeated.path.erase(repeated.path.begin());
        repeated_arg = std::move(repeated);
    }
    return BridgeMessage{*command->as_string(), *args, std::move(repeated_arg)};
}

std::expected<WindowRequest, std::string> parse_window_request(std::string_view text) {
    auto message = json::parse(text);
    // Repeated keys are not searched for here.
    if (!message || !message->is_object())
        return std::unexpected(std::string("window request: not a JSON object"));
    const json::Value* op = message->find(kKeyOp);
    if (!op || !op->as_string())
        return std::unexpected(std::string("window request: missing \"op\""));
    const std::string& op_name = *op->as_string();
    // A move request ignores any "edge" key.
    if (op_name == kOpMove) return WindowRequest{WindowRequest::Op::Move};
    if (op_name != kOpResize)
        return std::unexpected("window request: unknown op \"" + op_name + "\"");
    const json::Value* edge = message->find(kKeyEdge);
    if (!edge || !edge->as_string())
        return std::unexpected(std::string("window request: missing \"edge\""));
    // An edge name must match exactly, case included.
    for (const auto& [name, value] : kEdges)
        if (*edge->as_string() == name) return WindowRequest{WindowRequest::Op::Resize, value};
    return std::unexpected(std::string("window request: unknown edge"));
}

std::string command_reply_ok(std::string_view result_json) {
    // result_json is inserted as given, so it must already be JSON; "null" gives
    // {"ok":true,"value":null}.
    std::string reply = "{\"";
    reply += kKeyOk;
    reply += "\":true,\"";
    reply += kKeyValue;
    reply += "\":";
    reply += result_json;
    reply += '}';
    return reply;
}

// The text goes through quoted, so a"b becomes {"ok":false,"error":"a\"b"}.
std::string command_reply_error(std::string_view error_text) {
    std::string reply = "{\"";
    reply += kKeyOk;
    reply += "\":false,\"";
    reply += kKeyError;
    reply += "\":";
    reply += quoted(error_text);
    reply += '}';
    return reply;
}

}  // namespace yelt::ui
