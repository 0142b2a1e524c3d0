#pragma once
// A thread-safe log of the events one side of a session has posted, with waits on it. Filled by
// the side's pump thread, read by the demo, the probe and the tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/demo/harness/time_scale.hpp"

namespace tools::demo {

template <class Event>
class EventLog {
public:
    void add(Event e) {
        {
            std::lock_guard l(m_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }

    std::vector<Event> snapshot() const {
        std::lock_guard l(m_);
        return events_;
    }

    // The first event from position `from` on that satisfies `pred`, waiting up to `timeout`
    // (scaled, see time_scale.hpp);
    // `found_at` gets its position.
    std::optional<Event> wait_for(const std::function<bool(const Event&)>& pred, std::chrono::milliseconds timeout,
                                  std::size_t from = 0, std::size_t* found_at = nullptr) const {
        std::unique_lock l(m_);
        const auto end = std::chrono::steady_clock::now() + scaled(timeout);
        std::size_t i = from;
        for (;;) {
            for (; i < events_.size(); ++i) {
                if (pred(events_[i])) {
                    if (found_at) *found_at = i;
                    return events_[i];
                }
            }
            if (cv_.wait_until(l, end) == std::cv_status::timeout && i >= events_.size()) return std::nullopt;
        }
    }

    template <class Alt>
    std::optional<Alt> wait_for(std::chrono::milliseconds timeout, std::size_t from = 0,
                                std::size_t* found_at = nullptr) const {
        auto e = wait_for([](const Event& ev) { return std::holds_alternative<Alt>(ev); }, timeout, from, found_at);
        if (!e) return std::nullopt;
        return std::get<Alt>(*e);
    }

    std::size_t size() const {
        std::lock_guard l(m_);
        return events_.size();
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

}  // namespace tools::demo
