#pragma once
// The completion token of a session's reads and writes: use_awaitable, whose handler also tells
// Asio that it continues the flow of work that started the operation. A read or write that can
// complete at once (the socket holds the data, or has room for it) then resumes its coroutine on
// the thread that started it, where it would otherwise be queued for another thread, woken for it
// alone: a hand-off between threads for every message read or written, which cost more than the
// message's cryptography. The hint changes only which thread runs the completion.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace yelt::link::detail {

struct Continuing {};

template <typename Handler>
class ContinuingHandler {
  public:
    explicit ContinuingHandler(Handler handler) : handler_(std::move(handler)) {}

    template <typename... Args>
    void operator()(Args&&... args) {
        std::move(handler_)(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }

    Handler handler_;
};

}  // namespace yelt::link::detail

namespace boost::asio {

template <typename... Signatures>
struct async_result<yelt::link::detail::Continuing, Signatures...>
    : async_result<use_awaitable_t<>, Signatures...> {
    using Base = async_result<use_awaitable_t<>, Signatures...>;

    template <typename Initiation>
    struct InitWrapper {
        template <typename Handler, typename... Args>
        void operator()(Handler&& handler, Args&&... args) {
            std::move(initiation)(yelt::link::detail::ContinuingHandler<std::decay_t<Handler>>(
                                      std::forward<Handler>(handler)),
                                  std::forward<Args>(args)...);
        }
        Initiation initiation;
    };

    template <typename Initiation, typename RawToken, typename... Args>
    static auto initiate(Initiation&& initiation, RawToken&&, Args&&... args) {
        return Base::initiate(
            InitWrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
            use_awaitable, std::forward<Args>(args)...);
    }
};

// The wrapped handler's executor, allocator and cancellation slot are the handler's own.
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct associator<Associator, yelt::link::detail::ContinuingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const yelt::link::detail::ContinuingHandler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler_);
    }
    static auto get(const yelt::link::detail::ContinuingHandler<Handler>& h,
                    const DefaultCandidate& c) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
    }
};

}  // namespace boost::asio

namespace yelt::link {

inline constexpr auto kContinuing = boost::asio::as_tuple(detail::Continuing{});

}  // namespace yelt::link
