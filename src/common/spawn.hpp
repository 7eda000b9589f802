#pragma once
// Starting a coroutine that nobody awaits. Its failure (an exception escaping it) is logged as an
// error under the program's target, with the coroutine's name, never dropped.

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "common/awaitable.hpp"

namespace yelt::async {

// Starts `work` on `executor`; returns at once.
void spawn(const Executor& executor, std::string name, asio::awaitable<void> work);

// The text logged for a failure: the exception's what(), or a fixed text for other thrown values.
[[nodiscard]] std::string describe_failure(std::exception_ptr failure);

// Called with each spawned coroutine's name and failure text, after it is logged. For tests; an
// empty function removes it.
using SpawnFailureObserver = std::function<void(std::string_view name, std::string_view failure)>;
void set_spawn_failure_observer(SpawnFailureObserver observer);

}  // namespace yelt::async
