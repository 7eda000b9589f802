/*
 * Wraps a shared LineBudget. The constructor starts a detached task that writes its periodic
 * summaries, take asks it for each line, and the destructor writes the last summary and closes it.
 */
#include "link/session_lines.hpp"

#include <utility>

#include "common/spawn.hpp"
#include "link/line_budget.hpp"

namespace yelt::link {

namespace {

// Holds the budget until its summaries end.
asio::awaitable<void> summarise(std::shared_ptr<LineBudget> budget, std::string what) {
    // Holds its own pointer, so the budget outlives the SessionLines until this returns.
    co_await budget->summarise(std::move(what));
}

}  // namespace

SessionLines::SessionLines(const async::Executor& executor, std::string device_id,
                           std::size_t lines_per_second)
    : budget_(std::make_shared<LineBudget>(lines_per_second)),
      what_("link: frames from " + std::move(device_id)) {
    async::spawn(executor, "link session log summary", summarise(budget_, what_));
}

SessionLines::~SessionLines() {
    // Written before close, so lines left out since the last summary are still reported.
    budget_->write_summary(what_);
    budget_->close();
}

bool SessionLines::take() {
    return budget_->take();
}

}  // namespace yelt::link
