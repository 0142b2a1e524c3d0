/*
 * Drives the async channels, the coroutine mutex, the UI sender and the one-value slot through
 * their promises on order, closing, waiting and wake-ups. Where the exact step matters, a plain
 * io_context is run by hand on the test's own thread, so each check knows what has already
 * happened. Where threads must really compete, a Runtime with two workers or extra threads are
 * used, and the checks look at totals, order or a maximum that scheduling cannot change. Receivers
 * learn that the stream is over from the last sender going away, so several tests take care over
 * who still holds a sender.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/channel.hpp"
#include "core/async/runtime.hpp"
#include "core/async/ui_sender.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::async::make_channel;
using std::chrono::milliseconds;

// co_spawn only queues the coroutine; run() then executes it on the calling thread, and get()
// returns its result or rethrows its exception. `f` stays alive in this frame meanwhile, which a
// lambda coroutine needs because its captures live in the closure. restart() clears the stopped
// state so the context can be run again.
template <class F>
auto run_on(asio::io_context& ctx, F f) {
    auto fut = asio::co_spawn(ctx, f(), asio::use_future);
    ctx.run();
    ctx.restart();
    return fut.get();
}

TEST(Channel, DeliversInOrderThenClosesWhenLastSenderGoes) {
    asio::io_context ctx;
    auto [tx, rx] = make_channel<int>();
    auto tx2 = tx;
    tx.send(1);
    tx2.send(2);
    tx.reset();
    EXPECT_FALSE(rx.closed());  // one sender left
    tx2.send(3);
    tx2.reset();
    // All three items were queued before the last sender went, yet recv still hands them out and
    // gives an empty value only after the third.
    auto got = run_on(ctx, [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    });
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(rx.closed());
}

TEST(Channel, SendAfterReceiverGoneIsDropped) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_TRUE(tx.receiver_alive());
    rx.close();
    EXPECT_FALSE(tx.receiver_alive());
    tx.send("ignored");  // must neither block nor fail
}

TEST(Channel, LosingARaceLosesNoItem) {
    // The receiver races wait_ready against a short timer over and over while another thread
    // sends; every item must still arrive exactly once, in order.
    asio::io_context ctx;
    auto [tx, rx] = make_channel<int>();
    constexpr int kItems = 3000;
    // The thread's closure takes over the only sender, so the channel closes when the thread ends,
    // and that is what lets the receiving loop stop.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kItems; ++i) {
            tx.send(i);
            // The pause comes at 0, 97, 194 and so on up to 2910. At 200 microseconds it outlasts
            // the 50 microsecond timer, so the timer gets its chance to win.
            if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto got = run_on(ctx, [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Items are taken only by try_recv, outside the race. The wait merely reports readiness,
        // so cancelling it when the timer wins cannot take an item along.
        for (;;) {
            while (auto v = rx.try_recv()) out.push_back(*v);
            if (rx.closed()) break;
            timer.expires_after(std::chrono::microseconds(50));
            co_await (rx.wait_ready() || timer.async_wait(asio::use_awaitable));
        }
        co_return out;
    });
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

TEST(Channel, WorksAcrossTwoWorkerRuntime) {
    core::async::Runtime rt(2);
    auto [tx, rx] = make_channel<int>();
    // The task holds `rx` by reference, so the test must not leave before fut.get() has returned.
    auto fut = asio::co_spawn(
        rt.executor(),
        [&rx]() -> asio::awaitable<long> {
            long sum = 0;
            while (auto v = co_await rx.recv()) sum += *v;
            co_return sum;
        },
        asio::use_future);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns a copy of the sender, which goes away with its closure.
        senders.emplace_back([tx]() {
            for (int i = 1; i <= 1000; ++i) tx.send(i);
        });
    }
    // Without this reset the test's own sender would keep the channel open, recv would never
    // report the end and fut.get() would block.
    tx.reset();
    for (auto& t : senders) t.join();
    // One thread sends 1 + 2 + ... + 1000 = 500500, and four of them make 2002000.
    EXPECT_EQ(fut.get(), 4 * 500500L);
}

TEST(Channel, BoundedSendWaitsForSpaceAndGivesUpWhenReceiverGoes) {
    asio::io_context ctx;
    auto [tx, rx] = core::async::make_bounded_channel<int>(2);
    std::vector<bool> results;
    asio::co_spawn(
        ctx,
        [&, tx = tx]() -> asio::awaitable<void> {
            for (int i = 0; i < 4; ++i) results.push_back(co_await tx.send_wait(i));
        },
        asio::detached);
    // poll() runs what is ready and returns instead of blocking, so a suspended send_wait leaves
    // control here. Values 0 and 1 fill the two places.
    ctx.poll();
    EXPECT_EQ(results.size(), 2u);  // third send waits: queue full
    EXPECT_EQ(rx.try_recv(), 0);
    // Taking 0 freed one place: the send of 2 completes, and the send of 3 suspends in its turn.
    ctx.poll();
    EXPECT_EQ(results.size(), 3u);
    // Closing wakes the suspended fourth send, which reports false because its value was not
    // accepted.
    rx.close();
    ctx.poll();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_FALSE(results[3]);
}

TEST(AsyncMutex, HeldAcrossAwaitExcludesOthers) {
    core::async::Runtime rt(2);
    core::async::AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> done{0};
    auto worker = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 20; ++i) {
            // The guard lives for one pass of the loop, so the lock is held over the timer wait
            // below and released before the next pass.
            auto guard = co_await mutex.lock();
            const int now = ++inside;
            max_inside = std::max(max_inside.load(), now);
            t.expires_after(std::chrono::microseconds(100));
            // Suspending here frees the worker thread for another task; if the lock did not hold
            // across the suspension, `inside` could reach 2.
            co_await t.async_wait(asio::use_awaitable);
            --inside;
        }
        ++done;
    };
    std::vector<std::future<void>> futs;
    for (int k = 0; k < 4; ++k) futs.push_back(asio::co_spawn(rt.executor(), worker(), asio::use_future));
    for (auto& f : futs) f.get();
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(max_inside.load(), 1);
}

TEST(UiSender, RepaintsAfterEverySendAndDropsWhenGuiGone) {
    std::atomic<int> repaints{0};
    auto [ui, rx] = core::async::make_ui_channel<int>(core::async::make_repaint([&] { ++repaints; }));
    auto clone = ui;
    ui.send(1);
    clone.send(2);
    EXPECT_EQ(repaints.load(), 2);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    rx.close();
    ui.send(3);
    EXPECT_FALSE(ui.receiver_alive());
}

TEST(LatestSlot, KeepsOnlyNewest) {
    core::async::LatestSlot<int> slot;
    // put returns true when the slot was empty and false when it replaced an untaken value: 1 goes
    // in, 2 replaces it, take empties the slot, so 3 finds it empty again.
    EXPECT_TRUE(slot.put(1));
    EXPECT_FALSE(slot.put(2));
    EXPECT_EQ(slot.take(), 2);
    EXPECT_FALSE(slot.take().has_value());
    EXPECT_TRUE(slot.put(3));
}

}  // namespace

// A thread that outlives the runtime (a peer connection's closing thread, say) may send while the
// runtime is being torn down, or after, to a receiver still waiting in a task of that runtime.
// The send must neither wake the dead task nor touch the runtime's freed state.
TEST(Channel, SendsRacingTheRuntimesEndTouchNothingOfIt) {
    // No value is checked; a bad access would show as a crash, a hang or a sanitizer report. The
    // delay runs from 0 to 195 microseconds in steps of 5, each used ten times over the 400
    // rounds, to spread the sends around the teardown.
    for (int round = 0; round < 400; ++round) {
        auto [tx, rx] = make_channel<int>();
        std::atomic<bool> waiting{false};
        // Declared outside the inner block so that the thread can outlive the runtime, which is
        // destroyed at that block's end, before the join.
        std::thread late;
        {
            core::async::Runtime rt(2);
            asio::co_spawn(
                rt.executor(),
                [rx = std::move(rx), &waiting]() mutable -> asio::awaitable<void> {
                    // The flag is set just before recv, so the teardown may begin before the task
                    // has actually suspended.
                    waiting = true;
                    (void)co_await rx.recv();
                },
                asio::detached);
            while (!waiting) std::this_thread::yield();
            // The thread holds the only sender, so its end also closes the channel, possibly after
            // the runtime is gone.
            late = std::thread([tx = std::move(tx), round] {
                std::this_thread::sleep_for(std::chrono::microseconds(round % 40 * 5));
                tx.send(round);
            });
        }
        late.join();
    }
}
