// The race kit: interval ticks, source orders, looks, and the waits that give way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/race.hpp"

namespace {

using namespace std::chrono_literals;
using core::async::Interval;
using core::async::Look;
using core::async::RaceClock;
using namespace boost::asio::experimental::awaitable_operators;

const RaceClock::time_point kStart = RaceClock::time_point(100s);

TEST(Interval, TheTwoConstructorsPlaceTheFirstTick) {
    const auto at_once = Interval::first_at(1s, kStart);
    EXPECT_TRUE(at_once.due(kStart));
    EXPECT_EQ(at_once.next(), kStart);

    const auto after = Interval::first_after(1s, kStart);
    EXPECT_FALSE(after.due(kStart));
    EXPECT_FALSE(after.due(kStart + 999ms));
    EXPECT_TRUE(after.due(kStart + 1s));
}

TEST(Interval, TicksFollowThePeriodAndMissedOnesAreNotMadeUp) {
    auto tick = Interval::first_at(1s, kStart);
    tick.advance(kStart + 200ms);  // taken a little late: the next stays on the grid
    EXPECT_EQ(tick.next(), kStart + 1s);
    tick.advance(kStart + 3500ms);  // two periods missed: one tick, a period from now
    EXPECT_EQ(tick.next(), kStart + 4500ms);
    EXPECT_FALSE(tick.due(kStart + 4s));
}

enum class Source { A, B, C, D };

TEST(ShuffledSources, EverySourceOnceInEachOrder) {
    std::set<Source> firsts;
    for (int i = 0; i < 200; ++i) {
        const auto order = core::async::shuffled_sources<Source, 4>();
        EXPECT_EQ(std::set<Source>(order.begin(), order.end()), (std::set<Source>{Source::A, Source::B, Source::C, Source::D}));
        firsts.insert(order.front());
    }
    EXPECT_EQ(firsts.size(), 4u);  // 200 draws give every first place (a miss is about 4 * 0.75^200)
}

TEST(Look, HandledEndedOrNothingReady) {
    const Look<int> handled = std::nullopt;
    EXPECT_FALSE(handled.idle);
    EXPECT_FALSE(handled.end);

    const Look<int> ended = 7;
    EXPECT_FALSE(ended.idle);
    EXPECT_EQ(ended.end, 7);

    const Look<int> from_step = std::optional<int>(3);
    EXPECT_EQ(from_step.end, 3);

    const auto idle = Look<int>::nothing_ready();
    EXPECT_TRUE(idle.idle);
    EXPECT_FALSE(idle.end);
}

// A passed deadline completes at once; `never` and a waiting receiver give way to it.
TEST(RaceWaits, PassedDeadlineWinsOverNeverAndAnIdleReceiver) {
    boost::asio::io_context io;
    auto [tx, rx] = core::async::make_channel<int>();
    int winner = -1;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto r = co_await (core::async::never() || core::async::ready_or_never(rx, true) ||
                               core::async::ready_or_never(rx, false) || core::async::sleep_until(RaceClock::now()));
            winner = static_cast<int>(r.index());
        },
        boost::asio::detached);
    io.run_for(5s);
    EXPECT_EQ(winner, 3);
    EXPECT_FALSE(rx.try_recv());
}

// A receiver that takes part wins once an item is there, and the item stays to be taken.
TEST(RaceWaits, ReadyReceiverWinsAndKeepsItsItem) {
    boost::asio::io_context io;
    auto [tx, rx] = core::async::make_channel<int>();
    tx.send(5);
    int winner = -1;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto r = co_await (core::async::ready_or_never(rx, true) ||
                               core::async::sleep_until(RaceClock::now() + 10s));
            winner = static_cast<int>(r.index());
        },
        boost::asio::detached);
    io.run_for(5s);
    EXPECT_EQ(winner, 0);
    EXPECT_EQ(rx.try_recv(), 5);
}

}  // namespace
