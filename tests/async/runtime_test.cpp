#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
};

// Wakes at `at`, then stays busy for a while, counting who else is inside meanwhile.
asio::awaitable<void> branch(std::shared_ptr<Overlap> o, Clock::time_point at) {
    asio::steady_timer t(co_await asio::this_coro::executor, at);
    co_await t.async_wait(asio::use_awaitable);
    const int now = ++o->inside;
    int seen = o->most.load();
    while (now > seen && !o->most.compare_exchange_weak(seen, now)) {
    }
    const auto until = Clock::now() + std::chrono::milliseconds(2);
    while (Clock::now() < until) std::this_thread::yield();
    --o->inside;
}

asio::awaitable<void> races(std::shared_ptr<Overlap> o) {
    for (int i = 0; i < 40; ++i) {
        const auto at = Clock::now() + std::chrono::milliseconds(3);
        co_await (branch(o, at) && branch(o, at));
    }
}

// Both branches of one task's race wake at the same instant, and both workers are free: the task's
// own strand still runs them one after the other. Asio's operators and groups are not safe
// otherwise (a branch completing on one worker while the group cancels it from the other).
TEST(Runtime, BranchesOfOneTaskNeverRunAtOnce) {
    core::async::Runtime rt;
    auto o = std::make_shared<Overlap>();
    auto done = asio::co_spawn(rt.executor(), races(o), asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    done.get();
    EXPECT_EQ(o->most.load(), 1);
}

// Separate tasks still use both workers.
TEST(Runtime, SeparateTasksRunSideBySide) {
    core::async::Runtime rt;
    auto o = std::make_shared<Overlap>();
    const auto at = Clock::now() + std::chrono::milliseconds(20);
    bool overlapped = false;
    for (int attempt = 0; attempt < 20 && !overlapped; ++attempt) {
        const auto when = at + std::chrono::milliseconds(10 * attempt);
        auto a = asio::co_spawn(rt.executor(), branch(o, when), asio::use_future);
        auto b = asio::co_spawn(rt.executor(), branch(o, when), asio::use_future);
        a.get();
        b.get();
        overlapped = o->most.load() == 2;
    }
    EXPECT_TRUE(overlapped);
}

}  // namespace
