#pragma once
// Channels between tasks, threads and the GUI.
//
// A channel is an MPSC queue. Senders are copyable and counted: once the last one is gone the
// receiver sees the channel closed. Sending never blocks and never fails; once the receiver is
// gone, values are dropped. Waiting is lossless: `wait_ready` only says "look now", so a wait that
// loses a race (and is cancelled) never takes an item with it; items are taken with `try_recv`.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::async {

namespace asio = boost::asio;

namespace detail {

// A one-slot wake-up signal: ringing it twice before the waiter looks counts once; a ring with
// nobody waiting is kept for the next wait. After shut() every wait returns at once.
//
// Each wait gets a fresh one-slot channel of its own: Asio 1.81 leaves a buffered channel unable to
// buffer once a waiting receive has been cancelled, which would lose the ring that comes between a
// cancelled wait and the next one.
class Doorbell {
public:
    Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    ~Doorbell();

    void ring();
    void shut();

    // Completes after the next ring (or at once if one is pending). Safe to cancel.
    asio::awaitable<void> wait();

    struct Bell;  // one waiter's one-slot channel, defined where Asio's channel is included

private:

    // Drops a waiter's bell; true when a ring had already been given to it.
    bool forget(const std::shared_ptr<Bell>& bell);

    std::mutex m_;
    std::deque<std::shared_ptr<Bell>> waiters_;  // oldest first, one per waiting wait()
    bool pending_ = false;
    bool shut_ = false;
};

template <class T>
struct ChannelState {
    std::mutex m;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::size_t capacity = 0;  // 0: unbounded
    Doorbell item_bell;        // rung on every send and when the last sender goes
    Doorbell space_bell;       // rung when a bounded channel's receiver takes an item or goes
};

}  // namespace detail

template <class T>
class Receiver;

// Outcome of Sender::try_send.
enum class TrySend { accepted, full, closed };

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
        if (s_) {
            std::lock_guard lock(s_->m);
            ++s_->senders;
        }
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // Never blocks, never fails; a value for a receiver that is gone is dropped. On a bounded
    // channel this ignores the bound (use send_wait to respect it).
    void send(T value) const {
        if (!s_) return;
        {
            std::lock_guard lock(s_->m);
            if (!s_->receiver_alive) return;
            s_->queue.push_back(std::move(value));
        }
        s_->item_bell.ring();
    }

    // Bounded channels: waits while the queue is full. Returns false when the receiver is gone.
    asio::awaitable<bool> send_wait(T value) const {
        if (!s_) co_return false;
        for (;;) {
            {
                std::lock_guard lock(s_->m);
                if (!s_->receiver_alive) co_return false;
                if (s_->capacity == 0 || s_->queue.size() < s_->capacity) {
                    s_->queue.push_back(std::move(value));
                    break;
                }
            }
            co_await s_->space_bell.wait();
        }
        s_->item_bell.ring();
        co_return true;
    }

    // Bounded channels: queues the value only when there is room; never waits.
    TrySend try_send(T value) const {
        if (!s_) return TrySend::closed;
        {
            std::lock_guard lock(s_->m);
            if (!s_->receiver_alive) return TrySend::closed;
            if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) return TrySend::full;
            s_->queue.push_back(std::move(value));
        }
        s_->item_bell.ring();
        return TrySend::accepted;
    }

    // Whether the receiver still exists.
    bool receiver_alive() const {
        if (!s_) return false;
        std::lock_guard lock(s_->m);
        return s_->receiver_alive;
    }

    explicit operator bool() const { return s_ != nullptr; }

    void reset() {
        if (!s_) return;
        bool last = false;
        {
            std::lock_guard lock(s_->m);
            last = --s_->senders == 0;
        }
        if (last) s_->item_bell.ring();
        s_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Takes the oldest item without waiting.
    std::optional<T> try_recv() {
        if (!s_) return std::nullopt;
        std::optional<T> out;
        {
            std::lock_guard lock(s_->m);
            if (s_->queue.empty()) return std::nullopt;
            out.emplace(std::move(s_->queue.front()));
            s_->queue.pop_front();
        }
        if (s_->capacity) s_->space_bell.ring();
        return out;
    }

    // True when every sender is gone and nothing is left to take.
    bool closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->m);
        return s_->senders == 0 && s_->queue.empty();
    }

    // An item is waiting or the channel is closed.
    bool ready() const {
        if (!s_) return true;
        std::lock_guard lock(s_->m);
        return !s_->queue.empty() || s_->senders == 0;
    }

    // Completes when ready() may have become true. Cancelling it loses nothing.
    asio::awaitable<void> wait_ready() {
        while (!ready()) co_await s_->item_bell.wait();
    }

    // The next item, or nullopt once the channel is closed and drained.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (auto v = try_recv()) co_return v;
            if (closed()) co_return std::nullopt;
            co_await s_->item_bell.wait();
        }
    }

    std::size_t size() const {
        if (!s_) return 0;
        std::lock_guard lock(s_->m);
        return s_->queue.size();
    }

    // Drops the receiving end: later sends are discarded, waiting bounded senders give up.
    void close() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->m);
            s_->receiver_alive = false;
            s_->queue.clear();
        }
        s_->space_bell.shut();
        s_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

// `send_wait` waits while `capacity` items are queued; `send` still never blocks.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->capacity = capacity;
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace core::async
