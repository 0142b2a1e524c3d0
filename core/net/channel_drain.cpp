#include "core/net/channel_drain.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::net {

namespace {

boost::asio::awaitable<void> pause(boost::asio::steady_timer& t, std::chrono::milliseconds d) {
    t.expires_after(d);
    boost::system::error_code ec;
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace

boost::asio::awaitable<void> let_channel_drain(std::function<std::uint64_t()> buffered) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < kDrainPolls && buffered() > 0; ++i) co_await pause(t, kDrainPoll);
    co_await pause(t, kDrainGrace);
}

}  // namespace core::net
