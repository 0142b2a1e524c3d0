/*
 * Ownership is a flag guarded by a mutex held only while the flag is tested or changed, so a
 * waiting coroutine suspends without blocking its thread. A Guard clears the flag when destroyed
 * and rings the doorbell, which wakes one waiter. That waiter tests the flag again, since a
 * newcomer may have taken it first.
 */
#pragma once
// A lock that may be held across co_await (a std::mutex must never be).
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/channel.hpp"

namespace core::async {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = o.m_;
                o.m_ = nullptr;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock() {
            if (m_) m_->release();
            m_ = nullptr;
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    // Waits until the lock is free and takes it; cancelling the wait takes nothing.
    asio::awaitable<Guard> lock() {
        for (;;) {
            {
                std::lock_guard l(m_);
                if (!held_) {
                    held_ = true;
                    co_return Guard(this);
                }
            }
            // A release between the check and this wait leaves its ring pending, so it is not
            // missed.
            co_await freed_.wait();
        }
    }

    // On true the caller holds the lock without a Guard; constructing Guard(&mutex) adopts it.
    bool try_lock() {
        std::lock_guard l(m_);
        if (held_) return false;
        held_ = true;
        return true;
    }

private:
    void release() {
        {
            std::lock_guard l(m_);
            held_ = false;
        }
        freed_.ring();
    }

    std::mutex m_;
    bool held_ = false;
    detail::Doorbell freed_;
};

}  // namespace core::async
