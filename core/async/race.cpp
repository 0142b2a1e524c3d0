/*
 * Suspends a coroutine on a steady timer of its own until a deadline or cancellation.
 */
#include "core/async/race.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::async {

namespace asio = boost::asio;

asio::awaitable<void> sleep_until(RaceClock::time_point deadline) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    boost::system::error_code ec;
    // Cancelling the timer wait sets ec instead of throwing, so it ends like an expiry.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> never() { co_await sleep_until(RaceClock::time_point::max()); }

}  // namespace core::async
