#pragma once
// Internal to the viewer's .cpp files: the pieces its races are made of. Every wait here only says
// "look now" and loses nothing when it is abandoned; items are then taken without waiting.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/channel.hpp"

namespace core::viewer::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Completes at `deadline` (at once when it has passed); cancelled when a race is lost.
inline asio::awaitable<void> sleep_until(Clock::time_point deadline) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A branch that sits out this pass.
inline asio::awaitable<void> never() { co_await sleep_until(Clock::time_point::max()); }

template <class T>
asio::awaitable<void> ready_or_never(core::async::Receiver<T>& rx, bool take_part) {
    if (take_part) {
        co_await rx.wait_ready();
    } else {
        co_await never();
    }
}

// An interval whose first tick is due at once.
struct Interval {
    Clock::duration period;
    Clock::time_point next;
    Interval(Clock::duration p, Clock::time_point start) : period(p), next(start) {}
    bool due(Clock::time_point now) const { return now >= next; }
    // Consumes the tick; a tick missed by more than one period is not made up.
    void advance(Clock::time_point now) {
        next += period;
        if (next <= now) next = now + period;
    }
};

}  // namespace core::viewer::detail
