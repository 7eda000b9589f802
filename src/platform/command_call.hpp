#pragma once
// One call of a program command as the page's command bridge delivers it, and the handler that the
// shell hands every call to.

#include <expected>
#include <functional>
#include <string>

#include "common/json_value.hpp"

namespace yelt::platform {

// A success carries the JSON text of the result ("null" for none); a failure the error text that
// the page receives unchanged.
using CommandResult = std::expected<std::string, std::string>;

// Answers the call; callable once, from any thread.
using CommandReply = std::move_only_function<void(CommandResult)>;

struct CommandCall {
    std::string name;
    json::Value args;  // always an object
    CommandReply reply;
};

// Called on the UI thread for every call. Returns true when it took the call (and moved it away);
// false leaves the call untouched for the shell to reject, with nothing started.
using InvokeHandler = std::function<bool(CommandCall& call)>;

}  // namespace yelt::platform
