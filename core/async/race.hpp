#pragma once
// The pieces the session loops' races are made of. Every wait here only says "look now" and loses
// nothing when it is abandoned; the item is then taken without waiting.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/channel.hpp"
#include "core/async/shuffle.hpp"

namespace core::async {

using RaceClock = std::chrono::steady_clock;

// Completes at `deadline` (at once when it has passed); cancelled when a race is lost.
boost::asio::awaitable<void> sleep_until(RaceClock::time_point deadline);

// A branch that sits out this pass: never completes, gives way when cancelled.
boost::asio::awaitable<void> never();

template <class T>
boost::asio::awaitable<void> ready_or_never(Receiver<T>& rx, bool take_part) {
    if (take_part) {
        co_await rx.wait_ready();
    } else {
        co_await never();
    }
}

// A loop's sources (an enum whose values are 0 to N-1) in a fresh random order.
template <class Source, std::size_t N>
std::array<Source, N> shuffled_sources() {
    static_assert(std::is_enum_v<Source>);
    std::array<Source, N> out{};
    const auto order = shuffled_order<N>();
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<Source>(order[i]);
    return out;
}

// What one look at a race's sources gave: none was ready (`idle`: wait, then look again), or one
// was handled, and it may have ended the race with `end`.
template <class End>
struct Look {
    bool idle = false;
    std::optional<End> end;

    // Handled, from anything an optional<End> is made from (nullopt: the race goes on). Implicit,
    // so a look can co_return an end, a step's optional end or nullopt as it is.
    template <class U>
        requires std::is_constructible_v<std::optional<End>, U&&>
    Look(U&& u) : end(std::forward<U>(u)) {}

    static Look nothing_ready() {
        Look l(std::nullopt);
        l.idle = true;
        return l;
    }
};

// A repeating deadline. A tick missed by more than one period is not made up.
class Interval {
public:
    // The first tick is due at `start`.
    static Interval first_at(RaceClock::duration period, RaceClock::time_point start) { return {period, start}; }
    // The first tick is due a whole period after `start`.
    static Interval first_after(RaceClock::duration period, RaceClock::time_point start) {
        return {period, start + period};
    }

    bool due(RaceClock::time_point now) const { return now >= next_; }
    RaceClock::time_point next() const { return next_; }
    // Consumes the tick.
    void advance(RaceClock::time_point now) {
        next_ += period_;
        if (next_ <= now) next_ = now + period_;
    }

private:
    Interval(RaceClock::duration period, RaceClock::time_point next) : period_(period), next_(next) {}
    RaceClock::duration period_;
    RaceClock::time_point next_;
};

}  // namespace core::async
