#pragma once
// The light Asio pieces every asynchronous interface names: the coroutine type and the executor.
// Heavier Asio headers belong in .cpp files only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace yelt {

namespace asio = boost::asio;

namespace async {

// The executor of the program's runtime and of test contexts alike.
using Executor = asio::any_io_executor;

}  // namespace async

}  // namespace yelt
