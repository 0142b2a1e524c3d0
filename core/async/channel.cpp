// The doorbell behind every channel, kept out of the header: Asio's concurrent channel is heavy to
// compile and only this file needs it.
#include "core/async/channel.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace core::async::detail {

using BellChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Doorbell::Bell : BellChannel {
    using BellChannel::BellChannel;
};

Doorbell::Doorbell() = default;
Doorbell::~Doorbell() = default;

void Doorbell::ring() {
    std::lock_guard lock(m_);
    while (!waiters_.empty()) {
        auto bell = std::move(waiters_.front());
        waiters_.pop_front();
        // Fails only for a waiter whose wait was cancelled; the ring goes to the next one.
        if (bell->try_send(boost::system::error_code{})) return;
    }
    pending_ = true;
}

void Doorbell::shut() {
    std::lock_guard lock(m_);
    shut_ = true;
    for (auto& bell : waiters_) bell->close();
    waiters_.clear();
}

asio::awaitable<void> Doorbell::wait() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Bell> bell;
    {
        std::lock_guard lock(m_);
        if (shut_) co_return;
        if (pending_) {
            pending_ = false;
            co_return;
        }
        bell = std::make_shared<Bell>(ex, 1);
        waiters_.push_back(bell);
    }
    // A wait that ends without taking a ring meant for it (cancelled, even before it started)
    // hands that ring on, so it is never lost.
    struct Leave {
        Doorbell* self;
        std::shared_ptr<Bell>& bell;
        bool rung = false;
        ~Leave() {
            if (!rung && self->forget(bell)) self->ring();
        }
    } leave{this, bell};
    boost::system::error_code ec;
    co_await bell->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    leave.rung = !ec;
}

bool Doorbell::forget(const std::shared_ptr<Bell>& bell) {
    std::lock_guard lock(m_);
    if (shut_) return false;
    return std::erase(waiters_, bell) == 0;
}

}  // namespace core::async::detail
