// The host task races channel waits against other sources all the time, so a wait that loses a
// race (and is cancelled) must leave the channel able to wake the next wait.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/channel.hpp"
#include "tests/host/host_harness.hpp"

namespace {

using namespace hosttest;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// True when the bell's wait completed before the timer.
asio::awaitable<bool> rung_within(core::async::detail::Doorbell& bell, std::chrono::milliseconds d) {
    auto r = co_await (bell.wait() || sleep_for(d));
    co_return r.index() == 0;
}

TEST(ChannelWakeup, RingAfterACancelledWaitIsKept) {
    core::async::Runtime rt;
    core::async::detail::Doorbell bell;
    for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(run(rt, rung_within(bell, 20ms))) << round;  // nothing rang: the wait is cancelled
        bell.ring();                                                // nobody waits right now
        EXPECT_TRUE(run(rt, rung_within(bell, 2000ms))) << "ring lost in round " << round;
    }
}

TEST(ChannelWakeup, EveryWaiterOfASharedBellIsWokenOnce) {
    core::async::Runtime rt;
    core::async::detail::Doorbell bell;
    EXPECT_FALSE(run(rt, rung_within(bell, 20ms)));
    // Both waits on a context of this thread: once it has nothing ready to run, both are waiting.
    asio::io_context here;
    auto a = asio::co_spawn(here, rung_within(bell, 3000ms), asio::use_future);
    auto b = asio::co_spawn(here, rung_within(bell, 3000ms), asio::use_future);
    here.poll();
    bell.ring();
    bell.ring();
    here.run();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
}

TEST(ChannelWakeup, ItemSentAfterALostRaceWakesTheNextWait) {
    core::async::Runtime rt;
    auto [tx, rx] = core::async::make_channel<int>();
    auto ready_within = [&](std::chrono::milliseconds d) -> asio::awaitable<bool> {
        auto r = co_await (rx.wait_ready() || sleep_for(d));
        co_return r.index() == 0;
    };
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(run(rt, ready_within(5ms)));
        std::thread late([&tx, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
            tx.send(i);
        });
        EXPECT_TRUE(run(rt, ready_within(2000ms))) << i;
        late.join();
        EXPECT_EQ(rx.try_recv(), i);
    }
}

}  // namespace
