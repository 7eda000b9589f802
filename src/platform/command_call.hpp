#pragma once
// One call of a program command as the page's command bridge delivers it, and the handler that the
// shell hands every call to.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/json_repeated_key.hpp"
#include "common/json_value.hpp"

namespace yelt::platform {

// A success carries the JSON text of the result ("null" for none); a failure the error text that
// the page receives unchanged.
using CommandResult = std::expected<std::string, std::string>;

// Answers the call; callable once, from any thread.
using CommandReply = std::move_only_function<void(CommandResult)>;

// A key given twice inside the arguments, which `args` cannot show (it keeps the last one): the
// argument that holds it (itself, when the argument is given twice) and the key.
struct RepeatedArgKey {
    std::string argument;
    std::string key;
};

// The argument that a key found twice in the arguments object belongs to.
[[nodiscard]] inline std::optional<RepeatedArgKey> repeated_arg_key(
    std::optional<json::RepeatedKey> found) {
    if (!found) return std::nullopt;
    std::string argument = found->path.empty() ? found->key : std::move(found->path.front());
    return RepeatedArgKey{std::move(argument), std::move(found->key)};
}

struct CommandCall {
    std::string name;
    json::Value args;  // always an object
    CommandReply reply;
    std::optional<RepeatedArgKey> repeated_key;  // the command refuses that argument
};

// Called on the UI thread for every call. Returns true when it took the call (and moved it away);
// false leaves the call untouched for the shell to reject, with nothing started.
using InvokeHandler = std::function<bool(CommandCall& call)>;

}  // namespace yelt::platform
