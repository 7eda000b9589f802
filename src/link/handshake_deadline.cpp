#include "link/handshake_deadline.hpp"

#include <boost/asio/steady_timer.hpp>

namespace yelt::link {

struct HandshakeDeadline::State {
    explicit State(const async::Executor& executor) : timer(executor) {}

    asio::steady_timer timer;
    bool over = false;
    bool expired = false;
};

HandshakeDeadline::HandshakeDeadline(const std::shared_ptr<LinkConnection>& conn,
                                     Clock::time_point deadline)
    : state_(std::make_shared<State>(conn->executor())) {
    state_->timer.expires_at(deadline);
    // The handlers hold the state, not this object: a completion that was queued before the
    // destructor's cancel still finds it, sees `over` and does nothing.
    state_->timer.async_wait([conn, state = state_](const boost::system::error_code& ec) {
        if (ec || state->over || conn->closed_by_us()) return;
        state->expired = true;
        conn->cancel();
        state->timer.expires_after(kDeadlineGrace);
        state->timer.async_wait([conn, state](const boost::system::error_code& grace_ec) {
            if (grace_ec || state->over || conn->closed_by_us()) return;
            conn->close();
        });
    });
}

HandshakeDeadline::~HandshakeDeadline() {
    state_->over = true;
    state_->timer.cancel();
}

bool HandshakeDeadline::expired() const {
    return state_->expired;
}

}  // namespace yelt::link
