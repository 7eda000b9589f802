#pragma once
// Calls one command through a bridge handler, as the page does, and waits for its one reply.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "platform/command_call.hpp"

namespace yelt::test_support {

// `args` is a JSON object text. A call the handler does not take, or no reply within 20 s, fails
// the test.
template <typename Handler>
platform::CommandResult call_command(Handler& handler, std::string name, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.has_value()) << args;
    auto promise = std::make_shared<std::promise<platform::CommandResult>>();
    auto future = promise->get_future();
    platform::CommandCall call{
        std::move(name), parsed ? std::move(*parsed) : json::Value(json::Object{}),
        [promise](platform::CommandResult r) { promise->set_value(std::move(r)); },
        platform::repeated_arg_key(json::find_repeated_key(args))};
    EXPECT_TRUE(handler.invoke_handler(call)) << call.name;
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no reply";
        return std::unexpected(std::string("no reply"));
    }
    return future.get();
}

}  // namespace yelt::test_support
