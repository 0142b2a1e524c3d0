// The doorbell behind every channel, kept out of the header: Asio's concurrent channel is heavy to
// compile and only this file needs it.
#include "core/async/channel.hpp"

#include <shared_mutex>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>

namespace core::async::detail {

namespace {

// Whether an execution context has shut down, as its doorbells see it. A waiter's channel and the
// handler waiting in it belong to the context: once the context shuts down (a runtime's end)
// neither may be touched again. A thread that outlives the runtime (a peer connection's closing
// thread, say) may still send, so every ring into a context holds its life shared while the
// context's shutdown holds it exclusively.
struct ContextLife {
    std::shared_mutex m;
    bool gone = false;
};

class LifeService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit LifeService(asio::execution_context& ctx) : service(ctx) {}
    const std::shared_ptr<ContextLife> life = std::make_shared<ContextLife>();

private:
    void shutdown() override {
        std::unique_lock lock(life->m);
        life->gone = true;
    }
};

}  // namespace

using BellChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Doorbell::Bell : BellChannel {
    Bell(const asio::any_io_executor& ex) : BellChannel(ex, 1) {
        // Registered after the channel's own service, so it shuts down before that service does:
        // services shut down newest first.
        life = asio::use_service<LifeService>(asio::query(ex, asio::execution::context)).life;
    }
    std::shared_ptr<ContextLife> life;
};

namespace {

// A bell whose context has gone cannot even be destroyed (its channel would tell the context's
// freed service). The few that are left waiting when a runtime ends are kept here for good.
void keep_for_good(std::shared_ptr<Doorbell::Bell> bell) {
    static auto* kept = new std::vector<std::shared_ptr<Doorbell::Bell>>;
    static std::mutex m;
    std::lock_guard lock(m);
    kept->push_back(std::move(bell));
}

// Runs `use` on the bell unless its context has gone, then lets the bell go, all while the
// context's life is held: the last reference may be this one. False when the context had gone.
template <class F>
bool with_live_bell(std::shared_ptr<Doorbell::Bell> bell, F&& use) {
    const auto life = bell->life;
    std::shared_lock hold(life->m);
    if (life->gone) {
        hold.unlock();
        keep_for_good(std::move(bell));
        return false;
    }
    use(*bell);
    bell.reset();
    return true;
}

}  // namespace

Doorbell::Doorbell() = default;

Doorbell::~Doorbell() {
    for (auto& bell : waiters_) with_live_bell(std::move(bell), [](Bell&) {});
}

void Doorbell::ring() {
    std::lock_guard lock(m_);
    while (!waiters_.empty()) {
        auto bell = std::move(waiters_.front());
        waiters_.pop_front();
        // try_send fails only for a waiter whose wait was cancelled; the ring goes to the next one.
        bool rung = false;
        with_live_bell(std::move(bell), [&](Bell& b) { rung = b.try_send(boost::system::error_code{}); });
        if (rung) return;
    }
    pending_ = true;
}

void Doorbell::shut() {
    std::lock_guard lock(m_);
    shut_ = true;
    for (auto& bell : waiters_) with_live_bell(std::move(bell), [](Bell& b) { b.close(); });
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
        bell = std::make_shared<Bell>(ex);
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
